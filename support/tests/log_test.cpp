/*
 * Unit tests for the logging layer. Each test that emits records first opens a ScopedCapture, logs
 * through the free level functions or a Span, then looks records up by message or level. The max
 * level and the sink list are global, and ScopedCapture sets the level to Trace for its lifetime
 * and restores it afterwards. The tests cover field order and value types, level filtering, how
 * span fields stack and override, thread names and ids, sink removal, the stderr line layout and
 * the text form of each Value alternative.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvalin::log {
namespace {

constexpr std::string_view target = "corvalin_core::test";

// Keeps the names in stored order, so a test can check the whole sequence rather than one name at
// a time.
std::vector<std::string> field_names(const Fields& fields) {
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.name);
  return names;
}

TEST(Log, RecordCarriesLevelTargetMessageAndFieldsInOrder) {
  ScopedCapture capture;
  // Five fields of different kinds. Per the holds_alternative checks below, the literal 3 must be
  // stored as int64 and 7u as uint64.
  warn(target, "playback rejected", {{"sid", "abc"}, {"attempt", 3}, {"ok", false}, {"ratio", 0.5}, {"big", 7u}});

  auto found = capture->find(Level::Warn, "playback rejected");
  ASSERT_EQ(found.size(), 1u);
  const Record& record = found[0];
  EXPECT_EQ(record.target, target);
  EXPECT_EQ(field_names(record.fields), (std::vector<std::string>{"sid", "attempt", "ok", "ratio", "big"}));
  EXPECT_EQ(record.field_text("sid"), "abc");
  EXPECT_EQ(record.field_text("attempt"), "3");
  EXPECT_EQ(record.field_text("ok"), "false");
  EXPECT_EQ(record.field_text("ratio"), "0.5");
  EXPECT_EQ(record.field_text("big"), "7");
  EXPECT_EQ(record.field_text("missing"), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(*record.field("attempt")));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(*record.field("big")));
  // Thread id and timestamp vary from run to run, so the test only checks that they are filled in.
  EXPECT_NE(record.thread_id, 0u);
  EXPECT_GT(record.time.time_since_epoch().count(), 0);
}

TEST(Log, LevelFilterDropsLessSevereRecords) {
  ScopedCapture capture;
  // With the maximum at Warn, only Error and Warn records pass. Span-level calls obey the same
  // filter, so "span d" is dropped as well.
  set_max_level(Level::Warn);
  error(target, "e");
  warn(target, "w");
  info(target, "i");
  debug(target, "d");
  trace(target, "t");
  Span("span").debug(target, "span d");

  std::vector<std::string> messages;
  for (const auto& record : capture->records()) messages.push_back(record.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"e", "w"}));
  EXPECT_FALSE(enabled(Level::Info, target));
  EXPECT_TRUE(enabled(Level::Error, target));
}

TEST(Log, ScopedCaptureLowersTheLevelAndRestoresIt) {
  Level before = max_level();
  {
    ScopedCapture capture;
    // Inside the capture the level is Trace, so trace records are kept. Leaving the block must
    // bring back whatever level was set before.
    EXPECT_EQ(max_level(), Level::Trace);
    trace(target, "fine detail");
    EXPECT_TRUE(capture->contains("fine detail"));
  }
  EXPECT_EQ(max_level(), before);
}

TEST(Log, SpanFieldsAreInheritedByChildrenAndEnteredScopes) {
  ScopedCapture capture;
  Span connection("connection", {{"connection_id", 7}, {"component", "server"}});
  // The child carries the connection's fields plus its own component value, which shadows the
  // parent's "server".
  Span request = connection.child("request", {{"component", "handler"}});

  request.info(target, "through the span");
  {
    // While this guard lives, free logging calls get request's span stack without naming the span.
    auto entered = request.enter();
    info(target, "inside", {{"event", "x"}});
    {
      Span nested("nested", {{"depth", 3}});  // nests in the entered span
      auto inner = nested.enter();
      info(target, "deeper");
    }
    info(target, "back");
  }
  info(target, "outside");

  // "deeper" is left out of this loop because it has a third span frame.
  for (const char* message : {"through the span", "inside", "back"}) {
    SCOPED_TRACE(message);
    auto found = capture->find(message);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].spans.size(), 2u);
    EXPECT_EQ(found[0].spans[0].name, "connection");
    EXPECT_EQ(found[0].spans[1].name, "request");
    EXPECT_EQ(found[0].field_text("connection_id"), "7");
    EXPECT_EQ(found[0].field_text("component"), "handler");  // the innermost span wins
  }
  auto inside = capture->find("inside");
  EXPECT_EQ(inside[0].field_text("event"), "x");

  auto deeper = capture->find("deeper");
  ASSERT_EQ(deeper.size(), 1u);
  ASSERT_EQ(deeper[0].spans.size(), 3u);
  EXPECT_EQ(deeper[0].spans[2].name, "nested");
  EXPECT_EQ(deeper[0].field_text("depth"), "3");
  EXPECT_EQ(deeper[0].field_text("connection_id"), "7");

  auto outside = capture->find("outside");
  ASSERT_EQ(outside.size(), 1u);
  // Once both guards are destroyed, records carry no span frames at all.
  EXPECT_TRUE(outside[0].spans.empty());
}

TEST(Log, OwnFieldsComeBeforeSpanFields) {
  ScopedCapture capture;
  Span span("span", {{"component", "outer"}});
  // The same key is set on the call and on the span. field_text must return the call's own value.
  span.info(target, "message", {{"component", "own"}});
  auto found = capture->find("message");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].field_text("component"), "own");
}

TEST(Log, RecordsCarryTheThreadName) {
  ScopedCapture capture;
  std::uint64_t worker_id = 0;
  std::string seen_name;
  // Captures by reference. join() finishes before seen_name and the records are read, so no
  // further synchronization is needed.
  std::thread worker([&] {
    set_thread_name("corvalin-volume-worker");
    seen_name = std::string(thread_name());
    info(target, "from worker");
    info(target, "again");
  });
  worker.join();
  info(target, "from main");

  EXPECT_EQ(seen_name, "corvalin-volume-worker");
  auto from_worker = capture->find("from worker");
  auto again = capture->find("again");
  auto from_main = capture->find("from main");
  ASSERT_EQ(from_worker.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(from_main.size(), 1u);
  EXPECT_EQ(from_worker[0].thread_name, "corvalin-volume-worker");
  worker_id = from_worker[0].thread_id;
  EXPECT_EQ(again[0].thread_id, worker_id);
  // The main thread's id and name must differ from the worker's, showing that set_thread_name
  // affected only the worker.
  EXPECT_NE(from_main[0].thread_id, worker_id);
  EXPECT_NE(from_main[0].thread_name, "corvalin-volume-worker");
}

TEST(Log, RemovedSinkReceivesNothingMore) {
  ScopedCapture capture;
  auto extra = std::make_shared<CaptureSink>();
  // extra sits next to the capture's own sink. "both" reaches both sinks, but after removal "one"
  // reaches only the capture.
  add_sink(extra);
  info(target, "both");
  remove_sink(extra);
  info(target, "one");
  EXPECT_TRUE(extra->contains("both"));
  EXPECT_FALSE(extra->contains("one"));
  EXPECT_TRUE(capture->contains("one"));
  // clear() empties the capture's stored records.
  capture->clear();
  EXPECT_TRUE(capture->records().empty());
}

TEST(Log, StderrSinkWritesOneReadableLine) {
  auto sink = std::make_shared<StderrSink>();
  Record record;
  record.level = Level::Warn;
  record.target = "corvalin_core::server";
  record.message = "connection closed";
  record.fields = {{"sid", "ab12"}, {"reason", "peer went away"}, {"code", 1006}};
  record.spans = {SpanFrame{"connection", {{"connection_id", 4}}}};
  // A fixed timestamp makes the formatted time deterministic; the expected text shows milliseconds
  // and a trailing Z.
  record.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  testing::internal::CaptureStderr();
  sink->write(record);
  std::string line = testing::internal::GetCapturedStderr();
  // Expected layout: time, level name, span name with its fields in braces, target, message, then
  // key=value fields. The value containing spaces is quoted, and the line ends with a newline.
  EXPECT_EQ(line,
            "2023-11-14T22:13:20.123Z  WARN connection{connection_id=4}: corvalin_core::server: connection closed "
            "sid=ab12 reason=\"peer went away\" code=1006\n");
}

TEST(Log, ValueTexts) {
  struct Case {
    Value value;
    std::string text;
  };
  // nullptr selects the null alternative. The uint64 case uses the largest 64-bit value to check
  // that it prints as unsigned rather than negative.
  const Case cases[] = {
      {.value = nullptr, .text = "null"},
      {.value = true, .text = "true"},
      {.value = std::int64_t{-12}, .text = "-12"},
      {.value = std::uint64_t{18446744073709551615u}, .text = "18446744073709551615"},
      {.value = 1.25, .text = "1.25"},
      {.value = std::string("two words"), .text = "two words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_text(c.value), c.text);
  }
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

}  // namespace
}  // namespace corvalin::log
