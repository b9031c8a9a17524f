/*
 * Tests the desktop logging: which old files pruning removes, the week-long retention cutoff, how
 * the log folder follows XDG_STATE_HOME, HOME and TMPDIR, and what the built program and a probe
 * program write in a fresh home. start runs a child with a controlled environment and returns its
 * output with the folder it should log to; todays_file and lines_of read that log back.
 * plant_links and the spoil cases set up folders the program must refuse, and the tests check that
 * nothing outside was written.
 */
#include "app/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "app/json_log.hpp"
#include "app/tests/sandbox.hpp"
#include "support/process.hpp"

namespace corvalin::desktop {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Sets a file's (or a link's own) modification time.
void set_mtime(const fs::path& path, system_clock::time_point time) {
  // utimensat takes seconds plus nanoseconds, so the time is split; times[0] (access) and times[1]
  // (modification) get the same value, and AT_SYMLINK_NOFOLLOW changes a link's own times, not its
  // target's.
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PruneOldLogs, DeletesOnlyLogFilesStrictlyOlderThanTheCutOff) {
  testkit::Sandbox sandbox;
  const fs::path folder = sandbox.root() / "logs";
  const fs::path outside = sandbox.root() / "outside";
  fs::create_directory(folder);
  testkit::write_file(outside, "not ours\n");

  // The manual clock reads milliseconds since the epoch, turned here into the time point the
  // cutoff is taken from.
  support::ManualClock clock(1'772'700'000'000);  // early March 2026
  const system_clock::time_point now{milliseconds(clock.now_ms())};
  const auto cutoff = retention_cutoff(now);
  ASSERT_TRUE(cutoff.has_value());
  EXPECT_EQ(now - *cutoff, seconds(604800));

  enum class Kind { File, Folder, Link };
  struct Entry {
    std::string name;
    Kind kind;
    system_clock::duration age;
    bool kept;
  };
  // Only names that start with corvalin.log. are candidates, so corvalin.log and corvalin.logs.old
  // stay, while the bare prefix and a non-Unicode suffix go. Age is strict: exactly seven days
  // stays, seven days and one microsecond goes. A matching folder stays; a matching link goes, and
  // its target is left alone.
  const Entry entries[] = {
      {"corvalin.log.2020-01-01", Kind::File, days(8), false},
      {"corvalin.log.2026-02-27", Kind::File, days(6), true},
      {"corvalin.log.at-cutoff", Kind::File, days(7), true},
      {"corvalin.log.just-before", Kind::File, days(7) + microseconds(1), false},
      {"corvalin.log.", Kind::File, days(30), false},
      {"corvalin.log", Kind::File, days(30), true},
      {"corvalin.logs.old", Kind::File, days(30), true},
      {"other.log", Kind::File, days(30), true},
      {"corvalin.log.old", Kind::Folder, days(30), true},
      {"corvalin.log.link", Kind::Link, days(30), false},  // the link goes, its target stays
      {"other.link", Kind::Link, days(30), true},
      {"corvalin.log.\xff", Kind::File, days(30), false},
  };
  for (const auto& entry : entries) {
    const auto path = folder / entry.name;
    switch (entry.kind) {
      case Kind::File: testkit::write_file(path, "x\n"); break;
      case Kind::Folder: fs::create_directory(path); break;
      case Kind::Link: fs::create_symlink(outside, path); break;
    }
    set_mtime(path, now - entry.age);
  }
  // The outside file is made old too, so only its place outside the folder keeps it.
  set_mtime(outside, now - days(30));

  // Pruning works on an opened private folder, opened here as testkit::open_log_writer does.
  auto opened = config::PrivateFolder::open(folder, config::SharedFolder::Refused);
  ASSERT_TRUE(opened) << opened.error();
  prune_old_logs(*opened, *cutoff);

  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    // symlink_status checks the entry itself, so a removed link counts as gone even though its
    // target still exists.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / entry.name)), entry.kept);
  }
  EXPECT_TRUE(fs::exists(outside));
}

