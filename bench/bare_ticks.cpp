// The floor of serve's idle CPU (bench/idle_cost.py): what serve must do at rest and nothing more,
// done the plainest way. One thread waits 400 ms at a time (the volume poll); another wakes every
// second (the catalog's refresh) and runs the refresh's two child programs, with the command lines
// and environment serve uses over the same world: the running-applications listing (osascript's
// stand-in) and the media adapter's clients request (perl). Each child is started with
// posix_spawn, its standard output and error are read to their end, and it is waited for with
// waitpid; nothing else. On a virtual machine each wake-up and system call costs more than the
// work done. With --waits-only the children are left out: the two threads only wait.
//
//     bare_ticks [--waits-only] WORLD-FILE
//
// Runs both children once and fails loudly unless both succeed, then prints "ready" and works
// until SIGTERM or SIGINT.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/media/macos/adapter_paths.hpp"
#include "core/media/macos/adapter_process.hpp"
#include "core/media/macos/running_apps.hpp"
#include "platform/sim/world.hpp"

extern char** environ;

namespace {

using namespace corvalin;
using Clock = std::chrono::steady_clock;

constexpr auto volume_poll = std::chrono::milliseconds(400);
constexpr auto catalog_tick = std::chrono::milliseconds(1000);

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "bare_ticks: %s\n", text.c_str());
  std::exit(1);
}

// One child program with its argument and environment vectors built once.
class PlainChild {
 public:
  explicit PlainChild(const support::Command& command) : program_(command.program) {
    arguments_.push_back(command.program);
    arguments_.insert(arguments_.end(), command.args.begin(), command.args.end());
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& variable : command.env) replaced = replaced || variable.first == name;
      if (!replaced) environment_.emplace_back(text);
    }
    for (const auto& [name, value] : command.env) environment_.push_back(name + '=' + value);
    argv_ = pointers_to(arguments_);
    envp_ = pointers_to(environment_);
  }

  const std::string& program() const { return program_; }

  struct Outcome {
    int wait_status = 0;
    std::string out;
    std::string err;
  };

  // posix_spawn, both outputs read to their end one after the other, waitpid.
  Outcome run() {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv_.data(), envp_.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (failed != 0) fail("cannot start " + program_ + ": " + std::strerror(failed));
    Outcome outcome;
    read_to_end(out[0], outcome.out);
    read_to_end(err[0], outcome.err);
    while (::waitpid(pid, &outcome.wait_status, 0) < 0) {
      if (errno != EINTR) fail(std::string("waitpid: ") + std::strerror(errno));
    }
    return outcome;
  }

 private:
  static std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  static void read_to_end(int fd, std::string& sink) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(fd);
  }

  std::string program_;
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The two children of one catalog refresh, as serve runs them over the world in `world_path`.
// The world's state folders live as long as the returned world.
struct Refresh {
  std::shared_ptr<platform::sim::World> world;
  std::vector<PlainChild> children;
};

Refresh refresh_children(const char* world_path) {
  auto world = platform::sim::load_world(world_path);
  if (!world) fail("cannot load the world " + std::string(world_path) + ": " + world.error());
  auto adapter = media::macos::find_adapter();
  if (!adapter) fail("cannot find the media adapter: " + adapter.error());

  Refresh refresh{*world, {}};
  refresh.children.emplace_back(support::Command{
      CORVALIN_OSASCRIPT_STAND_IN,
      {"-l", "JavaScript", "-e", std::string(media::macos::running_apps_script)},
      refresh.world->apps->osascript_environment()});
  const media::macos::AdapterLaunch launch{.paths = *adapter,
                                           .environment = refresh.world->now_playing->adapter_environment()};
  refresh.children.emplace_back(launch.clients_request());
  return refresh;
}

// Both children must really run and succeed, or the floor measures nothing.
void check_once(std::vector<PlainChild>& children) {
  for (auto& child : children) {
    const auto outcome = child.run();
    if (!WIFEXITED(outcome.wait_status) || WEXITSTATUS(outcome.wait_status) != 0 || outcome.out.empty()) {
      fail(child.program() + " did not succeed (wait status " + std::to_string(outcome.wait_status) +
           ", " + std::to_string(outcome.out.size()) + " bytes of output): " + outcome.err);
    }
  }
}

// Asked for by SIGTERM or SIGINT, so the world's state folders are removed on the way out.
class Stop {
 public:
  // Waits until `deadline`; true when the stop was asked for.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return requested_; });
  }
  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
};

void wait_every(Stop& stop, std::chrono::milliseconds period) {
  while (!stop.wait_until(Clock::now() + period)) {
  }
}

// Every second on a fixed schedule, as the catalog's timer: wait, then run the children in turn.
void refresh_every_second(Stop& stop, std::vector<PlainChild>& children) {
  for (auto next = Clock::now() + catalog_tick; !stop.wait_until(next); next += catalog_tick) {
    for (auto& child : children) (void)child.run();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool waits_only = argc == 3 && std::string_view(argv[1]) == "--waits-only";
  if (argc != 2 && !waits_only) fail("usage: bare_ticks [--waits-only] WORLD-FILE");

  Refresh refresh;
  if (!waits_only) {
    refresh = refresh_children(argv[argc - 1]);
    check_once(refresh.children);
  }
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);  // the threads below inherit the mask

  Stop stop;
  std::thread volume(wait_every, std::ref(stop), volume_poll);
  std::thread catalog = waits_only ? std::thread(wait_every, std::ref(stop), catalog_tick)
                                   : std::thread(refresh_every_second, std::ref(stop), std::ref(refresh.children));
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&ending, &signal);
  stop.request();
  volume.join();
  catalog.join();
}
