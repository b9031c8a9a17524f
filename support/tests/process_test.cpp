#include "support/process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>

#include <sys/wait.h>
#include <unistd.h>

#include "support/tests/eventually.hpp"
#include "support/tests/process_probe.hpp"

extern char** environ;

namespace corvalin::support {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(Process, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Process, ExitStatusTexts) {
  struct Case {
    ExitStatus status;
    std::string text;
  };
  const Case cases[] = {
      {.status = ExitStatus::exited(0), .text = "exit status: 0"},
      {.status = ExitStatus::exited(3), .text = "exit status: 3"},
      {.status = ExitStatus::signaled(SIGKILL), .text = "signal: 9 (SIGKILL)"},
      {.status = ExitStatus::signaled(SIGTERM), .text = "signal: 15 (SIGTERM)"},
      {.status = ExitStatus::signaled(SIGRTMIN + 1), .text = "signal: " + std::to_string(SIGRTMIN + 1)},
      // Raw wait statuses; a written core adds nothing to the text.
      {.status = ExitStatus::from_wait_status(SIGSEGV | WCOREFLAG), .text = "signal: 11 (SIGSEGV)"},
      {.status = ExitStatus::from_wait_status(SIGABRT), .text = "signal: 6 (SIGABRT)"},
      {.status = ExitStatus::from_wait_status(7 << 8), .text = "exit status: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.status.to_string(), c.text);
  }
}

TEST(Process, RunReportsExitCodesAndOutput) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    std::string status;
    bool success;
  };
  const Case cases[] = {
      {.script = "printf hello", .out = "hello", .err = "", .status = "exit status: 0", .success = true},
      {.script = "echo oops >&2; exit 3", .out = "", .err = "oops\n", .status = "exit status: 3", .success = false},
      {.script = "echo out; echo err >&2; exit 255", .out = "out\n", .err = "err\n", .status = "exit status: 255",
       .success = false},
      {.script = "kill -9 $$", .out = "", .err = "", .status = "signal: 9 (SIGKILL)", .success = false},
      {.script = "cat; echo done", .out = "done\n", .err = "", .status = "exit status: 0", .success = true},  // stdin is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto output = run(shell(c.script));
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->stdout_bytes, c.out);
    EXPECT_EQ(output->stderr_bytes, c.err);
    EXPECT_EQ(output->status.to_string(), c.status);
    EXPECT_EQ(output->status.success(), c.success);
  }
}

TEST(Process, ArgumentsReachTheProgramUnchangedAndEnvironmentIsSet) {
  Command command{.program = "/bin/sh",
                  .args = {"-c", "printf '%s|' \"$@\"; printf '%s' \"$CORVALIN_TEST_VALUE\"", "sh", "a b", "$HOME", "*"},
                  .env = {{"CORVALIN_TEST_VALUE", "from the parent"}}};
  auto output = run(command);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->stdout_bytes, "a b|$HOME|*|from the parent");
}

TEST(Process, FindsProgramsOnThePath) {
  auto output = run(Command{.program = "sh", .args = {"-c", "exit 4"}});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->status.code(), 4);
}

TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Each stream is far larger than a pipe's buffer, and standard error is written first.
  auto output = run(shell("head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero; head -c 300000 /dev/zero >&2"));
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->stdout_bytes.size(), 700000u);
  EXPECT_EQ(output->stderr_bytes.size(), 1300000u);
}

TEST(Process, ProgramThatCannotRunReportsTheOsError) {
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {.program = "/nonexistent/corvalin-program", .error = "No such file or directory (os error 2)"},
      {.program = "corvalin-no-such-program-on-path", .error = "No such file or directory (os error 2)"},
      {.program = "/etc/passwd", .error = "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto output = run(Command{.program = c.program});
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), c.error);
    auto child = Child::spawn(Command{.program = c.program});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(Process, TimeoutKillsTheChild) {
  // Long enough for a loaded machine to run the echo before the kill.
  auto output = run(shell("echo started; exec sleep 600"), 1000ms);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->status.to_string(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(output->stdout_bytes, "started\n");
  EXPECT_TRUE(output->timed_out);
}

TEST(Process, TimeoutAlsoAppliesAfterTheChildClosedItsOutput) {
  auto output = run(shell("exec >&- 2>&-; exec sleep 600"), 50ms);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->status.to_string(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(output->timed_out);
}

TEST(Process, TimeLimitEndsWhatTheChildStartedToo) {
  // Each script starts a sleep that holds the output open and reports its process id on
  // standard error.
  struct Case {
    std::string name;
    std::string script;
    // Nothing: the shell's own end or the kill, whichever came first on this machine.
    std::optional<ExitStatus> status;
  };
  const Case cases[] = {
      {.name = "the child itself sleeps",
       .script = "sleep 30 & echo $! >&2; exec sleep 30",
       .status = ExitStatus::signaled(SIGKILL)},
      {.name = "the child ends at once", .script = "sleep 30 & echo $! >&2; echo []", .status = std::nullopt},
  };
  constexpr auto limit = 250ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto output = run(shell(c.script), limit);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 5s);  // far below the sleep's 30 s even on a loaded machine
    EXPECT_TRUE(output->timed_out);
    if (c.status) {
      EXPECT_EQ(output->status, *c.status);
    }
    // A shell killed before it wrote the id (a very slow machine) leaves nothing to look at.
    std::istringstream reported(output->stderr_bytes);
    for (pid_t background = -1; reported >> background;) EXPECT_TRUE(testing::ends_soon(background)) << background;
  }
}

