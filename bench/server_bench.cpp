// links: corvalin_server_testing
// The control server over loopback, each figure against its bare Beast baseline in the same run:
// a phone's ping to its pong through the agent against a bare WebSocket echo (blocking, and driven
// by a coroutine over epoll as the agent is), client and servers pinned to two CPUs apart and left
// to the scheduler, the medians of five runs; with 100 phones connected and a "state" push every
// 100 ms, how long a command frame takes to reach the media
// backend (and a ping's round trip meanwhile, against the echo); a "state" broadcast reaching all
// of 1,000 logged-in phones, from the send to the last phone's receipt, against a bare server
// writing the same pre-framed text to 1,000 sockets from one thread; and 1,000 phones logging in
// one after another against 1,000 connections to the echo with one round trip each; and the CPU
// the process spends while 1,000 logged-in phones stay idle, against the same agent with no phone.
// The phones of the broadcast and command figures (and the broadcast's bare baseline) are read by
// four epoll threads, each phone's receipt timed on the monotonic clock and checked: a phone that
// misses a push within 10 s fails the run.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/server/limits.hpp"
#include "core/server/listener.hpp"
#include "core/server/testing/fixed_volume.hpp"
#include "core/server/testing/test_phone.hpp"
#include "support/runtime.hpp"

namespace {

using namespace corvalin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A media backend that notes when each command reached it.
class TimingBackend final : public media::MediaBackend {
 public:
  std::vector<media::MediaSession> list_sessions() override { return {}; }
  std::optional<std::string> current_session_id() override { return "s"; }
  Result<void, media::MediaError> send_command(std::string_view, const media::MediaCommand&) override { return {}; }
  std::optional<media::Artwork> artwork_for(std::string_view) override { return std::nullopt; }
  std::optional<support::Receiver<media::MediaEvent>> take_events() override { return std::nullopt; }
  std::vector<media::RunningApp> running_apps() override { return {}; }
  Result<void, media::MediaError> send_transition_command(std::string_view, const media::MediaCommand&) override { return {}; }
  Result<media::MediaSource, media::MediaError> send_command_with_source(std::string_view, const media::MediaCommand&,
                                                                         bool) override {
    arrived.store(Clock::now().time_since_epoch().count());
    return media::MediaSource{.player = "unknown", .player_host = "native"};
  }
  bool is_session_reachable(std::string_view) override { return true; }
  Result<media::MediaSession, media::MediaError> prepare_session(std::string_view, std::optional<std::string_view>) override {
    return make_unexpected(media::MediaError(media::MediaError::Unsupported{}));
  }

  std::atomic<Clock::rep> arrived{0};
};

// The agent's server on loopback with a fresh settings folder.
struct Agent {
  Agent() {
    folder = std::filesystem::temp_directory_path() / ("corvalin-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto [sender, receiver] = support::unbounded<server::AgentEvent>();
    events.emplace(std::move(receiver));
    shared = server::ServerShared::create({.config_path = folder / "config.json",
                                           .config = config::Config{},
                                           .catalog = backend,
                                           .volume = std::make_shared<server::testing::SteadyVolume>(),
                                           .agent_events = std::move(sender)});
    auto bound = runtime.block_on(server::bind_and_serve(shared, 0));
    serving.emplace(std::move(*bound));
  }
  ~Agent() {
    serving.reset();
    runtime.stop();
    std::filesystem::remove_all(folder);
  }

  // Stores a paired phone whose token is "token-<n>".
  void pair(int n) {
    const std::string token = "token-" + std::to_string(n);
    config::upsert_paired_device(*shared->config.lock(), {.device_id = "phone-" + std::to_string(n), .name = "Phone",
                                                          .token_hash = config::hash_token(token), .paired_at = 1,
                                                          .last_seen = 1, .platform = std::nullopt});
  }

  // A phone logged in with a token stored for it.
  std::unique_ptr<server::testing::TestPhone> logged_in_phone(int n) {
    pair(n);
    auto phone = std::move(*server::testing::TestPhone::connect(port()));
    phone->send(hello(n));
    phone->receive_type("state");
    return phone;
  }

  static std::string hello(int n) {
    return nlohmann::json{{"type", "hello"}, {"device_id", "x"}, {"device_name", ""}, {"protocol_version", 1},
                          {"token", "token-" + std::to_string(n)}}.dump();
  }

  std::uint16_t port() const { return serving->local_address.port(); }

  std::filesystem::path folder;
  support::Runtime runtime;
  std::shared_ptr<TimingBackend> backend = std::make_shared<TimingBackend>();
  std::optional<support::Receiver<server::AgentEvent>> events;
  std::shared_ptr<server::ServerShared> shared;
  std::optional<server::ServingListener> serving;
};

// A bare Beast WebSocket echo: one thread, one connection at a time, `connections` in all.
struct EchoServer {
  explicit EchoServer(std::size_t connections = 1) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread = std::jthread([this, connections] {
      for (std::size_t i = 0; i < connections; ++i) {
        boost::system::error_code error;
        tcp::socket socket(io);
        acceptor.accept(socket, error);
        if (error) return;
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept(error);
        beast::flat_buffer buffer;
        while (!error) {
          ws.read(buffer, error);
          if (error) break;
          ws.text(ws.got_text());
          ws.write(buffer.data(), error);
          buffer.consume(buffer.size());
        }
      }
    });
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::jthread thread;
};

// A bare Beast WebSocket echo driven as the agent is: one connection, read and answered by a
// coroutine on an io_context run by one thread, woken through epoll.
struct AsyncEchoServer {
  AsyncEchoServer() : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
    thread = std::jthread([this] { io.run(); });
  }
  ~AsyncEchoServer() { io.stop(); }

