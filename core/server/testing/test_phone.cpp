/*
 * Drives a real WebSocket client against the control server for tests. connect opens the TCP
 * connection and does the handshake synchronously on the caller's thread, then hands the stream to
 * a private io_context that runs on its own thread. Reads queue text frames and pong payloads into
 * State under its mutex, and the blocking receive calls wait on its condition variable. Writes are
 * posted to the io thread and awaited with a timeout. Two raw-socket helpers open a silent
 * connection and wait for the peer to close one.
 */
#include "core/server/testing/test_phone.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace corvalin::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
// How long a send, ping or close waits for its completion before it counts as failed.
constexpr auto write_wait = std::chrono::seconds(5);
}  // namespace

// Shared by TestPhone, the io thread's handlers and posted writes; handlers keep it alive through
// shared_from_this until they run.
struct TestPhone::State : std::enable_shared_from_this<TestPhone::State> {
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> frames;
  std::vector<std::string> pongs;
  bool closed = false;

  std::jthread thread;  // depends on: everything above

  // Reads one frame at a time and re-arms only after a success. The first error marks the
  // connection closed and ends the loop. Binary frames are consumed without being kept.
  void read_next() {
    ws.async_read(buffer, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
      std::lock_guard lock(self->mutex);
      if (error) {
        self->closed = true;
      } else {
        if (self->ws.got_text()) self->frames.push_back(beast::buffers_to_string(self->buffer.data()));
        self->buffer.consume(self->buffer.size());
      }
      self->changed.notify_all();
      if (!error) self->read_next();
    });
  }

  // Runs `start(done)` on the phone's thread and waits for `done` to be called with the outcome.
  template <class Start>
  bool run_write(Start start) {
    // The promise is shared with the completion handler, so a write that finishes after the wait
    // gave up still has somewhere to put its result.
    auto outcome = std::make_shared<std::promise<bool>>();
    auto result = outcome->get_future();
    asio::post(io, [start = std::move(start), outcome]() mutable {
      start([outcome](const boost::system::error_code& error, auto&&...) { outcome->set_value(!error); });
    });
    // Returns false on a timeout as well as on a write error.
    return result.wait_for(write_wait) == std::future_status::ready && result.get();
  }
};