TEST(Process, ChildThatEndsBeforeItsTimeoutKeepsItsStatus) {
  auto output = run(shell("exit 5"), 60s);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->status, ExitStatus::exited(5));
  EXPECT_FALSE(output->timed_out);
}

TEST(Process, ChildStreamsLines) {
  auto child = Child::spawn(shell("printf 'first\\nsecond\\r\\n\\n'; echo warning >&2; printf last"));
  ASSERT_TRUE(child.has_value()) << child.error();
  int out = child->take_stdout();
  ASSERT_GE(out, 0);
  EXPECT_EQ(child->take_stdout(), -1);

  LineReader reader(out);
  std::vector<std::string> lines;
  std::string line;
  LineReader::Status status;
  while ((status = reader.next(line)) == LineReader::Status::Line) lines.push_back(line);
  ::close(out);
  EXPECT_EQ(status, LineReader::Status::End);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second\r", "", "last"}));

  int err = child->take_stderr();
  LineReader err_reader(err);
  ASSERT_EQ(err_reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "warning");
  EXPECT_EQ(err_reader.next(line), LineReader::Status::End);
  ::close(err);

  auto ended = child->wait();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_TRUE(ended->success());
}

TEST(Process, KillEndsARunningChild) {
  auto child = Child::spawn(shell("exec sleep 600"));
  ASSERT_TRUE(child.has_value()) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value()) << running.error();
  // Almost surely still running; either way the outcome below must be the kill.
  child->kill();
  auto ended = child->wait();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(ended->to_string(), "signal: 9 (SIGKILL)");

  // After the reap, kill is harmless and the status stays.
  child->kill();
  EXPECT_EQ(child->wait(), ended);
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, ended.value());
}

TEST(Process, KillFromAnotherThreadWakesAWaiter) {
  auto child = Child::spawn(shell("exec sleep 600"));
  ASSERT_TRUE(child.has_value()) << child.error();
  std::thread killer([&] { child->kill(); });
  auto ended = child->wait();
  killer.join();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(ended->signal(), SIGKILL);
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = Child::spawn(shell("exec sleep 600"));
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->pid();
  }
  // Reaped: the process id is no longer our child.
  pid_t result = ::waitpid(pid, nullptr, WNOHANG);
  int error = errno;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ECHILD);
}

TEST(Process, ChildDoesNotInheritOtherDescriptors) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);  // deliberately without close-on-exec
  auto output = run(shell("ls /proc/self/fd"));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(output.has_value()) << output.error();
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(output->stdout_bytes, "0\n1\n2\n3\n");
}

// The mask of one "SigXxx:" line of a /proc status text.
std::uint64_t signal_mask(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << name << " in " << status;
  return ~std::uint64_t{0};
}

constexpr std::uint64_t mask_bit(int signal) { return std::uint64_t{1} << (signal - 1); }

TEST(Process, ChildStartsWithDefaultSignalDispositionsAndNoBlockedSignals) {
  // This process ignores SIGPIPE and blocks SIGUSR1 while the child starts.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t previous_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

  const Command status_command{.program = "cat", .args = {"/proc/self/status"}};
  const std::array outputs{run(status_command), run(status_command, 60s)};  // the second leads its own group
  std::string parent_status;
  {
    std::ifstream status("/proc/thread-self/status");
    parent_status.assign(std::istreambuf_iterator<char>(status), {});
  }

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  // The parent's side really was as the test says.
  EXPECT_NE(signal_mask(parent_status, "SigIgn") & mask_bit(SIGPIPE), 0u);
  EXPECT_NE(signal_mask(parent_status, "SigBlk") & mask_bit(SIGUSR1), 0u);
  for (const auto& output : outputs) {
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(signal_mask(output->stdout_bytes, "SigIgn") & mask_bit(SIGPIPE), 0u);
    EXPECT_EQ(signal_mask(output->stdout_bytes, "SigBlk"), 0u);
  }
}

