/*
 * Checks how the computer's name is found. A program called with --get ComputerName is asked
 * first, then one called with -s, each run directly under a time limit. The first trimmed,
 * non-empty first line from a successful run wins, and "My Mac" is used when neither gives one.
 * Each case writes small shell scripts into a Sandbox folder under those programs' names and
 * passes their paths in Programs. A ComputerNameCache on a ManualClock is checked to rerun the
 * lookup only once the kept name reaches its max age.
 */
#include "core/config/computer_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/config/tests/sandbox.hpp"

namespace corvalin::config {
namespace {

using testing::Sandbox;

// Stand-ins answer only to the arguments the real programs are called with.
std::string scutil_body(const std::string& answer) {
  // Any other argument list ends the script with status 3 before the answer runs, so a call with
  // the wrong arguments shows up as a failed run and gives a different result.
  return "[ \"$1\" = --get ] && [ \"$2\" = ComputerName ] && [ $# -eq 2 ] || exit 3\n" + answer;
}
std::string hostname_body(const std::string& answer) { return "[ \"$1\" = -s ] && [ $# -eq 1 ] || exit 3\n" + answer; }

// Only the first line counts, trimmed of blanks, tabs and the carriage return. A byte that is not
// UTF-8 becomes U+FFFD, so "St\377dio" gives "St", then EF BF BD, then "dio". A run that exits
// non-zero or is killed is ignored even if it printed a name. So is a first line that is empty
// after trimming, even when a later line has text.
TEST(ComputerNameTest, TakesTheFirstTrimmedLineOfTheFirstProgramThatAnswers) {
  struct Case {
    std::string name;
    std::string scutil;
    std::string hostname;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blanks around and a line feed after", "printf '  Ana\\047s Studio \\t\\n'", "echo host", "Ana's Studio"},
      {"two lines", "printf 'First\\nSecond\\n'", "echo host", "First"},
      {"carriage return", "printf 'Studio\\r\\n'", "echo host", "Studio"},
      {"no final line feed", "printf 'Studio'", "echo host", "Studio"},
      {"not UTF-8", "printf 'St\\377dio\\n'", "echo host", "St\xEF\xBF\xBD" "dio"},
      {"scutil fails", "echo Studio; exit 1", "echo ' host-1 '", "host-1"},
      {"scutil is killed", "kill -9 $$", "echo host-2", "host-2"},
      {"scutil prints only blanks", "printf '   \\n'", "echo host-3", "host-3"},
      {"scutil prints an empty first line", "printf '\\nStudio\\n'", "echo host-4", "host-4"},
      {"both fail", "exit 1", "echo", "My Mac"},
      {"scutil fails and hostname prints an empty line", "exit 1", "printf '\\n'", "My Mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Sandbox per case keeps one case's scripts from answering for the next.
    Sandbox sandbox;
    const Programs programs{.scutil = sandbox.program("scutil", scutil_body(c.scutil)),
                            .hostname = sandbox.program("hostname", hostname_body(c.hostname))};
    EXPECT_EQ(detect_computer_name(programs), c.expected);
  }
}

TEST(ComputerNameTest, ProgramsThatCannotStartGiveNothing) {
  Sandbox sandbox;
  // Neither path was created, so nothing can start: the runner gives nullopt rather than failing,
  // and detection falls through both programs to "My Mac".
  EXPECT_EQ(run_command_first_line((sandbox.root() / "missing").string(), {}), std::nullopt);
  const Programs missing{.scutil = (sandbox.root() / "scutil").string(),
                         .hostname = (sandbox.root() / "hostname").string()};
  EXPECT_EQ(detect_computer_name(missing), "My Mac");
}

// exec makes sleep take over the shell's process, so the program is still running when the 200 ms
// limit ends it. "Studio" was already written, yet the run counts as failed; with hostname failing
// too, the default is returned.
TEST(ComputerNameTest, AProgramStillRunningAtItsTimeLimitIsEndedAndGivesNothing) {
  Sandbox sandbox;
  // A name printed at once does not count when the program then hangs. Nothing here may need to
  // end within the short limit: on a busy machine even a program that answers at once may not.
  const Programs programs{.scutil = sandbox.program("scutil", scutil_body("echo Studio; exec sleep 60")),
                          .hostname = sandbox.program("hostname", hostname_body("exit 1")),
                          .time_limit = std::chrono::milliseconds(200)};
  EXPECT_EQ(detect_computer_name(programs), "My Mac");
}

TEST(ComputerNameTest, RunsTheProgramWithItsArgumentsAndNoShell) {
  Sandbox sandbox;
  const std::string echo_args = sandbox.program("args", "printf '%s|' \"$@\"");
  // Each argument reaches the program as given and is printed followed by "|": "a b" stays one
  // argument, "$HOME" is not expanded and ";x" starts no second command.
  EXPECT_EQ(run_command_first_line(echo_args, {"a b", "$HOME", ";x"}), "a b|$HOME|;x|");
}

TEST(ComputerNameTest, TheKeptNameIsReadAgainOnlyOnceItIsOlderThanItsMaxAge) {
  Sandbox sandbox;
  const auto name_file = sandbox.write("name", "Studio\n");
  const auto runs_file = sandbox.root() / "runs";
  // Names the computer by the file and notes each run.
  const Programs programs{
      .scutil = sandbox.program("scutil", scutil_body("echo run >> '" + runs_file.string() + "'; cat '" +
                                                      name_file.string() + "'")),
      .hostname = sandbox.program("hostname", hostname_body("exit 1"))};
  // Counts the lines the scutil script has appended, one per run.
  const auto runs = [&] {
    const std::string text = Sandbox::read(runs_file);
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto clock = std::make_shared<support::ManualClock>();
  // The max age is 5000 ms, measured on the ManualClock, so time moves only when advance is
  // called.
  ComputerNameCache cache(programs, clock, std::chrono::milliseconds(5'000));

  // Before any get, nothing is kept, so fresh gives nothing; fresh does not itself run the
  // program.
  EXPECT_EQ(cache.fresh(), std::nullopt);
  EXPECT_EQ(cache.get(), "Studio");
  EXPECT_EQ(cache.get(), "Studio");
  EXPECT_EQ(runs(), 1);

  sandbox.write("name", "Studio Renamed\n");  // the computer is renamed
  clock->advance(std::chrono::milliseconds(4'999));
  // At 4999 ms the kept name is still young enough, so the rename is not seen and the program is
  // not rerun.
  EXPECT_EQ(cache.fresh(), "Studio");
  EXPECT_EQ(cache.get(), "Studio");
  EXPECT_EQ(runs(), 1);

  clock->advance(std::chrono::milliseconds(1));
  // At exactly 5000 ms the name counts as expired: fresh gives nothing, and the next get reruns
  // scutil, takes the new name and restarts its age.
  EXPECT_EQ(cache.fresh(), std::nullopt);
  EXPECT_EQ(cache.get(), "Studio Renamed");
  EXPECT_EQ(cache.fresh(), "Studio Renamed");
  EXPECT_EQ(runs(), 2);
}

TEST(ComputerNameTest, OnThisSystemTheHostnameAnswers) {
  // scutil does not exist here; hostname -s does.
  EXPECT_FALSE(detect_computer_name().empty());
  // With scutil absent, detection must equal what /bin/hostname -s prints, or the default if that
  // run fails.
  EXPECT_EQ(detect_computer_name(), run_command_first_line("/bin/hostname", {"-s"}).value_or("My Mac"));
}

}  // namespace
}  // namespace corvalin::config
