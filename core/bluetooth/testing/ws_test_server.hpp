#pragma once

// A WebSocket server on 127.0.0.1 for the bridge's tests. It records each upgrade request, every
// text message and every pong it receives, and answers a text message by what it says:
//   "ping:<payload>"  sends a ping with that payload
//   "binary"          sends a binary message, then "after binary"
//   "pong"            sends an unasked pong, then "after pong"
//   "close"           closes the connection
//   anything else     is sent back unchanged
// With `answer_handshake` false it accepts TCP connections and never answers their upgrade.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/runtime.hpp"

namespace corvalin::bluetooth::test {

struct UpgradeRequest {
  std::string target;
  std::string host;
  bool has_origin = false;
  std::string bridge_secret;  // the bridge secret header's value ("" when absent)
};

class WsTestServer {
 public:
  struct Options {
    bool answer_handshake = true;
  };

  WsTestServer(support::asio::any_io_executor executor, Options options);
  explicit WsTestServer(support::asio::any_io_executor executor) : WsTestServer(std::move(executor), Options{}) {}
  // Stops accepting and ends every connection.
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  std::vector<UpgradeRequest> requests() const;
  std::vector<std::string> messages() const;
  std::vector<std::string> pongs() const;
  std::size_t accepted() const;
  std::size_t open_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Polls `condition` until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace corvalin::bluetooth::test
