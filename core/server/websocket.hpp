#pragma once

// The WebSocket side of one phone connection (Beast lives here and in connection.cpp only): the
// stream shared by the connection task and its reader, a time limit that closes the socket, the
// server handshake with its rules, and the sink the connection's messages go out through.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "core/server/listener.hpp"
#include "core/server/message_sink.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::server {

// Removes the "Server:" header line from the head of an HTTP answer, if it has one.
void drop_server_header(std::string& answer);

// The connection's TCP socket beneath the WebSocket layer. While `answering_upgrade` is set, what
// is written loses its "Server:" header line: Beast adds one naming itself and its version to
// every answer of an upgrade, and offers no way to leave it out. (The answer's head reaches this
// layer in one write; each write is passed on whole and reported written whole.)
class ServerSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit ServerSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
  const boost::asio::ip::tcp::socket& next_layer() const noexcept { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& written) {
          if (!answering_upgrade) {
            socket_.async_write_some(written, std::move(handler));
            return;
          }
          auto text = std::make_shared<std::string>(boost::beast::buffers_to_string(written));
          const std::size_t taken = text->size();
          drop_server_header(*text);
          const auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
          boost::asio::async_write(
              socket_, boost::asio::buffer(*text),
              boost::asio::bind_executor(executor, [text, taken, handler = std::move(handler)](
                                                       boost::system::error_code error, std::size_t) mutable {
                std::move(handler)(error, error ? 0 : taken);
              }));
        },
        token, buffers);
  }

  bool answering_upgrade = false;

 private:
  boost::asio::ip::tcp::socket socket_;
};

// The WebSocket close handshake's end of the TCP connection, as for the socket itself.
void teardown(boost::beast::role_type role, ServerSocket& socket, boost::system::error_code& error);
template <class Handler>
void async_teardown(boost::beast::role_type role, ServerSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

using WebSocket = boost::beast::websocket::stream<ServerSocket>;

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
// upgrade_request_limit bytes) and has `judge` decide on it (judge_upgrade); a refused request is
// answered 403 and fails, any other is answered by the upgrade, without a Server header. The
// verdict (Ordinary or Bridge), or the error's text when it fails. No time limit of its own: the
// caller holds a TimeLimit.
support::Task<Result<Upgrade, std::string>> accept_client_handshake(
    WebSocket& ws, const std::function<Upgrade(const UpgradeRequest&)>& judge);

// Closes the wire when one send has been under way for longer than its limit. A send only notes
// its deadline; the one timer is set when a send starts while it is not set, and when it runs out
// it looks at the send under way then: none, and it stays unset until the next send; one still
// within its time, and it is set again for that send's deadline. So a connection that sends
// often does not set and cancel a timer for every message, and an idle one has no timer.
// Made, used and destroyed on the connection's strand.
class SendWatch {
 public:
  SendWatch(const boost::asio::any_io_executor& strand, std::shared_ptr<ConnectionWire> wire)
      : state_(std::make_shared<State>(strand, std::move(wire))) {}
  ~SendWatch() { state_->timer.cancel(); }
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;

  void started(std::chrono::steady_clock::duration limit);
  void ended() { state_->deadline.reset(); }

 private:
  struct State {
    State(const boost::asio::any_io_executor& strand, std::shared_ptr<ConnectionWire> w)
        : timer(strand), wire(std::move(w)) {}
    boost::asio::steady_timer timer;
    std::shared_ptr<ConnectionWire> wire;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // of the send under way
    bool set = false;                                                // the timer runs
  };
  static void set_timer(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at);

  std::shared_ptr<State> state_;
};

// Sends one text frame per message; a send that takes longer than `limit` closes the connection.
class WebSocketSink final : public MessageSink {
 public:
  WebSocketSink(const boost::asio::any_io_executor& strand, std::shared_ptr<ConnectionWire> wire,
                std::chrono::milliseconds limit)
      : wire_(std::move(wire)), limit_(limit), watch_(strand, wire_) {}
  support::Task<SendResult> send_text(std::string text) override;
  support::Task<SendResult> send_shared(std::shared_ptr<const std::string> text) override;

 private:
  support::Task<SendResult> write(boost::asio::const_buffer text);

  std::shared_ptr<ConnectionWire> wire_;
  std::chrono::milliseconds limit_;
  SendWatch watch_;  // depends on: wire_
};

}  // namespace corvalin::server