// A child started past Child, so that nothing but end_children reaps it: its id and the first
// line it prints (once it is set up).
struct OutsideChild {
  pid_t pid = -1;
  std::string first_line;
};

// Where an outside child starts: in this process's group, leading a group of its own, or leading a
// session of its own (as what is started to outlive this process is).
enum class Detached { No, Group, Session };

OutsideChild start_outside(const std::string& script, Detached detached = Detached::No) {
  OutsideChild started;
  std::array<int, 2> output{};
  if (::pipe2(output.data(), O_CLOEXEC) != 0) return started;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (detached == Detached::Group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  } else if (detached == Detached::Session) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  }
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  if (::posix_spawn(&started.pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ) != 0)
    started.pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  for (char c = 0; ::read(output[0], &c, 1) == 1 && c != '\n';) started.first_line += c;
  ::close(output[0]);
  return started;
}

TEST(Process, EndChildrenLeavesNoChildRunningOrUnreapedButWhatWasStartedToOutliveTheProcess) {
  struct Case {
    std::string name;
    std::string script;
    Detached detached = Detached::No;
    bool outlives = false;  // left running: a URL opener, say, and the browser it runs
  };
  const Case cases[] = {
      {.name = "ends when asked", .script = "echo ready; exec sleep 600"},
      {.name = "ignores the request to end", .script = "trap '' TERM; echo ready; exec sleep 600"},
      {.name = "ended already", .script = "echo ready"},
      {.name = "leads a group with a child of its own",
       .script = "sleep 600 & echo $!; exec sleep 600",
       .detached = Detached::Group},
      {.name = "leads a session of its own",
       .script = "echo ready; exec sleep 600",
       .detached = Detached::Session,
       .outlives = true},
  };
  std::vector<OutsideChild> started;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started.push_back(start_outside(c.script, c.detached));
    ASSERT_GT(started.back().pid, 0);
    ASSERT_FALSE(started.back().first_line.empty());
  }
  ASSERT_TRUE(testing::ends_soon(started[2].pid));  // a zombie now

  end_children(100ms);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].outlives) continue;
    EXPECT_FALSE(testing::process_has_ended(started[i].pid));
    ::kill(started[i].pid, SIGKILL);
    EXPECT_EQ(::waitpid(started[i].pid, nullptr, 0), started[i].pid);
  }
  // No other child is left, neither running nor ended and unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // What the group's leader started went with it.
  EXPECT_TRUE(testing::ends_soon(std::stoi(started[3].first_line))) << started[3].first_line;
}

TEST(Process, InheritedChildrenAreReapedWhenTheyEnd) {
  // As a program finds them that replaced its process's program: children it did not start.
  const OutsideChild ended = start_outside("echo ready");
  const OutsideChild running = start_outside("echo ready; exec sleep 600", Detached::Session);
  ASSERT_GT(ended.pid, 0);
  ASSERT_GT(running.pid, 0);
  ASSERT_TRUE(testing::ends_soon(ended.pid));  // a zombie now

  reap_inherited_children();
  ::kill(running.pid, SIGTERM);

  // Someone else reaped both: neither is a child of this process's any more. (Asked without
  // reaping: WNOWAIT leaves an ended child as it is.)
  for (const pid_t pid : {ended.pid, running.pid}) {
    EXPECT_TRUE(testing::eventually([pid] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    })) << pid;
  }
}

TEST(LineReader, LinesOfAnyLengthThroughSmallBuffers) {
  const std::string long_line(5000, 'x');
  const std::string data = "a\n\nbb\r\n" + long_line + "\ntail";
  const std::vector<std::string> expected{"a", "", "bb\r", long_line, "tail"};
  for (std::size_t buffer_size : {1u, 2u, 7u, 8192u}) {
    SCOPED_TRACE(buffer_size);
    std::array<int, 2> fds{};
    ASSERT_EQ(::pipe(fds.data()), 0);
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);

    LineReader reader(fds[0], buffer_size);
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line) == LineReader::Status::Line) lines.push_back(line);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(reader.next(line), LineReader::Status::End);
    ::close(fds[0]);
  }
}

TEST(LineReader, ReportsReadErrors) {
  LineReader reader(-1);
  std::string line;
  EXPECT_EQ(reader.next(line), LineReader::Status::Error);
  EXPECT_EQ(reader.last_error(), EBADF);
}

}  // namespace
}  // namespace corvalin::support
