/*
 * Runs one phone connection's WebSocket traffic. The handshake reads the upgrade request and lets
 * the caller's judge rule on it, then answers 403 or completes the upgrade while ServerSocket
 * strips the Server header. Each outgoing message goes through WebSocketSink::write, which records
 * its deadline in SendWatch so that one shared timer can close a stalled wire. TimeLimit and
 * SendWatch both end a connection through ConnectionWire::close.
 */
#include "core/server/websocket.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/server/limits.hpp"
#include "core/server/listener.hpp"

namespace corvalin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Erases from the CRLF before "Server:" up to the CRLF that ends that line, so the next header
// follows the previous line directly: "101 ...\r\nServer: B\r\nUpgrade: ..." becomes "101
// ...\r\nUpgrade: ...". A "Server:" found only past the blank line is body text and is left alone.
void drop_server_header(std::string& answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  const std::size_t line = answer.find("\r\nServer:");
  if (line == std::string::npos || line >= head_end) return;
  const std::size_t line_end = answer.find("\r\n", line + 2);
  if (line_end != std::string::npos) answer.erase(line, line_end - line);
}

// Beast calls teardown for its next layer's type during the close handshake; this hands the work
// to the plain TCP socket's teardown.
void teardown(beast::role_type role, ServerSocket& socket, boost::system::error_code& error) {
  beast::websocket::teardown(role, socket.next_layer(), error);
}

void ConnectionWire::close() {
  // Errors are discarded, so a socket that is already shut down or closed is no failure here.
  boost::system::error_code ignored;
  ws.next_layer().next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  ws.next_layer().next_layer().close(ignored);
}

TimeLimit::TimeLimit(const asio::any_io_executor& strand, std::shared_ptr<ConnectionWire> wire,
                     std::chrono::steady_clock::duration limit)
    : timer_(strand, limit) {
  // The handler holds the wire, which keeps it alive until the wait ends; a cancelled wait reports
  // an error and leaves the socket open.
  timer_.async_wait([wire = std::move(wire)](const boost::system::error_code& error) {
    if (!error) wire->close();
  });
}

TimeLimit::~TimeLimit() { timer_.cancel(); }

namespace {

template <class Name>
std::optional<std::string_view> header(const http::request<http::empty_body>& request, const Name& field) {
  // The view points into the request's own field storage and is valid only while that request
  // lives.
  const auto found = request.find(field);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

// Answers 403 and closes: a web page must not reach the agent.
support::Task<void> refuse(WebSocket& ws, const http::request<http::empty_body>& request) {
  http::response<http::string_body> response(http::status::forbidden, request.version());
  response.set(http::field::connection, "close");
  response.body() = "WebSocket requests from web pages are refused\n";
  response.prepare_payload();
  // The write's error is dropped, because the handshake fails either way.
  co_await http::async_write(ws.next_layer().next_layer(), response, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

support::Task<Result<Upgrade, std::string>> accept_client_handshake(
    WebSocket& ws, const std::function<Upgrade(const UpgradeRequest&)>& judge) {
  beast::flat_buffer buffer(upgrade_request_limit);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(upgrade_request_limit));
  auto& socket = ws.next_layer();
  auto [read_error, read] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return make_unexpected(read_error.message());
  // The views in the UpgradeRequest below point into this request, so judge must not keep them
  // past its call.
  const http::request<http::empty_body> request = parser.release();

  const auto origin = header(request, http::field::origin);
  const Upgrade upgrade = judge(UpgradeRequest{
      .target = std::string_view(request.target().data(), request.target().size()),
      .host = header(request, http::field::host).value_or(""),
      .origin = origin,
      .bridge_secret = header(request, bridge_secret_header),
  });
  if (upgrade == Upgrade::Refused) {
    co_await refuse(ws, request);
    co_return make_unexpected("origin refused: " + std::string(origin.value_or("")));
  }
  // The flag is raised only around the accept's own write, so only the handshake answer is
  // rewritten. It is cleared before the error check, so a failed accept still leaves later frames
  // untouched.
  socket.answering_upgrade = true;
  auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  socket.answering_upgrade = false;
  if (accept_error) co_return make_unexpected(accept_error.message());
  co_return upgrade;
}

support::Task<SendResult> WebSocketSink::send_text(std::string text) {
  // The text lives in this coroutine's frame until the awaited write ends, which is what write
  // requires of its caller.
  auto writing = write(asio::buffer(text));
  co_return co_await std::move(writing);
}

support::Task<SendResult> WebSocketSink::send_shared(std::shared_ptr<const std::string> text) {
  auto writing = write(asio::buffer(*text));
  co_return co_await std::move(writing);
}

void SendWatch::started(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A timer that is already running is not touched: when it fires it re-arms for this newer
  // deadline. With a 5 s limit, a send at 0 s arms it for 5 s. If that send ends at 1 s and
  // another starts at 2 s, the firing at 5 s finds the deadline of 7 s and re-arms.
  state_->deadline = deadline;
  if (!state_->set) set_timer(state_, deadline);
}

void SendWatch::set_timer(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at) {
  state->set = true;
  state->timer.expires_at(at);
  state->timer.async_wait([state](const boost::system::error_code& error) {
    // Cleared first, so that a later started() arms the timer again whenever this handler returns
    // without re-arming.
    state->set = false;
    if (error || !state->deadline) return;  // cancelled with the sink, or nothing under way
    if (std::chrono::steady_clock::now() >= *state->deadline) {
      state->wire->close();
      return;
    }
    set_timer(state, *state->deadline);
  });
}

// The caller keeps the text alive until the write has ended.
support::Task<SendResult> WebSocketSink::write(asio::const_buffer text) {
  // The copy keeps the wire alive in the coroutine frame across the suspension.
  const auto wire = wire_;
  watch_.started(limit_);
  wire->ws.text(true);
  auto [error, written] = co_await wire->ws.async_write(text, asio::as_tuple(asio::use_awaitable));
  // Runs on failure as well, so the watch never closes the wire for a send that has already
  // finished.
  watch_.ended();
  if (error) co_return make_unexpected(error);
  co_return SendResult{};
}

}  // namespace corvalin::server