TEST(RetentionCutoff, ImpossibleSubtractionGivesNothing) {
  // time_point::min() minus a week cannot be represented, so there is no cutoff; the epoch has
  // room and gives the plain subtraction.
  EXPECT_EQ(retention_cutoff(system_clock::time_point::min()), std::nullopt);
  EXPECT_EQ(retention_cutoff(system_clock::time_point{}), system_clock::time_point{} - seconds(604800));
}

// Sets or unsets environment variables for one test.
class ScopedEnvironment {
 public:
  // The old value is recorded before each change so that the destructor can undo it.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    // Restoring in reverse order means a name set twice ends with the value it had before the
    // first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1); else ::unsetenv(it->first.c_str());
    }
  }

 private:
  // Each changed name with its earlier value, nullopt when it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LogFolder, FollowsTheXdgStateFolder) {
  struct Case {
    const char* home;
    const char* state;
    const char* tmpdir;
    std::string_view expected;
  };
  // XDG_STATE_HOME counts only when absolute; a relative one falls back to HOME/.local/state, and
  // with HOME unset the folder goes under TMPDIR.
  const Case cases[] = {
      {"/home/ann", nullptr, nullptr, "/home/ann/.local/state/Corvalin/logs"},
      {"/home/ann", "/var/state", nullptr, "/var/state/Corvalin/logs"},
      {"/home/ann", "relative/state", nullptr, "/home/ann/.local/state/Corvalin/logs"},
      {nullptr, "/var/state", "/tmp/ann", "/tmp/ann/Corvalin/logs"},  // beside config.json
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected));
    ScopedEnvironment environment;
    environment.set("HOME", c.home);
    environment.set("XDG_STATE_HOME", c.state);
    environment.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(log_folder(), fs::path(c.expected));
  }
}

// ---------------------------------------------------------------------------------------------
// The program's start, from outside: a fresh HOME, the log read back from disk.

struct Started {
  support::Output output;
  fs::path folder;
};

// `home` empty: HOME unset, the temporary folder TMPDIR (then `folder` is nonsense).
Started start(const std::string& program, const fs::path& home, std::vector<std::pair<std::string, std::string>> env = {},
              std::vector<std::string> args = {}) {
  // CORVALIN_LOG and HOME stay unset in this process until the function returns; HOME is passed to
  // the child only when a home is given.
  ScopedEnvironment environment;
  environment.set("CORVALIN_LOG", nullptr);
  environment.set("HOME", nullptr);
  if (!home.empty()) env.push_back({"HOME", home.string()});
  // An empty XDG_STATE_HOME makes HOME/.local/state/Corvalin/logs, the folder returned below, the
  // one the program should use.
  env.push_back({"XDG_STATE_HOME", ""});
  auto output = support::run({.program = program, .args = std::move(args), .env = std::move(env)}, seconds(60));
  EXPECT_TRUE(output.has_value());
  // When the run fails, the EXPECT above has recorded it, and an empty Output lets the caller go
  // on.
  return {output.value_or(support::Output{}), home / ".local" / "state" / "Corvalin" / "logs"};
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(testkit::read_file(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Today's log file (the date read before and after the start, in case midnight passed).
fs::path todays_file(const fs::path& folder, const std::string& date_before) {
  // If a file for the date read now exists, it is today's, even if midnight passed during the run;
  // otherwise the date from before is used.
  const auto after = folder / ("corvalin.log." + utc_date(system_clock::now()));
  return fs::exists(after) ? after : folder / ("corvalin.log." + date_before);
}

// regex_match must cover the whole line, so this fixes the first record exactly: a UTC timestamp
// with microseconds, INFO, the start message and its fields in order, the logging target, thread
// name main and ThreadId(1).
const std::regex start_record(
    R"x(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"INFO",)x"
    R"x("fields":\{"message":"desktop diagnostics initialized","component":"desktop","process_id":\d+,)x"
    R"x("windows_trace":false,"build_revision":"unspecified","debug_build":false,"playback_trace_version":1\},)x"
    R"x("target":"corvalin_desktop_lib::logging","threadName":"main","threadId":"ThreadId\(1\)"\})x");

TEST(ProgramStart, AFreshHomeGetsTodaysLogStartingWithTheStartRecord) {
  testkit::Sandbox home;
  const auto date = utc_date(system_clock::now());
  // --help is enough: logging still starts, and the start record must be the first line of today's
  // file.
  const auto started = start(CORVALIN_PROGRAM, home.root(), {}, {"--help"});
  const auto lines = lines_of(todays_file(started.folder, date));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], start_record)) << lines[0];
  EXPECT_EQ(testkit::mode_of(started.folder), 0700u);
  EXPECT_EQ(testkit::mode_of(todays_file(started.folder, date)), 0600u);
}

