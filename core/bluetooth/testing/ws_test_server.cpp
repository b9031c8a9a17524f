#include "core/bluetooth/testing/ws_test_server.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/server/bridge_proof.hpp"

namespace corvalin::bluetooth::test {

namespace asio = support::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// as_tuple returns each operation's error as a value instead of throwing it, so every await below
// checks the error itself and ends quietly on failure.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Shared by the server object, the accept loop and every session.
struct WsTestServer::State {
  explicit State(asio::any_io_executor executor, Options opts)
      : acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), options(opts) {}

  tcp::acceptor acceptor;
  Options options;
  // Guards every field below it. It is mutable so the const accessors can lock it.
  mutable std::mutex mutex;
  std::vector<UpgradeRequest> requests;
  std::vector<std::string> messages;
  std::vector<std::string> pongs;
  // `accepted` counts every TCP accept, including connections whose upgrade is never answered;
  // `open` counts sessions whose coroutine has not yet ended.
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::vector<support::JoinHandle<void>> sessions;
  support::JoinHandle<void> accept_task;
};

namespace {

// Counts a session as open for the life of its frame, so every exit path (a read error, a refused
// handshake, an abort) lowers the count again.
struct OpenGuard {
  explicit OpenGuard(std::shared_ptr<WsTestServer::State> s) : state(std::move(s)) {
    std::lock_guard lock(state->mutex);
    ++state->open;
  }
  ~OpenGuard() {
    std::lock_guard lock(state->mutex);
    --state->open;
  }
  std::shared_ptr<WsTestServer::State> state;
};

support::Task<void> answer(websocket::stream<beast::tcp_stream>& ws, const std::string& text) {
  // substr(5) drops the "ping:" prefix, so "ping:abc" pings with payload "abc". The bridge's pong
  // then arrives through the control callback.
  if (text.starts_with("ping:")) {
    co_await ws.async_ping(websocket::ping_data(text.substr(5)), use_tuple);
  } else if (text == "binary" || text == "pong") {
    if (text == "binary") {
      // The binary frame is followed by a switch back to text, so the "after ..." message that
      // comes next is sent as text.
      ws.binary(true);
      co_await ws.async_write(asio::buffer(std::string("\x01\x02", 2)), use_tuple);
    } else {
      // A pong carrying the payload "unasked", with no ping before it.
      co_await ws.async_pong(websocket::ping_data("unasked"), use_tuple);
    }
    ws.text(true);
    const std::string after = "after " + text;
    co_await ws.async_write(asio::buffer(after), use_tuple);
  } else if (text == "close") {
    // After the close, the session's next async_read fails and the session ends.
    co_await ws.async_close(websocket::close_code::normal, use_tuple);
  } else {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), use_tuple);
  }
}

support::Task<void> session(std::shared_ptr<WsTestServer::State> state, tcp::socket socket) {
  OpenGuard open(state);
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  beast::flat_buffer buffer;
  // Silent mode reads raw TCP bytes one at a time and throws them away, so the upgrade is never
  // answered. It stops at the first error: the peer closing, or an abort.
  if (!state->options.answer_handshake) {
    // Hold the connection without a word until the peer or the test ends it.
    char byte = 0;
    for (;;) {
      auto [error, n] = co_await beast::get_lowest_layer(ws).async_read_some(asio::buffer(&byte, 1), use_tuple);
      if (error) co_return;
    }
  }
  http::request<http::string_body> request;
  // The request is read with the plain HTTP reader so its headers can be recorded before
  // async_accept is given the parsed request.
  if (auto [error, n] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple); error) co_return;
  {
    std::lock_guard lock(state->mutex);
    // Beast returns an empty value for an absent header, so a missing host or secret is recorded
    // as "".
    state->requests.push_back({.target = std::string(request.target()),
                               .host = std::string(request[http::field::host]),
                               .has_origin = request.find(http::field::origin) != request.end(),
                               .bridge_secret = std::string(request[server::bridge_secret_header])});
  }
  if (auto [error] = co_await ws.async_accept(request, use_tuple); error) co_return;
  // Only pong payloads are recorded; ping and close frames pass through the callback unrecorded.
  ws.control_callback([state](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(state->mutex);
    state->pongs.emplace_back(payload);
  });
  for (;;) {
    // The buffer is cleared before each read, so buffers_to_string sees only the current message.
    buffer.clear();
    auto [error, n] = co_await ws.async_read(buffer, use_tuple);
    if (error) co_return;
    const std::string text = beast::buffers_to_string(buffer.data());
    {
      std::lock_guard lock(state->mutex);
      state->messages.push_back(text);
    }
    // The answer is awaited before the next read, so replies go out in the order their messages
    // arrived.
    co_await answer(ws, text);
  }
}

support::Task<void> accept_loop(std::shared_ptr<WsTestServer::State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(use_tuple);
    if (error) co_return;
    auto executor = socket.get_executor();
    auto task = support::spawn(executor, session(state, std::move(socket)), "test session");
    std::lock_guard lock(state->mutex);
    ++state->accepted;
    state->sessions.push_back(std::move(task));
  }
}

}  // namespace

WsTestServer::WsTestServer(asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>(executor, options)) {
  state_->accept_task = support::spawn(executor, accept_loop(state_), "test accept");
}

WsTestServer::~WsTestServer() {
  // The accept task is stopped first, so no new session can be pushed while the list is being
  // taken.
  state_->accept_task.abort();
  (void)state_->accept_task.wait();
  std::vector<support::JoinHandle<void>> sessions;
  {
    std::lock_guard lock(state_->mutex);
    // The handles are swapped out under the lock and waited on outside it. A session that is
    // ending locks the same mutex in ~OpenGuard, so waiting while holding it could never finish.
    sessions.swap(state_->sessions);
  }
  // Every session is aborted before any is waited on, so they wind down together.
  for (auto& session : sessions) session.abort();
  for (auto& session : sessions) (void)session.wait();
}

// The ephemeral port that was picked when the acceptor bound to port 0.
std::uint16_t WsTestServer::port() const { return state_->acceptor.local_endpoint().port(); }

// Returns a copy taken under the lock, so a test thread can poll while sessions keep appending.
std::vector<UpgradeRequest> WsTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> WsTestServer::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::vector<std::string> WsTestServer::pongs() const {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

std::size_t WsTestServer::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t WsTestServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

// Checks the condition before looking at the clock, so it returns true at once if the condition
// already holds, and a zero limit still gets one check. It sleeps 2 ms between checks and returns
// false only after a failed check past the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace corvalin::bluetooth::test