Result<std::unique_ptr<TestPhone>, std::string> TestPhone::connect(const std::string& host, std::uint16_t port,
                                                                   Options options) {
  auto state = std::make_shared<State>();
  boost::system::error_code error;
  auto& socket = state->ws.next_layer();
  // When a descriptor is given, the socket takes it over before connecting. A failed assign skips
  // the connect and is reported the same way as a failed connect.
  if (options.socket_fd >= 0) socket.assign(tcp::v4(), options.socket_fd, error);
  if (!error) socket.connect(tcp::endpoint(asio::ip::make_address(host), port), error);
  if (error) return make_unexpected("connect: " + error.message());

  state->ws.set_option(websocket::stream_base::decorator(
      [origin = options.origin, headers = options.headers](websocket::request_type& request) {
        if (origin) request.set(beast::http::field::origin, *origin);
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
  // Holds State weakly because the callback lives in the stream that State owns; a strong pointer
  // here would keep State from ever being freed. Only pongs are recorded.
  state->ws.control_callback([weak = std::weak_ptr<State>(state)](websocket::frame_type kind, beast::string_view payload) {
    auto self = weak.lock();
    if (!self || kind != websocket::frame_type::pong) return;
    std::lock_guard lock(self->mutex);
    self->pongs.emplace_back(payload);
    self->changed.notify_all();
  });
  websocket::response_type response;
  state->ws.handshake(response, host + ":" + std::to_string(port), options.path, error);
  if (error) {
    // A real HTTP answer other than 101, such as 403, is reported by its status; status 0 means no
    // response was read.
    if (response.result_int() != 0 && response.result_int() != 101)
      return make_unexpected("HTTP " + std::to_string(response.result_int()));
    return make_unexpected("handshake: " + error.message());
  }
  // With reading off no frames are ever queued, so receive only times out.
  if (options.reading) state->read_next();
  // The raw pointer is enough, since TestPhone keeps State alive and its destructor joins this
  // thread.
  state->thread = std::jthread([raw = state.get()] { raw->io.run(); });
  return std::unique_ptr<TestPhone>(new TestPhone(std::move(state)));
}

TestPhone::~TestPhone() {
  // Closing the socket on the io thread makes the pending read fail. With the work guard reset,
  // run() then returns, so the join below finishes.
  asio::post(state_->io, [state = state_] {
    boost::system::error_code ignored;
    state->ws.next_layer().close(ignored);
    state->work.reset();
  });
  state_->thread.join();
  state_->io.stop();
}

bool TestPhone::send(const std::string& text) {
  // The text is copied into a shared string held by the write handler, because the buffer must
  // live until the write completes.
  auto data = std::make_shared<std::string>(text);
  return state_->run_write([state = state_, data](auto done) {
    // The frame type is set on the io thread right before the write, because text and binary sends
    // share one stream.
    state->ws.text(true);
    state->ws.async_write(asio::buffer(*data), [data, done](const boost::system::error_code& error, std::size_t) { done(error); });
  });
}

bool TestPhone::send_binary(const std::string& bytes) {
  auto data = std::make_shared<std::string>(bytes);
  return state_->run_write([state = state_, data](auto done) {
    state->ws.binary(true);
    state->ws.async_write(asio::buffer(*data), [data, done](const boost::system::error_code& error, std::size_t) { done(error); });
  });
}

bool TestPhone::send_ping(const std::string& payload) {
  return state_->run_write([state = state_, payload](auto done) {
    // ping_data copies the payload. The ping completes once it is sent, and the pong shows up
    // later in pongs().
    state->ws.async_ping(websocket::ping_data(payload.c_str()), done);
  });
}

bool TestPhone::send_close() {
  return state_->run_write([state = state_](auto done) { state->ws.async_close(websocket::close_code::normal, done); });
}

std::optional<std::string> TestPhone::receive(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mutex);
  // Frames queued before the close are still handed out. Nothing is returned when the time runs
  // out, or when the connection is closed and the queue is empty.
  state_->changed.wait_for(lock, within, [&] { return !state_->frames.empty() || state_->closed; });
  if (state_->frames.empty()) return std::nullopt;
  std::string frame = std::move(state_->frames.front());
  state_->frames.pop_front();
  return frame;
}

std::optional<nlohmann::json> TestPhone::receive_type(const std::string& type, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  // Each wait gets only the time left: with 1000 ms, a non-matching frame after 300 ms leaves 700
  // ms for the next one. Frames of other types, and frames that are not JSON objects, are dropped.
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    const auto frame = receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!frame) return std::nullopt;
    auto message = nlohmann::json::parse(*frame, nullptr, false);
    if (message.is_object() && message.value("type", "") == type) return message;
  }
  return std::nullopt;
}

std::vector<std::string> TestPhone::receive_until_quiet(std::chrono::milliseconds quiet) {
  std::vector<std::string> frames;
  while (auto frame = receive(quiet)) frames.push_back(std::move(*frame));
  return frames;
}

bool TestPhone::wait_closed(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mutex);
  // True once a read has failed, whether from the peer's close or a network error; with reading
  // off it is never true.
  return state_->changed.wait_for(lock, within, [&] { return state_->closed; });
}

std::vector<std::string> TestPhone::pongs() const {
  std::lock_guard lock(state_->mutex);
  // A copy of every pong payload, in the order received.
  return state_->pongs;
}

// Discards any data the peer sends and returns true on end of stream or a read error; poll
// timeouts just loop until the deadline.
bool peer_closes(int fd, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  char sink[4096];
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    if (got <= 0) return true;
  }
  return false;
}

int connect_silent(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace corvalin::server::testing
