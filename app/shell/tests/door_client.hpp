#pragma once

// A blocking client of the control door for the process tests: one JSON line out, one back.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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
    const std::string line = nlohmann::json{{"id", ++id_}, {"command", command}, {"arguments", arguments}}.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return nullptr;
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        auto answer = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (answer.is_object() && answer.contains("id")) return answer;
        continue;  // a stream's event line
      }
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(got));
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
  int fd_ = -1;
  int id_ = 0;
  std::string buffer_;
};

}  // namespace corvalin::shell::testkit
