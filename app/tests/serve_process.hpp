#pragma once

// `corvalin serve` run for real from the build tree with a fresh home folder, and a client of its
// control door: what the process-level tests and the idle-cost measurement drive.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/door/tests/line_client.hpp"
#include "app/tests/sandbox.hpp"
#include "support/process.hpp"

namespace corvalin::app::testkit {

using Json = nlohmann::json;

// A fresh home: where the program keeps its settings and logs, and the door's socket.
struct Home {
  desktop::testkit::Sandbox sandbox;
  std::filesystem::path home = sandbox.root() / "home";
  std::filesystem::path config_folder = home / ".config" / "Corvalin";
  std::filesystem::path config = config_folder / "config.json";
  std::filesystem::path logs = home / ".local" / "state" / "Corvalin" / "logs";
  std::filesystem::path door = sandbox.root() / "door" / "socket";

  // Every log line the program wrote so far.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(logs)) return lines;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      std::string text = desktop::testkit::read_file(entry.path());
      for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
      }
    }
    return lines;
  }
};

class ServeProcess {
 public:
  // Starts the program and waits for it to print its port (or to end).
  ServeProcess(const std::string& program, const std::string& world, const Home& home, bool door = true) {
    support::Command command{.program = program, .args = {"--world", world, "serve"}};
    if (door) command.args.insert(command.args.end(), {"--control-socket", home.door.string()});
    command.env = {{"HOME", home.home.string()},
                   {"XDG_CONFIG_HOME", (home.home / ".config").string()},
                   {"XDG_STATE_HOME", (home.home / ".local" / "state").string()},
                   {"TMPDIR", home.sandbox.temp_folder()},
                   {"CORVALIN_CONTROL_SOCKET", ""},
                   // No system bus: the DNS-SD client finds no responder, so nothing is ever
                   // published on this machine's network.
                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.sandbox.root() / "no-system-bus").string()}};
    auto child = support::Child::spawn(command, support::ProcessGroup::Own);
    if (!child) return;
    child_.emplace(std::move(*child));
    const int err = child_->take_stderr();
    stderr_reader_ = std::jthread([this, err] {
      char chunk[4096];
      for (;;) {
        const auto got = ::read(err, chunk, sizeof chunk);
        if (got <= 0) break;
        std::lock_guard lock(mutex_);
        stderr_.append(chunk, static_cast<std::size_t>(got));
      }
      ::close(err);
    });
    stdout_fd_ = child_->take_stdout();
    support::LineReader lines(stdout_fd_);
    std::string line;
    static const std::regex serving("corvalin: serving phones on port ([0-9]+)");
    while (lines.next(line) == support::LineReader::Status::Line) {
      std::smatch match;
      if (std::regex_match(line, match, serving)) {
        port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
        break;
      }
    }
  }
  ~ServeProcess() {
    if (child_) child_->kill();
    if (child_) (void)child_->wait();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  std::optional<std::uint16_t> port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Waits for the end, at most `limit`; the status, or nothing while it still runs.
  std::optional<support::ExitStatus> wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto status = child_->try_wait();
      if (status && *status) return **status;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void signal(int number) { ::kill(child_->pid(), number); }

  std::string stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }

 private:
  std::optional<support::Child> child_;
  int stdout_fd_ = -1;
  std::optional<std::uint16_t> port_;
  std::mutex mutex_;
  std::string stderr_;
  std::jthread stderr_reader_;  // depends on: mutex_, stderr_
};

// A client of the control door: requests and answers, and the event lines in between.
class DoorClient {
 public:
  explicit DoorClient(const std::filesystem::path& path) : lines_(path) {}
  bool connected() const { return lines_.connected(); }

  // Sends the command and returns its answer; event lines that arrive first are kept.
  Json ask(const std::string& command, Json arguments = Json::object()) {
    const Json request = {{"id", ++next_id_}, {"command", command}, {"arguments", std::move(arguments)}};
    lines_.send(request.dump() + "\n");
    for (;;) {
      auto line = lines_.line();
      if (!line) return Json();
      Json value = Json::parse(*line);
      if (!value.contains("event")) return value;
      events_.push_back(std::move(value));
    }
  }

  // The data of the next event line of `stream`, waiting at most `limit`.
  std::optional<Json> event(const std::string& stream, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["event"] != stream) continue;
        Json data = std::move((*it)["data"]);
        events_.erase(it);
        return data;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = lines_.line(left);
      if (!line) return std::nullopt;
      events_.push_back(Json::parse(*line));
    }
  }

 private:
  door::test::LineClient lines_;
  int next_id_ = 0;
  std::vector<Json> events_;
};

}  // namespace corvalin::app::testkit
