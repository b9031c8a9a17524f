#include "app/shell/url_opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "core/config/tests/sandbox.hpp"
#include "support/tests/eventually.hpp"

namespace corvalin::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using config::testing::Sandbox;

// The failure's text; nothing for success.
std::optional<std::string> failure(const Result<void, std::string>& result) {
  return result ? std::nullopt : std::optional<std::string>(result.error());
}

constexpr std::string_view url = "https://apps.example/store?id=corvalin&lang=en";

using support::testing::eventually;

TEST(UrlOpener, AnOpenerThatEndsEarlyGivesTheAnswer) {
  Sandbox sandbox;
  const fs::path log = sandbox.root() / "opened";
  struct Case {
    std::string name;
    std::string program;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"done", sandbox.program("done.sh", "printf '%s\\n' \"$1\" >> '" + log.string() + "'"), std::nullopt},
      {"no handler", sandbox.program("fails.sh", "exit 4"), "the URL opener failed: exit status: 4"},
      {"killed", sandbox.program("killed.sh", "kill -9 $$"),
       "the URL opener failed: signal: 9 (SIGKILL)"},
      {"missing", (sandbox.root() / "missing").string(),
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A window far longer than any of them takes: each answers as soon as its opener has ended.
    EXPECT_EQ(failure(program_url_opener(c.program, 60s)->open_url(url)), c.failure);
  }
  EXPECT_EQ(Sandbox::read(log), std::string(url) + "\n");
}

TEST(UrlOpener, AnOpenerStillRunningAfterTheEarlyWindowSucceedsAndIsLeftToRun) {
  Sandbox sandbox;
  const fs::path started = sandbox.root() / "started";
  const fs::path gate = sandbox.root() / "gate";
  const fs::path finished = sandbox.root() / "finished";
  // A descriptor this process leaves open across exec, as the libraries leave their sockets (the
  // agent's listening port among them): a browser that outlives the program must not keep it.
  // (Numbered above those a shell opens for its script.)
  const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int inheritable = ::fcntl(null_device, F_DUPFD, 100);
  ::close(null_device);
  ASSERT_GE(inheritable, 0);
  const std::string inherited_fd = "/proc/$$/fd/" + std::to_string(inheritable);
  // Records its address, process id, session, standard streams and whether it holds that
  // descriptor, then runs until the gate opens (as a browser run in the foreground would until
  // the user closes it).
  const std::string opener = sandbox.program(
      "browser.sh", "url=\"$1\"\n"
                    "held=$(if [ -e " + inherited_fd + " ]; then echo inherited; else echo closed; fi)\n"
                    "set -- $(cat /proc/$$/stat)\n"
                    "printf '%s %s %s %s %s %s %s\\n' \"$url\" \"$1\" \"$6\" \"$(readlink /proc/$$/fd/0)\" "
                    "\"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" \"$held\" > '" + started.string() + ".new'\n"
                    "mv '" + started.string() + ".new' '" + started.string() + "'\n"
                    "i=0\n"
                    "while [ ! -e '" + gate.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "echo done > '" + finished.string() + "'");

  EXPECT_EQ(failure(program_url_opener(opener, 200ms)->open_url(url)), std::nullopt);
  ::close(inheritable);

  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  std::istringstream record(Sandbox::read(started));
  std::string address, pid, session, in, out, err, held;
  record >> address >> pid >> session >> in >> out >> err >> held;
  EXPECT_EQ(address, url);
  EXPECT_EQ(session, pid) << "it leads a session of its own";
  EXPECT_NE(session, std::to_string(::getsid(0)));
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_EQ(held, "closed") << "it keeps none of this program's other descriptors";

  // It runs on to its own end (never killed), and is then reaped: no zombie stays behind.
  EXPECT_FALSE(fs::exists(finished));
  sandbox.write("gate", "");
  EXPECT_TRUE(eventually([&] { return fs::exists(finished); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); })) << "process " << pid << " was not reaped";
}

}  // namespace
}  // namespace corvalin::shell
