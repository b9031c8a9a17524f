#pragma once

// A phone for tests over a real socket: a WebSocket client on a thread of its own that keeps every
// text frame the agent sends, in order, for the test to take with a deadline. Made to look for
// faults: it can send any frame, send nothing, or stop reading altogether.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace corvalin::server::testing {

struct PhoneOptions {
  std::string path = "/";
  std::optional<std::string> origin;  // the Origin header; none by default, as phones send
  std::vector<std::pair<std::string, std::string>> headers;  // further request headers
  bool reading = true;                // false: never reads a byte after the handshake
  int socket_fd = -1;                 // a TCP socket made beforehand (another network namespace)
};

class TestPhone {
 public:
  using Options = PhoneOptions;

  // Connects to host:port and upgrades. The error's text when that fails; "HTTP 403" and the
  // like when the agent answered the upgrade with another status.
  static Result<std::unique_ptr<TestPhone>, std::string> connect(const std::string& host, std::uint16_t port,
                                                                 Options options);
  static Result<std::unique_ptr<TestPhone>, std::string> connect(std::uint16_t port, PhoneOptions options = {}) {
    return connect("127.0.0.1", port, std::move(options));
  }

  ~TestPhone();
  TestPhone(const TestPhone&) = delete;
  TestPhone& operator=(const TestPhone&) = delete;

  // Each returns false when the frame could not be written within a few seconds.
  bool send(const std::string& text);
  bool send(const nlohmann::json& message) { return send(message.dump()); }
  bool send_binary(const std::string& bytes);
  bool send_ping(const std::string& payload);
  bool send_close();

  // The next text frame, or nothing once `within` passed or the connection ended.
  std::optional<std::string> receive(std::chrono::milliseconds within = std::chrono::seconds(10));
  // The next frame whose "type" is `type`, skipping the others; nothing when none came in time.
  std::optional<nlohmann::json> receive_type(const std::string& type,
                                             std::chrono::milliseconds within = std::chrono::seconds(10));
  // Every text frame that arrives until `quiet` passes without one.
  std::vector<std::string> receive_until_quiet(std::chrono::milliseconds quiet);
  // True once the agent ended the connection (within the time given).
  bool wait_closed(std::chrono::milliseconds within = std::chrono::seconds(10));
  // The payloads of the pong frames received so far.
  std::vector<std::string> pongs() const;

  struct State;

 private:
  explicit TestPhone(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// True when the peer closes the TCP connection `fd` within the time given (reads and drops what
// arrives meanwhile).
bool peer_closes(int fd, std::chrono::milliseconds within);

// A TCP socket connected to 127.0.0.1:port that sends nothing; -1 on failure. The caller closes it.
int connect_silent(std::uint16_t port);

}  // namespace corvalin::server::testing
