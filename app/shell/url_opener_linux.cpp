#include "app/shell/url_opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace corvalin::shell {

namespace {

constexpr auto exit_poll = std::chrono::milliseconds(10);

// Starts `program url` in a session of its own (no terminal's signals reach it, and it outlives
// this process), standard streams on the null device, no signal blocked or ignored, and none of
// this process's other descriptors: the libraries leave some open across exec (the agent's
// listening port among them), which a browser would otherwise hold after this program ends.
Result<pid_t, std::string> spawn_detached(std::string program, std::string url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t every;
  sigemptyset(&none);
  sigfillset(&every);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &every);  // this process ignores SIGPIPE
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv = {program.data(), url.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return make_unexpected(support::os_error_text(error));
  return pid;
}

class ProgramUrlOpener final : public UrlOpener {
 public:
  ProgramUrlOpener(std::string program, std::chrono::milliseconds early_window)
      : program_(std::move(program)), early_window_(early_window) {}

  Result<void, std::string> open_url(std::string_view url) override {
    auto started = spawn_detached(program_, std::string(url));
    if (!started) return make_unexpected(std::move(started.error()));
    const pid_t pid = *started;
    const auto deadline = std::chrono::steady_clock::now() + early_window_;
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) {
        const auto exit = support::ExitStatus::from_wait_status(status);
        if (exit.success()) return {};
        return make_unexpected("the URL opener failed: " + exit.to_string());
      }
      if (ended < 0 && errno != EINTR) return make_unexpected(support::os_error_text(errno));
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(exit_poll);
    }
    // Still running: it has the address (a browser it runs in the foreground, a slow hand-over).
    support::reap_when_ended(pid);
    return {};
  }

 private:
  std::string program_;
  std::chrono::milliseconds early_window_;
};

}  // namespace

std::shared_ptr<UrlOpener> program_url_opener(std::string program, std::chrono::milliseconds early_window) {
  return std::make_shared<ProgramUrlOpener>(std::move(program), early_window);
}

std::shared_ptr<UrlOpener> system_url_opener() {
  std::string program = "xdg-open";
#ifdef CORVALIN_TEST_DOOR
  if (const char* stand_in = std::getenv("CORVALIN_URL_OPENER"); stand_in && *stand_in) program = stand_in;
#endif
  return program_url_opener(std::move(program));
}

}  // namespace corvalin::shell