TEST(ProgramStart, PrunesWeekOldLogFilesAndLeavesEverythingElse) {
  testkit::Sandbox home;
  const fs::path folder = home.root() / ".local" / "state" / "Corvalin" / "logs";
  fs::create_directories(folder);
  const auto now = system_clock::now();
  struct Entry {
    std::string name;
    bool folder;
    system_clock::duration age;
    bool kept;
  };
  // The pruning rules again, now applied by the program's start: the eight-day-old log goes, while
  // the six-day-old one, another name and a folder stay.
  const Entry entries[] = {{"corvalin.log.2020-01-01", false, days(8), false},
                           {"corvalin.log.recent", false, days(6), true},
                           {"other.log", false, days(30), true},
                           {"corvalin.log.old", true, days(30), true}};
  for (const auto& entry : entries) {
    if (entry.folder) fs::create_directory(folder / entry.name); else testkit::write_file(folder / entry.name, "x\n");
    set_mtime(folder / entry.name, now - entry.age);
  }
  // The link is made before its target exists and gets an old time of its own; the start must
  // remove the link and leave the target.
  fs::create_symlink(home.root() / "target", folder / "corvalin.log.link");
  testkit::write_file(home.root() / "target", "x\n");
  set_mtime(folder / "corvalin.log.link", now - days(30));

  start(LOGGING_PROBE, home.root());

  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(fs::exists(folder / entry.name), entry.kept);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "corvalin.log.link")));
  EXPECT_TRUE(fs::exists(home.root() / "target"));
}

