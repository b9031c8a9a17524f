#include "app/json_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/tests/sandbox.hpp"

namespace corvalin::desktop {
namespace {

using namespace std::chrono;

system_clock::time_point at(sys_days day, microseconds in_day) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + in_day));
}

log::Record sample_record() {
  log::Record record;
  record.level = log::Level::Warn;
  record.target = "corvalin_core::server";
  record.message = "pairing refused";
  record.fields = {{"sid", "ab12"}, {"attempt", 3}, {"ok", false}, {"ratio", 0.5}, {"big", 7u}, {"none", log::Value(nullptr)}};
  record.time = at(sys_days(2026y / 3 / 5), hours(9) + minutes(41) + seconds(7) + microseconds(123456));
  record.thread_name = "corvalin-rt";
  record.thread_id = 4;
  return record;
}

std::string line_of(const log::Record& record) {
  std::string line;
  append_log_line(line, record);
  return line;
}

TEST(JsonLogLine, KeysInOrderWithTypedFields) {
  EXPECT_EQ(line_of(sample_record()),
            R"x({"timestamp":"2026-03-05T09:41:07.123456Z","level":"WARN","fields":{"message":"pairing refused",)x"
            R"x("sid":"ab12","attempt":3,"ok":false,"ratio":0.5,"big":7,"none":"null"},"target":"corvalin_core::server",)x"
            R"x("threadName":"corvalin-rt","threadId":"ThreadId(4)"})x"
            "\n");
}

TEST(JsonLogLine, NestedSpansGiveInnermostSpanAndAllSpansOuterFirst) {
  auto record = sample_record();
  record.fields.clear();
  record.thread_name.clear();
  record.spans = {{"connection", {{"peer", "10.0.0.2"}, {"cid", 7}}}, {"pairing", {{"request", "r1"}}}};
  EXPECT_EQ(line_of(record),
            R"x({"timestamp":"2026-03-05T09:41:07.123456Z","level":"WARN","fields":{"message":"pairing refused"},)x"
            R"x("target":"corvalin_core::server","span":{"request":"r1","name":"pairing"},)x"
            R"x("spans":[{"cid":7,"peer":"10.0.0.2","name":"connection"},{"request":"r1","name":"pairing"}],)x"
            R"x("threadId":"ThreadId(4)"})x"
            "\n");
}

TEST(JsonLogLine, HostileTextStaysOneValidJsonLine) {
  auto record = sample_record();
  record.message = "say \"hi\"\nnext\\line\t\x01";
  record.fields = {{"name", std::string("phone\xff\xfe of \"Ann\"\r\n")}};
  record.spans = {{"span\n", {{"k\"", std::string("\xc3")}}}};
  const auto line = line_of(record);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto json = nlohmann::json::parse(line);  // throws on invalid JSON or UTF-8
  EXPECT_EQ(json["fields"]["message"], "say \"hi\"\nnext\\line\t\x01");
  EXPECT_EQ(json["fields"]["name"], "phone\xef\xbf\xbd\xef\xbf\xbd of \"Ann\"\r\n");
  EXPECT_EQ(json["span"]["k\""], "\xef\xbf\xbd");
}

