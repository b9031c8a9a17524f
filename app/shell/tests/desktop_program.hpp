#pragma once

// The desktop program as a process for the process-level tests: started under a private D-Bus
// session with a fresh home folder (its XDG folders inside), the control door's socket and a
// recording URL opener; on the headless back-end or on a private X server (Xvfb). No system bus
// is reachable, so nothing is ever advertised on this machine's network.
//
// A process test opens its namespace with `using namespace shell::testkit;`: that brings the
// program, its door, a private display, the page's calls through the door, a patient `eventually`,
// `json`, `fs` and the chrono literals.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/tests/door_client.hpp"
#include "core/config/config.hpp"
#include "core/config/tests/sandbox.hpp"
#include "support/process.hpp"
#include "support/tests/eventually.hpp"

namespace corvalin::shell::testkit {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child whose output is drained by a thread of its own (kept for failure messages).
class RunningChild {
 public:
  static std::unique_ptr<RunningChild> start(const support::Command& command) {
    auto child = support::Child::spawn(command, support::ProcessGroup::Own);
    EXPECT_TRUE(child.has_value()) << command.program << ": " << (child ? "" : child.error());
    if (!child) return nullptr;
    return std::unique_ptr<RunningChild>(new RunningChild(std::move(*child)));
  }

  ~RunningChild() {
    child_.kill();  // by its own process id (its group)
    (void)child_.wait();
    drain_.request_stop();
  }

  support::Child& child() { return child_; }
  // The first line of standard output (Xvfb's display number), read before draining starts.
  std::string first_line() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Reads both outputs until the child ends or the owner goes (never blocks its end on a
  // grandchild that still holds a pipe).
  void drain() {
    drain_ = std::jthread([out = out_, err = err_, text = text_](std::stop_token stop) {
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      int open = 2;
      while (open > 0 && !stop.stop_requested()) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (auto& fd : fds) {
          if (fd.fd < 0 || fd.revents == 0) continue;
          char chunk[4096];
          const ssize_t got = ::read(fd.fd, chunk, sizeof chunk);
          if (got <= 0) {
            fd.fd = -1;
            --open;
            continue;
          }
          std::lock_guard lock(text->mutex);
          text->all.append(chunk, static_cast<std::size_t>(got));
        }
      }
      ::close(out);
      ::close(err);
    });
  }
  std::string output() const {
    std::lock_guard lock(text_->mutex);
    return text_->all;
  }
  // Waits for the child's end: its exit code, or nothing past the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = child_.try_wait();
      if (status && *status) return status->value().code().value_or(-1);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  struct Text {
    std::mutex mutex;
    std::string all;
  };
  explicit RunningChild(support::Child child)
      : child_(std::move(child)), out_(child_.take_stdout()), err_(child_.take_stderr()) {}
  support::Child child_;
  int out_;
  int err_;
  std::shared_ptr<Text> text_ = std::make_shared<Text>();
  std::jthread drain_;
};

// A private X server on a free display, ended by its process id.
class PrivateDisplay {
 public:
  bool start() {
    xvfb_ = RunningChild::start({"Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"}, {}});
    if (!xvfb_) return false;
    display_ = ":" + xvfb_->first_line();
    xvfb_->drain();
    return display_.size() > 1;
  }
  const std::string& name() const { return display_; }

 private:
  std::unique_ptr<RunningChild> xvfb_;
  std::string display_;
};

// Variables added to the program's environment.
using Env = std::vector<std::pair<std::string, std::string>>;

// The program in a sandbox HOME with the door's socket and the recording URL opener.
class DesktopProgram {
 public:
  // A fresh home; start() runs the program in it (the home may be prepared first).
  DesktopProgram() = default;
  explicit DesktopProgram(Env env) { start(std::move(env)); }