  asio::awaitable<void> serve() {
    auto [accept_error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [handshake_error] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    beast::flat_buffer buffer;
    for (boost::system::error_code error = handshake_error; !error;) {
      std::tie(error, std::ignore) = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) break;
      ws.text(ws.got_text());
      std::tie(error, std::ignore) = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
      buffer.consume(buffer.size());
    }
  }

  asio::io_context io{1};
  tcp::acceptor acceptor;
  std::jthread thread;  // depends on: io
};

// A synchronous client: one text frame out, the next text frame in.
struct Client {
  explicit Client(std::uint16_t port) : ws(io) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.handshake("127.0.0.1", "/");
  }
  void round_trip(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
    read();
  }
  void read() {
    buffer.consume(buffer.size());
    ws.read(buffer);
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
};

// A "state" message (ten sessions) on the server broadcast every 100 ms while it lives.
class Pushes {
 public:
  explicit Pushes(server::ServerShared& shared)
      : thread_([&shared](std::stop_token stop) {
          const server::ServerMessage message = ten_sessions();
          while (!stop.stop_requested()) {
            shared.server_broadcast.send(message);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}

  static server::ServerMessage ten_sessions() {
    server::ServerMessage::State state;
    for (int i = 0; i < 10; ++i) {
      media::MediaSession session;
      session.id = "com.example.player." + std::to_string(i);
      session.app_name = "Player " + std::to_string(i);
      session.title = "A title of middling length";
      session.available = true;
      state.sessions.push_back(std::move(session));
    }
    return state;
  }

 private:
  std::jthread thread_;
};

// The WebSocket frame a server sends for `text`: one unmasked text frame.
std::string server_frame(const std::string& text) {
  std::string frame(1, static_cast<char>(0x81));  // FIN, text
  const std::size_t size = text.size();
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size < 65536) {
    frame += static_cast<char>(126);
    for (const int shift : {8, 0}) frame += static_cast<char>((size >> shift) & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  return frame + text;
}

// Many phones read by a few epoll threads rather than a thread each, so that the client is not
// what the figures measure. A phone upgrades (and logs in) through a blocking Beast client on the
// calling thread; from then on its socket is read raw by one reader thread, which splits the bytes
// into frames and counts the pushes: text messages equal to `push`. Each phone notes on the
// monotonic clock when it receives the push a round waits for.
class PhoneCrowd {
 public:
  static constexpr std::size_t readers = 4;
  static constexpr std::chrono::seconds deadline{10};

  explicit PhoneCrowd(std::string push) : push_(std::move(push)) {
    for (std::size_t i = 0; i < readers; ++i) {
      epolls_.push_back(::epoll_create1(EPOLL_CLOEXEC));
      epoll_event event{.events = EPOLLIN, .data = {.ptr = nullptr}};
      ::epoll_ctl(epolls_.back(), EPOLL_CTL_ADD, stop_, &event);
      threads_.emplace_back([this, epoll = epolls_.back()] { read_loop(epoll); });
    }
  }
  ~PhoneCrowd() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    threads_.clear();
    for (const int epoll : epolls_) ::close(epoll);
    ::close(stop_);
  }
  PhoneCrowd(const PhoneCrowd&) = delete;
  PhoneCrowd& operator=(const PhoneCrowd&) = delete;

  // A phone on `port`. With `hello`, the phone sends it and has logged in once its first "state"
  // arrived; without, it counts pushes at once. An error text when it could not within the deadline.
  std::optional<std::string> add(std::uint16_t port, const std::optional<std::string>& hello) {
    auto phone = std::make_unique<Phone>(io_);
    boost::system::error_code error;
    phone->ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    if (!error) phone->ws.handshake("127.0.0.1", "/", error);
    if (error) return "phone " + std::to_string(phones_.size()) + ": " + error.message();
    phone->logged_in = !hello;
    phone->fd = phone->ws.next_layer().native_handle();
    epoll_event event{.events = EPOLLIN, .data = {.ptr = phone.get()}};
    ::epoll_ctl(epolls_[phones_.size() % readers], EPOLL_CTL_ADD, phone->fd, &event);
    phones_.push_back(std::move(phone));
    if (!hello) {
      logged_in_.fetch_add(1);
      return std::nullopt;
    }
    phones_.back()->ws.text(true);
    phones_.back()->ws.write(asio::buffer(*hello), error);
    const bool in = !error && wait([&] { return logged_in_.load() == phones_.size() || closed_.load() > 0; });
    if (in && closed_.load() == 0) return std::nullopt;
    return "phone " + std::to_string(phones_.size() - 1) + " did not log in";
  }

  // Every phone is to receive one push more from now on.
  void expect_push() {
    reached_.store(0);
    goal_.fetch_add(1);
  }

  // The moment the last phone received the push expected; nothing when a phone did not within
  // the deadline or a connection ended.
  std::optional<Clock::time_point> last_receipt() {
    if (!wait([&] { return reached_.load() == phones_.size() || closed_.load() > 0; }) || closed_.load() > 0)
      return std::nullopt;
    Clock::time_point last{};
    for (const auto& phone : phones_) last = std::max(last, phone->reached_at);
    return last;
  }

  // True once every phone received at least one push (within the deadline).
  bool every_phone_pushed() {
    return wait([&] {
      return std::all_of(phones_.begin(), phones_.end(), [](const auto& phone) { return phone->pushes.load() > 0; });
    });
  }

  // What a failed wait leaves: how many phones lack the push expected, and how many connections
  // ended.
  std::string shortfall() const {
    const std::uint64_t wanted = std::max<std::uint64_t>(goal_.load(), 1);
    const auto missing = std::count_if(phones_.begin(), phones_.end(),
                                       [&](const auto& phone) { return phone->pushes.load() < wanted; });
    return std::to_string(missing) + " of " + std::to_string(phones_.size()) + " phones without the push within " +
           std::to_string(deadline.count()) + " s, " + std::to_string(closed_.load()) + " connections ended";
  }

 private:
  struct Phone {
    explicit Phone(asio::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    int fd = -1;
    // By its reader thread alone.
    bool logged_in = false;
    std::string pending;  // bytes short of a whole frame
    std::string message;  // the fragments of a text message so far
    // Read by the waiting thread too (`reached_at` once `reached_` counts it).
    std::atomic<std::uint64_t> pushes{0};
    Clock::time_point reached_at;
  };

  // Until `done` holds, or false once the deadline passed.
  template <typename Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + deadline, done);
  }

  void notify() {
    { const std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  void read_loop(int epoll) {
    std::array<epoll_event, 64> events{};
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
      const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < ready; ++i) {
        auto* phone = static_cast<Phone*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (phone == nullptr) return;  // stopped
        ssize_t got = 0;
        while ((got = ::recv(phone->fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0)
          phone->pending.append(buffer.data(), static_cast<std::size_t>(got));
        const bool ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (!take_frames(*phone) || ended) {
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, phone->fd, nullptr);
          closed_.fetch_add(1);
          notify();
        }
      }
    }
  }

  // Takes the whole frames at the front of the phone's bytes; false when the connection ended
  // (a close frame) or the bytes are not what a server sends.
  bool take_frames(Phone& phone) {
    std::size_t at = 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(phone.pending[at + i]); };
    for (;;) {
      const std::size_t left = phone.pending.size() - at;
      if (left < 2) break;
      if (byte(1) & 0x80) return false;  // a server never masks
      std::uint64_t length = byte(1) & 0x7f;
      std::size_t header = 2;
      if (length >= 126) {
        header = length == 126 ? 4 : 10;
        if (left < header) break;
        length = 0;
        for (std::size_t i = 2; i < header; ++i) length = (length << 8) | byte(i);
      }
      if (length > server::message_size_limit) return false;
      if (left < header + length) break;
      const bool fin = (byte(0) & 0x80) != 0;
      const int opcode = byte(0) & 0x0f;
      const std::string_view payload(phone.pending.data() + at + header, static_cast<std::size_t>(length));
      at += header + static_cast<std::size_t>(length);
      if (opcode == 0x8) return false;                        // close
      if (opcode != 0x1 && opcode != 0x0) continue;           // ping, pong, binary
      phone.message.append(payload);
      if (!fin) continue;
      on_message(phone);
      phone.message.clear();
    }
    phone.pending.erase(0, at);
    return true;
  }

  void on_message(Phone& phone) {
    if (!phone.logged_in) {
      // "hello_ok" first; logged in with the "state" after it.
      const auto json = nlohmann::json::parse(phone.message, nullptr, false);
      if (!json.is_object() || json.value("type", "") != "state") return;
      phone.logged_in = true;
      logged_in_.fetch_add(1);
      notify();
      return;
    }
    if (phone.message != push_) return;
    const std::uint64_t pushes = phone.pushes.fetch_add(1) + 1;
    if (pushes == goal_.load()) {
      phone.reached_at = Clock::now();
      reached_.fetch_add(1);
      notify();
    } else if (pushes == 1) {
      notify();
    }
  }

  const std::string push_;
  asio::io_context io_;  // for the blocking upgrades and log-ins only
  const int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::vector<int> epolls_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::atomic<std::uint64_t> goal_{0};
  std::atomic<std::size_t> logged_in_{0};
  std::atomic<std::size_t> reached_{0};
  std::atomic<std::size_t> closed_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::jthread> threads_;  // depends on: everything above
};

// A bare server that accepts `count` WebSocket connections, then writes the same pre-framed bytes
// to every one of them in turn from one thread.
struct BareFanOut {
  explicit BareFanOut(std::size_t count) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accepting = std::jthread([this, count] {
      for (std::size_t i = 0; i < count; ++i) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        socket.set_option(tcp::no_delay(true));  // as the agent's sockets
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
        ws->accept();
        sockets.push_back(std::move(ws));
      }
    });
  }
  void send_all(const std::string& frame) {
    for (auto& ws : sockets) asio::write(ws->next_layer(), asio::buffer(frame));
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  std::jthread accepting;
};

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void BM_StateToEveryPhoneAgainstBareFanOut(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const server::ServerMessage message = Pushes::ten_sessions();
  const std::string text = server::write_server_message(message);
  const std::string frame = server_frame(text);
  Agent agent;
  PhoneCrowd phones(text);
  for (std::size_t i = 0; i < count; ++i) {
    agent.pair(static_cast<int>(i));
    if (const auto error = phones.add(agent.port(), Agent::hello(static_cast<int>(i)))) return state.SkipWithError(error->c_str());
  }
  BareFanOut bare(count);
  PhoneCrowd bare_phones(text);
  for (std::size_t i = 0; i < count; ++i)
    if (const auto error = bare_phones.add(bare.acceptor.local_endpoint().port(), std::nullopt))
      return state.SkipWithError(error->c_str());
  bare.accepting.join();
  std::vector<double> agent_ms;
  std::vector<double> bare_ms;
  const auto ms = [](Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); };
  for (auto _ : state) {
    phones.expect_push();
    // As the agent's broadcaster does: from a task on the runtime.
    std::promise<Clock::time_point> sent;
    asio::post(agent.runtime.executor(), [&] {
      sent.set_value(Clock::now());
      agent.shared->server_broadcast.send(message);
    });
    const auto agent_sent = sent.get_future().get();
    const auto agent_last = phones.last_receipt();
    if (!agent_last) {
      state.SkipWithError(("agent: " + phones.shortfall()).c_str());
      break;
    }
    agent_ms.push_back(ms(*agent_last - agent_sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the connections' tasks settle

    bare_phones.expect_push();
    const auto bare_sent = Clock::now();
    bare.send_all(frame);
    const auto bare_last = bare_phones.last_receipt();
    if (!bare_last) {
      state.SkipWithError(("bare: " + bare_phones.shortfall()).c_str());
      break;
    }
    bare_ms.push_back(ms(*bare_last - bare_sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (agent_ms.empty() || bare_ms.empty()) return;
  state.counters["agent_ms"] = percentile(agent_ms, 0.5);
  state.counters["agent_p99_ms"] = percentile(agent_ms, 0.99);
  state.counters["bare_ms"] = percentile(bare_ms, 0.5);
  state.counters["bare_p99_ms"] = percentile(bare_ms, 0.99);
  state.counters["ratio"] = percentile(agent_ms, 0.5) / percentile(bare_ms, 0.5);
}
BENCHMARK(BM_StateToEveryPhoneAgainstBareFanOut)->ArgName("phones")->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_LoginsInARowAgainstEchoConnections(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Agent agent;
    for (int i = 0; i < count; ++i) agent.pair(i);
    // The phones stay connected: each login adds one to those the agent serves.
    std::vector<std::unique_ptr<Client>> phones;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      phones.push_back(std::make_unique<Client>(agent.port()));
      phones.back()->round_trip(Agent::hello(i));  // "hello_ok"
      phones.back()->read();                       // "state"
    }
    const double agent_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    phones.clear();
    EchoServer echo(static_cast<std::size_t>(count));
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
      Client client(echo.acceptor.local_endpoint().port());
      client.round_trip(Agent::hello(i));
    }
    const double echo_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.counters["agent_ms"] = agent_ms;
    state.counters["echo_ms"] = echo_ms;
    state.counters["ratio"] = agent_ms / echo_ms;
  }
}
// The CPU time this process used so far (every thread: the agent's and the idle phones').
std::chrono::duration<double> process_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return std::chrono::duration<double>(seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

// The process's CPU over `window` as a share of one core, in per cent.
double cpu_share_over(std::chrono::seconds window) {
  const auto cpu_before = process_cpu();
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const std::chrono::duration<double> wall = Clock::now() - start;
  return 100.0 * (process_cpu() - cpu_before) / wall;
}

void BM_IdlePhonesAgainstNoPhone(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::chrono::seconds window(10);
  for (auto _ : state) {
    double none_pct = 0;
    {
      Agent agent;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      none_pct = cpu_share_over(window);
    }
    Agent agent;
    std::vector<std::unique_ptr<server::testing::TestPhone>> phones;
    for (int i = 0; i < count; ++i) phones.push_back(agent.logged_in_phone(i));
    // The logins' later settings write is done.
    std::this_thread::sleep_for(agent.shared->settings.login_save_delay + std::chrono::seconds(1));
    const double idle_pct = cpu_share_over(window);
    state.counters["idle_pct"] = idle_pct;
    state.counters["none_pct"] = none_pct;
    state.counters["ratio"] = idle_pct / std::max(none_pct, 0.01);
  }
}
BENCHMARK(BM_IdlePhonesAgainstNoPhone)->ArgName("phones")->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LoginsInARowAgainstEchoConnections)->ArgName("phones")->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The ids of this process's threads now.
std::vector<pid_t> threads_of_this_process() {
  std::vector<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    threads.push_back(std::stoi(entry.path().filename()));
  return threads;
}

// While it lives, the calling thread (the client) runs on one CPU and every other thread of the
// process (the agent's workers, the echo servers) on another, as when client and server are pinned
// apart (one CPU for both when only one is allowed); at the end each thread gets its own CPUs
// back, and a thread started meanwhile those the process was allowed. Left to the scheduler
// instead, a blocking echo's thread is woken onto its client's CPU, while a thread woken through
// epoll (the agent, the async echo) is woken where it slept, often an idle CPU that has to be
// roused first.
class PinnedApart {
 public:
  PinnedApart() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    if (cpus.empty()) return;
    allowed_ = allowed;
    const int client_cpu = cpus.front();
    const int server_cpu = cpus.back();
    const pid_t self = ::gettid();
    for (const pid_t thread : threads_of_this_process()) {
      cpu_set_t before;
      if (::sched_getaffinity(thread, sizeof before, &before) != 0) continue;
      cpu_set_t pinned;
      CPU_ZERO(&pinned);
      CPU_SET(thread == self ? client_cpu : server_cpu, &pinned);
      if (::sched_setaffinity(thread, sizeof pinned, &pinned) == 0) saved_.emplace_back(thread, before);
    }
  }
  ~PinnedApart() {
    if (!allowed_) return;
    for (const pid_t thread : threads_of_this_process()) {
      const auto saved = std::find_if(saved_.begin(), saved_.end(), [thread](const auto& s) { return s.first == thread; });
      const cpu_set_t& before = saved == saved_.end() ? *allowed_ : saved->second;
      ::sched_setaffinity(thread, sizeof before, &before);
    }
  }
  PinnedApart(const PinnedApart&) = delete;
  PinnedApart& operator=(const PinnedApart&) = delete;

 private:
  std::optional<cpu_set_t> allowed_;  // the calling thread's CPUs before, once pinned
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

// Medians of single round trips, each server taking its turn on every iteration. With the
// argument 1, client and servers are pinned apart (PinnedApart).
void BM_PingPongAgainstBareEcho(benchmark::State& state) {
  Agent agent;
  EchoServer echo;
  AsyncEchoServer async_echo;
  Client to_agent(agent.port());
  Client to_echo(echo.acceptor.local_endpoint().port());
  Client to_async_echo(async_echo.acceptor.local_endpoint().port());
  agent.pair(0);  // a logged-in phone's pings
  to_agent.round_trip(Agent::hello(0));  // "hello_ok"
  to_agent.read();                       // "state"
  std::optional<PinnedApart> pinned;
  if (state.range(0) != 0) pinned.emplace();
  const std::string ping = R"({"type":"ping"})";
  std::vector<double> agent_us;
  std::vector<double> echo_us;
  std::vector<double> async_echo_us;
  const auto timed = [&ping](Client& client, std::vector<double>& samples) {
    const auto start = Clock::now();
    client.round_trip(ping);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  for (auto _ : state) {
    timed(to_agent, agent_us);
    timed(to_echo, echo_us);
    timed(to_async_echo, async_echo_us);
  }
  pinned.reset();
  if (agent_us.empty()) return;
  const double agent_p50 = percentile(agent_us, 0.5);
  state.counters["agent_us"] = agent_p50;
  state.counters["echo_us"] = percentile(echo_us, 0.5);
  state.counters["ratio"] = agent_p50 / percentile(echo_us, 0.5);
  // The same against an echo woken through epoll as the agent is (the blocking echo above is
  // woken straight out of its read).
  state.counters["async_echo_us"] = percentile(async_echo_us, 0.5);
  state.counters["async_ratio"] = agent_p50 / percentile(async_echo_us, 0.5);
}
BENCHMARK(BM_PingPongAgainstBareEcho)
    ->ArgName("pinned")
    ->Arg(1)
    ->Arg(0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_CommandToBackendWithPhonesConnected(benchmark::State& state) {
  Agent agent;
  PhoneCrowd phones(server::write_server_message(Pushes::ten_sessions()));  // they read every push
  for (int i = 0; i < state.range(0); ++i) {
    agent.pair(i);
    if (const auto error = phones.add(agent.port(), Agent::hello(i))) return state.SkipWithError(error->c_str());
  }
  Client sender(agent.port());
  sender.ws.write(asio::buffer(Agent::hello(0)));
  const std::string command = R"({"type":"command","action":"play","session_id":"s"})";
  const Pushes pushes(*agent.shared);
  std::vector<double> latencies_us;
  for (auto _ : state) {
    agent.backend->arrived.store(0);
    const auto sent = Clock::now();
    sender.ws.write(asio::buffer(command));
    Clock::rep arrived = 0;
    while ((arrived = agent.backend->arrived.load()) == 0 && Clock::now() - sent < PhoneCrowd::deadline)
      std::this_thread::yield();
    if (arrived == 0) {
      state.SkipWithError("the command did not reach the media backend within the deadline");
      break;
    }
    const auto latency = Clock::time_point(Clock::duration(arrived)) - sent;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(latency).count());
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
  if (latencies_us.empty()) return;
  state.counters["p50_us"] = percentile(latencies_us, 0.5);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);

  // A plain ping's round trip while the pushes run, against the bare echo.
  EchoServer echo;
  Client pinger(agent.port());
  Client to_echo(echo.acceptor.local_endpoint().port());
  std::vector<double> agent_us;
  std::vector<double> echo_us;
  for (int i = 0; i < 2000; ++i) {
    auto start = Clock::now();
    pinger.round_trip(R"({"type":"ping"})");
    agent_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    to_echo.round_trip(R"({"type":"ping"})");
    echo_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double ping_p99 = percentile(agent_us, 0.99);
  const double echo_p99 = percentile(echo_us, 0.99);
  state.counters["ping_p99_us"] = ping_p99;
  state.counters["echo_p99_us"] = echo_p99;
  state.counters["ping_p99_ratio"] = ping_p99 / echo_p99;
  if (!phones.every_phone_pushed()) state.SkipWithError(("pushes: " + phones.shortfall()).c_str());
}
BENCHMARK(BM_CommandToBackendWithPhonesConnected)->ArgName("phones")->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