TEST(JsonLogLine, TimestampAndDateAreUtcAtTheDayBoundaries) {
  struct Case {
    system_clock::time_point time;
    std::string_view timestamp;
    std::string_view date;
  };
  const Case cases[] = {
      {at(sys_days(2025y / 12 / 31), hours(23) + minutes(59) + seconds(59) + microseconds(999999)),
       "2025-12-31T23:59:59.999999Z", "2025-12-31"},
      {at(sys_days(2026y / 1 / 1), microseconds(0)), "2026-01-01T00:00:00.000000Z", "2026-01-01"},
      {at(sys_days(2024y / 2 / 29), hours(12) + microseconds(5)), "2024-02-29T12:00:00.000005Z", "2024-02-29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.timestamp));
    auto record = sample_record();
    record.time = c.time;
    EXPECT_EQ(nlohmann::json::parse(line_of(record))["timestamp"], c.timestamp);
    EXPECT_EQ(utc_date(c.time), c.date);
  }
}

TEST(RollingFileWriter, FirstRecordAfterMidnightUtcGoesToTheNewDaysFile) {
  testkit::Sandbox sandbox;
  const auto before = at(sys_days(2026y / 3 / 5), hours(23) + minutes(59) + seconds(59) + microseconds(999999));
  const auto after = at(sys_days(2026y / 3 / 6), microseconds(0));
  auto writer = testkit::open_log_writer(sandbox.root(), before);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  (*writer)->write("one\n", before);
  (*writer)->write("two\n", after);
  (*writer)->write("three\n", before);  // a late record of the old day stays in the new file
  EXPECT_EQ(testkit::read_file(sandbox.root() / "corvalin.log.2026-03-05"), "one\n");
  EXPECT_EQ(testkit::read_file(sandbox.root() / "corvalin.log.2026-03-06"), "two\nthree\n");
  EXPECT_EQ((*writer)->current_path(), sandbox.root() / "corvalin.log.2026-03-06");
}

TEST(RollingFileWriter, AppendsToTheDaysFileAndKeepsItPrivate) {
  testkit::Sandbox sandbox;
  const auto now = at(sys_days(2026y / 3 / 5), hours(1));
  const auto path = sandbox.root() / "corvalin.log.2026-03-05";
  testkit::write_file(path, "earlier\n");
  ::chmod(path.c_str(), 0644);
  auto writer = testkit::open_log_writer(sandbox.root(), now);
  ASSERT_TRUE(writer.has_value());
  (*writer)->write("later\n", now);
  EXPECT_EQ(testkit::read_file(path), "earlier\nlater\n");
  EXPECT_EQ(testkit::mode_of(path), 0600u);
}

TEST(RollingFileWriter, ANewDayThatCannotBeOpenedKeepsTheOpenFile) {
  testkit::Sandbox sandbox;
  const auto day_one = at(sys_days(2026y / 3 / 5), hours(1));
  const auto day_two = at(sys_days(2026y / 3 / 6), hours(1));
  std::filesystem::create_directory(sandbox.root() / "corvalin.log.2026-03-06");  // in the way
  auto writer = testkit::open_log_writer(sandbox.root(), day_one);
  ASSERT_TRUE(writer.has_value());
  (*writer)->write("one\n", day_one);
  (*writer)->write("two\n", day_two);
  EXPECT_EQ(testkit::read_file(sandbox.root() / "corvalin.log.2026-03-05"), "one\ntwo\n");
}

TEST(RollingFileWriter, OpenFailsWithTheSystemsTextAndFollowsNoLink) {
  enum class InTheWay { Folder, Link, DanglingLink };
  struct Case {
    std::string name;
    InTheWay in_the_way;
    std::string error;
  };
  const Case cases[] = {
      {"a folder", InTheWay::Folder, "Is a directory (os error 21)"},
      {"a link to another file", InTheWay::Link, "Too many levels of symbolic links (os error 40)"},
      {"a link to no file yet", InTheWay::DanglingLink, "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Sandbox sandbox;
    const auto now = at(sys_days(2026y / 3 / 5), hours(1));
    const auto folder = sandbox.root() / "logs";
    std::filesystem::create_directory(folder);
    const auto day_file = folder / "corvalin.log.2026-03-05";
    const auto target = sandbox.root() / "target";
    switch (c.in_the_way) {
      case InTheWay::Folder: std::filesystem::create_directory(day_file); break;
      case InTheWay::Link:
        testkit::write_file(target, "theirs\n");
        ::chmod(target.c_str(), 0644);
        [[fallthrough]];
      case InTheWay::DanglingLink: std::filesystem::create_symlink(target, day_file); break;
    }
    auto writer = testkit::open_log_writer(folder, now);
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error(), c.error);
    if (c.in_the_way == InTheWay::Link) {
      EXPECT_EQ(testkit::read_file(target), "theirs\n");
      EXPECT_EQ(testkit::mode_of(target), 0644u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

TEST(JsonLinesSink, WritesOnlyWhatTheFilterPasses) {
  testkit::Sandbox sandbox;
  const auto now = system_clock::now();
  auto writer = testkit::open_log_writer(sandbox.root(), now);
  ASSERT_TRUE(writer.has_value());
  JsonLinesSink sink(*LogFilter::parse("corvalin_core=debug"), *writer);
  auto record = sample_record();
  record.time = now;
  record.level = log::Level::Debug;
  sink.write(record);
  record.target = "corvalin_desktop_lib::logging";
  sink.write(record);
  const auto text = testkit::read_file((*writer)->current_path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("corvalin_core::server"), std::string::npos);
}

}  // namespace
}  // namespace corvalin::desktop

namespace corvalin::desktop {
namespace {

TEST(JsonLinesSink, LinesOfConcurrentThreadsNeverInterleave) {
  testkit::Sandbox sandbox;
  const auto now = system_clock::now();
  auto writer = testkit::open_log_writer(sandbox.root(), now);
  ASSERT_TRUE(writer.has_value());
  JsonLinesSink sink(*LogFilter::parse("trace"), *writer);
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&sink, t, now] {
        auto record = sample_record();
        record.time = now;
        record.fields = {{"writer", t}, {"padding", std::string(3000, static_cast<char>('a' + t))}};
        for (int i = 0; i < per_thread; ++i) sink.write(record);
      });
    }
  }
  std::istringstream text(testkit::read_file((*writer)->current_path()));
  int lines = 0;
  for (std::string line; std::getline(text, line); ++lines) {
    const auto json = nlohmann::json::parse(line);
    const auto writer_index = json["fields"]["writer"].get<int>();
    EXPECT_EQ(json["fields"]["padding"], std::string(3000, static_cast<char>('a' + writer_index)));
  }
  EXPECT_EQ(lines, threads * per_thread);
}

}  // namespace
}  // namespace corvalin::desktop
