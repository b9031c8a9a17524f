#pragma once

// A blocking client of the control door for the process tests: one JSON line out, one back.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalin::shell::testkit {

class DoorClient {
 public:
  // Connects once the socket accepts, polling until the deadline.
  static std::optional<DoorClient> connect(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        timeval wait{.tv_sec = 60, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return DoorClient(fd);
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  DoorClient(DoorClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DoorClient& operator=(DoorClient&&) = delete;
  ~DoorClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The answer line of one request: {"id", "ok", "result" | "error"}; null when the door went.
  nlohmann::json call(const std::string& command, const nlohmann::json& arguments = nlohmann::json::object()) {
    const auto line = call_text(command, arguments);
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  }

  // The same answer as the door wrote it (its keys in the door's order).
  std::optional<std::string> call_text(const std::string& command,
                                       const nlohmann::json& arguments = nlohmann::json::object()) {
    const std::string line = nlohmann::json{{"id", ++id_}, {"command", command}, {"arguments", arguments}}.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
    while (auto text = next_line(std::chrono::steady_clock::time_point::max())) {
      const auto message = nlohmann::json::parse(*text, nullptr, false);
      if (message.is_object() && message.contains("id")) return text;
      events_.push_back(message);  // a stream's event line
    }
    return std::nullopt;
  }

  // The data of the next event line of `stream`, waiting at most `limit`.
  std::optional<nlohmann::json> event(const std::string& stream, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it).value("event", "") != stream) continue;
        auto data = (*it)["data"];
        events_.erase(it);
        return data;
      }
      auto text = next_line(deadline);
      if (!text) return std::nullopt;
      events_.push_back(nlohmann::json::parse(*text, nullptr, false));
    }
  }

  // The result of a call that must succeed (the test fails otherwise).
  nlohmann::json result(const std::string& command, const nlohmann::json& arguments = nlohmann::json::object()) {
    const auto answer = call(command, arguments);
    EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << command << ": " << answer.dump();
    return answer.is_object() ? answer.value("result", nlohmann::json()) : nlohmann::json();
  }

 private:
  explicit DoorClient(int fd) : fd_(fd) {}

  // The next line the door sends, or nothing once the deadline passed or the door went.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000))) <= 0) {
        if (deadline == std::chrono::steady_clock::time_point::max()) return std::nullopt;  // a minute of silence
        continue;
      }
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  int fd_ = -1;
  int id_ = 0;
  std::string buffer_;
  std::vector<nlohmann::json> events_;
};

}  // namespace corvalin::shell::testkit