TEST(ProgramStart, TheFilterVariableReplacesTheDefaultsOnlyWhenValid) {
  struct Case {
    std::string filter;
    bool start_record;
    bool core_debug;
    bool core_info;
  };
  // A valid filter replaces the defaults, so the start record is gone and the probe's core debug
  // record appears. An invalid one leaves the defaults, which keep the start record and core info
  // but not core debug.
  const Case cases[] = {
      {.filter = "corvalin_core=debug", .start_record = false, .core_debug = true, .core_info = true},
      {.filter = "corvalin_core=loud", .start_record = true, .core_debug = false, .core_info = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    testkit::Sandbox home;
    const auto date = utc_date(system_clock::now());
    const auto started = start(LOGGING_PROBE, home.root(), {{"CORVALIN_LOG", c.filter}});
    const auto text = testkit::read_file(todays_file(started.folder, date));
    EXPECT_EQ(text.find("desktop diagnostics initialized") != std::string::npos, c.start_record);
    EXPECT_EQ(text.find("probe debug record") != std::string::npos, c.core_debug);
    EXPECT_EQ(text.find("probe info record") != std::string::npos, c.core_info);
  }
}

TEST(ProgramStart, AFileInPlaceOfTheLogFolderMeansNoLogging) {
  testkit::Sandbox home;
  const fs::path folder = home.root() / ".local" / "state" / "Corvalin" / "logs";
  fs::create_directories(folder.parent_path());
  // A plain file sits where the folder should be: the program still succeeds, leaves the file as
  // it was and prints nothing.
  testkit::write_file(folder, "in the way\n");
  const auto started = start(LOGGING_PROBE, home.root());
  EXPECT_TRUE(started.output.status.success()) << started.output.status.to_string();
  EXPECT_EQ(testkit::read_file(folder), "in the way\n");
  EXPECT_EQ(started.output.stderr_bytes, "");
  EXPECT_EQ(started.output.stdout_bytes, "");
}

// Someone else's file (0644) at `target`, and links to it in place of today's and tomorrow's log
// files (midnight may pass meanwhile).
fs::path plant_links(const fs::path& folder, const fs::path& target) {
  testkit::write_file(target, "theirs\n");
  ::chmod(target.c_str(), 0644);
  const auto now = system_clock::now();
  // Links are made for today and tomorrow, so the day's file is a link whichever date the program
  // computes.
  for (const auto day : {now, now + days(1)}) fs::create_symlink(target, folder / ("corvalin.log." + utc_date(day)));
  return target;
}

// A folder another account could reach is not used: nothing is logged, and a link planted in
// place of the day's file leads nowhere.
TEST(ProgramStart, ALogFolderOfAnotherUserOrOpenToOthersIsNotUsed) {
  // Only root can give a folder to another account, so nobody is looked up only then.
  const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  struct Case {
    std::string name;
    bool home_set;  // else the settings and logs lie in the temporary folder
    std::function<void(const fs::path&)> spoil;
  };
  // Three ways the folder becomes unusable: write access for all, the folder turned into a link to
  // a sibling named elsewhere, and ownership given to nobody. The last two use the TMPDIR
  // location, with HOME unset.
  const std::vector<Case> cases = {
      {"writable by others", true, [](const fs::path& folder) { ::chmod(folder.c_str(), 0777); }},
      {"a link to another folder, in the temporary folder", false,
       [](const fs::path& folder) {
         fs::rename(folder, folder.parent_path() / "elsewhere");
         fs::create_directory_symlink("elsewhere", folder);
       }},
      {"another user's, in the temporary folder", false,
       [nobody](const fs::path& folder) {
         if (nobody) {
           EXPECT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.starts_with("another user's") && nobody == nullptr) continue;  // only root can give a folder away
    testkit::Sandbox sandbox;
    const fs::path folder = c.home_set ? sandbox.root() / "home" / ".local" / "state" / "Corvalin" / "logs"
                                       : sandbox.root() / "tmp" / "Corvalin" / "logs";
    fs::create_directories(folder);
    const fs::path target = plant_links(folder, sandbox.root() / "target");
    c.spoil(folder);

    // With home_set false no home is given, so HOME stays unset and TMPDIR points into the
    // sandbox.
    const auto started = c.home_set ? start(LOGGING_PROBE, sandbox.root() / "home")
                                    : start(LOGGING_PROBE, {}, {{"TMPDIR", (sandbox.root() / "tmp").string()}});
    EXPECT_TRUE(started.output.status.success()) << started.output.status.to_string();
    EXPECT_EQ(started.output.stderr_bytes, "");
    EXPECT_EQ(testkit::read_file(target), "theirs\n");
    EXPECT_EQ(testkit::mode_of(target), 0644u);
    // Every entry is still one of the planted links: no log file was created, and none was written
    // through a link.
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_TRUE(entry.is_symlink()) << entry.path();
  }
}

TEST(ProgramStart, ALinkInPlaceOfTheDaysFileIsNotFollowed) {
  testkit::Sandbox home;
  const fs::path folder = home.root() / ".local" / "state" / "Corvalin" / "logs";
  fs::create_directories(folder);
  const fs::path target = plant_links(folder, home.root() / "target");

  const auto started = start(LOGGING_PROBE, home.root());
  // Unlike a refused folder, a private folder whose day's file is a link makes the start fail. The
  // link is not followed, the error is printed, and the exit status is 1.
  EXPECT_EQ(started.output.status.code(), 1);
  EXPECT_EQ(started.output.stderr_bytes,
            "initializing rolling file appender failed: Too many levels of symbolic links (os error 40)\n");
  EXPECT_EQ(testkit::read_file(target), "theirs\n");
  EXPECT_EQ(testkit::mode_of(target), 0644u);
}

}  // namespace
}  // namespace corvalin::desktop
