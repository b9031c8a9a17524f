/*
 * Tests parsing one line of a report stream, merging parsed reports into a stored object, and
 * StreamPayload's rule for the first report. The first test's table fixes which lines count as
 * data reports and when the diff flag is set. The merge test contrasts a diff, which edits members
 * one by one, with a full report, which replaces everything. The StreamPayload tests show that an
 * empty first report is dropped once, that a line which is not a report does not use up that first
 * place, and that accept returns a pointer to the stored object.
 */
#include "core/media/macos/stream_line.hpp"

#include <gtest/gtest.h>

namespace corvalin::media::macos {
namespace {

using nlohmann::json;

TEST(StreamLine, OnlyDataReportsWithAnObjectPayloadAreRead) {
  // Each case pairs an input line with whether parse_stream_line yields a report and, if it does,
  // the diff flag that report must carry.
  struct Case {
    std::string line;
    bool read;
    bool diff;
  };
  // The rules the table shows: "type" must be exactly the string "data", and "payload" must be an
  // object, though an empty one counts. Only the boolean true sets diff, not the string "true" or
  // the number 1. Surrounding spaces, tabs and a trailing carriage return are accepted. A
  // top-level array, trailing text, bytes before the brace or an embedded NUL reject the line.
  const Case cases[] = {
      {R"({"type":"data","diff":false,"payload":{"title":"A"}})", true, false},
      {R"({"type":"data","payload":{}})", true, false},
      {R"({"type":"data","diff":true,"payload":{"title":null}})", true, true},
      {R"({"type":"data","diff":"true","payload":{}})", true, false},
      {R"({"type":"data","diff":1,"payload":{}})", true, false},
      {"{\"type\":\"data\",\"payload\":{}}\r", true, false},
      {R"({"type":"status","payload":{}})", false, false},
      {R"({"type":"Data","payload":{}})", false, false},
      {R"({"type":["data"],"payload":{}})", false, false},
      {R"({"type":"data"})", false, false},
      {R"({"type":"data","payload":[]})", false, false},
      {R"({"type":"data","payload":null})", false, false},
      {R"({})", false, false},
      {R"([{"type":"data","payload":{}}])", false, false},
      {R"({"type":"data","payload":{}} trailing)", false, false},
      {"\xEF\xBB\xBF{\"type\":\"data\",\"payload\":{}}", false, false},
      {std::string("{\"type\":\"data\",\"payload\":{}}\0junk", 33), false, false},
      {" {\"type\":\"data\",\"payload\":{}}\t", true, false},
      {"", false, false},
      {"not json", false, false},
  };
  for (const Case& c : cases) {
    // Prints the input line with any failure, so a failing row of the table can be identified.
    SCOPED_TRACE(c.line);
    auto report = parse_stream_line(c.line);
    // ASSERT ends the test on a mismatch, so the lines below never dereference a report that
    // wrongly came back empty.
    ASSERT_EQ(report.has_value(), c.read);
    if (report) {
      EXPECT_EQ(report->diff, c.diff);
      EXPECT_TRUE(report->payload.is_object());
    }
  }
}

TEST(StreamLine, ADiffInsertsReplacesAndRemovesMembers) {
  json stored = {{"title", "A"}, {"artist", "X"}, {"playing", true}};
  // In a diff, a null member removes its key, and removing an absent key ("missing") is harmless.
  // Other members insert or replace, and keys the diff does not name ("playing") stay.
  merge_stream_report(stored, {true, {{"title", nullptr}, {"artist", "Y"}, {"album", "Z"}, {"missing", nullptr}}});
  EXPECT_EQ(stored, (json{{"artist", "Y"}, {"album", "Z"}, {"playing", true}}));
  // A report without diff replaces the stored object outright and drops every earlier key.
  merge_stream_report(stored, {false, {{"bundleIdentifier", "a.b"}}});
  EXPECT_EQ(stored, (json{{"bundleIdentifier", "a.b"}}));
}

TEST(StreamPayload, AnEmptyFirstReportIsIgnoredOnlyAsTheFirst) {
  StreamPayload payload;
  EXPECT_EQ(payload.accept("garbage"), nullptr);  // not a report: the next one is still the first
  EXPECT_EQ(payload.accept(R"({"type":"data","diff":false,"payload":{}})"), nullptr);
  // The second empty report is no longer the first, so it is stored and a pointer to the stored
  // empty object comes back.
  const json* stored = payload.accept(R"({"type":"data","diff":false,"payload":{}})");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, json::object());
}

TEST(StreamPayload, AFirstReportWithContentIsApplied) {
  StreamPayload payload;
  // Without a diff member this is a full report; because it has content, it is applied even though
  // it is the first.
  const json* stored = payload.accept(R"({"type":"data","payload":{"bundleIdentifier":"a.b","title":"A"}})");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->at("title"), "A");
  stored = payload.accept(R"({"type":"data","diff":true,"payload":{"title":null}})");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, (json{{"bundleIdentifier", "a.b"}}));
  // accept returns a pointer into the same object that stored() exposes, not a separate copy.
  EXPECT_EQ(&payload.stored(), stored);
}

TEST(StreamPayload, AnEmptyFirstDiffIsIgnoredToo) {
  StreamPayload payload;
  EXPECT_EQ(payload.accept(R"({"type":"data","diff":true,"payload":{}})"), nullptr);
  // The same empty diff is skipped only while it is the first report; sent again, it is applied.
  EXPECT_NE(payload.accept(R"({"type":"data","diff":true,"payload":{}})"), nullptr);
}

}  // namespace
}  // namespace corvalin::media::macos
