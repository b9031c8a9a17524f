#pragma once

// The WebSocket side of one phone connection (Beast lives here and in connection.cpp only): the
// stream shared by the connection task and its reader, a time limit that closes the socket, the
// server handshake with its rules, and the sink the connection's messages go out through.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/server/message_sink.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::server {

using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// The connection's stream. The connection task and its reader hold it together; every use is on
// the connection's strand.
struct ConnectionWire {
  // Every message goes out whole, as one frame.
  explicit ConnectionWire(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)) { ws.auto_fragment(false); }
  WebSocket ws;

  // Closes the socket: every operation in flight on it ends with an error.
  void close();
};

// Closes the wire's socket when `limit` runs out before the guard is destroyed. Made and
// destroyed on the connection's strand.
class TimeLimit {
 public:
  TimeLimit(const boost::asio::any_io_executor& strand, std::shared_ptr<ConnectionWire> wire,
            std::chrono::steady_clock::duration limit);
  ~TimeLimit();
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

 private:
  boost::asio::steady_timer timer_;
};

// The WebSocket server handshake: reads the upgrade request (its head at most
// upgrade_request_limit bytes), refuses with 403 a request whose Origin names another site
// (origin_allowed), hands the request target to `on_request` once, and answers the upgrade. The
// error text when it fails. No time limit of its own: the caller holds a TimeLimit.
support::Task<Result<void, std::string>> accept_client_handshake(WebSocket& ws,
                                                                 const std::function<void(std::string_view)>& on_request);

// Sends one text frame per message; a send that takes longer than `limit` closes the connection.
class WebSocketSink final : public MessageSink {
 public:
  WebSocketSink(std::shared_ptr<ConnectionWire> wire, std::chrono::milliseconds limit)
      : wire_(std::move(wire)), limit_(limit) {}
  support::Task<SendResult> send_text(std::string text) override;

 private:
  std::shared_ptr<ConnectionWire> wire_;
  std::chrono::milliseconds limit_;
};

}  // namespace corvalin::server