  // A DBUS_SESSION_BUS_ADDRESS in `env` names a session bus the test owns; else the program gets
  // a private one that ends with it.
  void start(Env env) {
    opener_log_ = sandbox_.root() / "opened.txt";
    const auto opener = sandbox_.write(
        "opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opener_log_.string() + "'\n" + opener_tail_);
    fs::permissions(opener, fs::perms::owner_all);
    socket_ = sandbox_.root() / "door" / "sock";
    env.insert(env.end(), {{"HOME", sandbox_.root().string()},
                           {"XDG_CONFIG_HOME", (sandbox_.root() / ".config").string()},
                           {"XDG_STATE_HOME", (sandbox_.root() / ".state").string()},
                           {"XDG_CACHE_HOME", (sandbox_.root() / ".cache").string()},
                           {"XDG_DATA_HOME", (sandbox_.root() / ".data").string()},
                           {"TMPDIR", sandbox_.temp_folder()},
                           {"CORVALIN_CONTROL_SOCKET", socket_.string()},
                           {"CORVALIN_URL_OPENER", opener.string()},
                           {"CORVALIN_LOG", "corvalin_desktop_lib=debug,warn"},
                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox_.root() / "no-system-bus").string()}});
    env_ = env;
    process_ = RunningChild::start(command(std::move(env)));
    if (process_) process_->drain();
  }

  // Runs the program once more in the same home with the same environment until it ends: its
  // exit code, or nothing past the deadline (it is then ended).
  std::optional<int> launch_again(std::chrono::milliseconds limit) {
    auto again = RunningChild::start(command(env_));
    if (!again) return std::nullopt;
    again->drain();
    return again->wait_exit(limit);
  }

  // Before start(): what the URL opener does once it has recorded the address (a shell script's
  // lines), such as staying in the foreground as a browser it started would.
  void use_opener_tail(std::string lines) { opener_tail_ = std::move(lines); }
  // Before start(): another copy of the program; a service the private session bus starts on
  // demand (`exec`, a command line). The bus starts nothing else: no service of this machine's,
  // which could outlive the bus.
  void use_program(fs::path program) { program_ = std::move(program); }
  void add_bus_service(const std::string& name, const std::string& exec) const {
    sandbox_.write("services/" + name + ".service", "[D-BUS Service]\nName=" + name + "\nExec=" + exec + "\n");
  }

  // Writes config.json before start(): a record with fixed ids and name, changed by `change`.
  void write_settings(const std::function<void(config::Config&)>& change) const {
    config::Config settings;
    settings.device_id = "desk-1";
    settings.telemetry_installation_id = "2f1e4b2c-53a4-4c39-9c1e-8b1f0f3b6c11";
    settings.computer_name = "Studio Mac";
    change(settings);
    ASSERT_TRUE(settings.save(config()));
  }
  // What an earlier run of this version left with a phone paired: the window stays hidden.
  static void returning_user(config::Config& settings) {
    settings.last_run_version = CORVALIN_PRODUCT_VERSION;
    settings.paired_devices.push_back({.device_id = "phone-0",
                                       .name = "Pixel",
                                       .token_hash = config::hash_token("a token"),
                                       .paired_at = 1'700'000'000'000});
  }

  bool started() const { return process_ != nullptr; }
  std::optional<DoorClient> door() { return DoorClient::connect(socket_, 60s); }
  const fs::path& socket() const { return socket_; }
  const fs::path& root() const { return sandbox_.root(); }
  fs::path config() const { return sandbox_.root() / ".config" / "Corvalin" / "config.json"; }
  // config.json as the program wrote it.
  config::Config settings() const {
    const std::string text = config::testing::Sandbox::read(config());
    auto parsed = config::parse_config(text, [] { return config::Config{}; });
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : config::Config{};
  }
  fs::path logs() const { return sandbox_.root() / ".state" / "Corvalin" / "logs"; }
  std::string opened() const { return fs::exists(opener_log_) ? config::testing::Sandbox::read(opener_log_) : ""; }
  std::string output() const { return process_ ? process_->output() : ""; }
  // Waits for the program's end: its exit code, or nothing past the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return process_->wait_exit(limit); }
  // Every log line the program wrote so far.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    if (!fs::exists(logs())) return lines;
    for (const auto& file : fs::directory_iterator(logs())) {
      const std::string text = config::testing::Sandbox::read(file.path());
      for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
      }
    }
    return lines;
  }

 private:
  // The program under a private session bus that ends with it, unless the test gives its own bus.
  support::Command command(Env env) const {
    const bool own_bus = std::any_of(env.begin(), env.end(),
                                     [](const auto& entry) { return entry.first == "DBUS_SESSION_BUS_ADDRESS"; });
    if (own_bus) return {program_.string(), {}, std::move(env)};
    return {"dbus-run-session", {"--config-file=" + bus_config().string(), "--", program_.string()}, std::move(env)};
  }

  fs::path bus_config() const {
    fs::create_directories(sandbox_.root() / "services");
    return sandbox_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" + sandbox_.root().string() + R"(</listen>
  <servicedir>)" + (sandbox_.root() / "services").string() + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  }

  config::testing::Sandbox sandbox_;
  Env env_;
  fs::path opener_log_;
  std::string opener_tail_;
  fs::path socket_;
  fs::path program_ = CORVALIN_PROGRAM;
  std::unique_ptr<RunningChild> process_;
};

using nlohmann::json;

// How long a process test waits for the program: an instrumented build on a loaded machine takes
// tens of seconds to start, pack or unpack itself (a bound that only ends a hung run).
constexpr std::chrono::milliseconds patience = 60s;

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = patience) {
  return support::testing::eventually(done, limit);
}

// The environment of a program on the headless back-end, and of one on `display`.
inline const Env headless = {{"CORVALIN_SHELL_BACKEND", "headless"}};
inline Env on_display(const PrivateDisplay& display) {
  return {{"DISPLAY", display.name()}, {"GDK_BACKEND", "x11"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

// A call of the page's, made through the door as the bridge makes it: {"ok", "value"}.
inline json invoke(DoorClient& door, const std::string& command, const json& args = json::object()) {
  return door.result("page_invoke", {{"command", command}, {"args", args}});
}

// Waits until the set-up hook has stored the agent (the page's calls run only after it): the status.
inline json status_once_set_up(DoorClient& door) {
  json answer;
  eventually([&] { return (answer = invoke(door, "get_status")).value("ok", false); });
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("value", json());
}

}  // namespace corvalin::shell::testkit
