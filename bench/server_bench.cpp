// links: corvalin_server_testing
// The control server over loopback, each figure against its bare Beast baseline in the same run:
// a phone's ping to its pong through the agent against a bare WebSocket echo; with 100 phones
// connected and a "state" push every 100 ms, how long a command frame takes to reach the media
// backend (and a ping's round trip meanwhile, against the echo); a "state" broadcast reaching all
// of 1,000 logged-in phones against a bare server writing the same text to 1,000 sockets; and
// 1,000 phones logging in one after another against 1,000 connections to the echo with one round
// trip each; and the CPU the process spends while 1,000 logged-in phones stay idle, against the
// same agent with no phone.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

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

// A bare Beast server that accepts `count` WebSocket connections, then writes each text it is
// given to every one of them in turn from one thread.
struct BareFanOut {
  explicit BareFanOut(std::size_t count) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accepting = std::jthread([this, count] {
      for (std::size_t i = 0; i < count; ++i) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
        ws->accept();
        ws->text(true);
        sockets.push_back(std::move(ws));
      }
    });
  }
  void send_all(const std::string& text) {
    for (auto& ws : sockets) ws->write(asio::buffer(text));
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  std::jthread accepting;
};

// Until every phone holds its next text frame.
void read_one_each(std::vector<std::unique_ptr<server::testing::TestPhone>>& phones) {
  for (auto& phone : phones) (void)phone->receive();
}

void BM_StateToEveryPhoneAgainstBareFanOut(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Agent agent;
  std::vector<std::unique_ptr<server::testing::TestPhone>> phones;
  for (std::size_t i = 0; i < count; ++i) phones.push_back(agent.logged_in_phone(static_cast<int>(i)));
  BareFanOut bare(count);
  std::vector<std::unique_ptr<server::testing::TestPhone>> bare_phones;
  for (std::size_t i = 0; i < count; ++i)
    bare_phones.push_back(std::move(*server::testing::TestPhone::connect(bare.acceptor.local_endpoint().port())));
  bare.accepting.join();
  const server::ServerMessage message = Pushes::ten_sessions();
  const std::string text = server::write_server_message(message);
  std::vector<double> agent_ms;
  std::vector<double> bare_ms;
  for (auto _ : state) {
    auto start = Clock::now();
    // As the agent's broadcaster does: from a task on the runtime.
    asio::post(agent.runtime.executor(), [&] { agent.shared->server_broadcast.send(message); });
    read_one_each(phones);
    agent_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    bare.send_all(text);
    read_one_each(bare_phones);
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(agent_ms.begin(), agent_ms.end());
  std::sort(bare_ms.begin(), bare_ms.end());
  state.counters["agent_ms"] = agent_ms[agent_ms.size() / 2];
  state.counters["bare_ms"] = bare_ms[bare_ms.size() / 2];
  state.counters["ratio"] = agent_ms[agent_ms.size() / 2] / bare_ms[bare_ms.size() / 2];
}
BENCHMARK(BM_StateToEveryPhoneAgainstBareFanOut)->ArgName("phones")->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);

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

void BM_PingPongAgainstBareEcho(benchmark::State& state) {
  Agent agent;
  EchoServer echo;
  Client to_agent(agent.port());
  Client to_echo(echo.acceptor.local_endpoint().port());
  const std::string ping = R"({"type":"ping"})";
  Clock::duration through_agent{};
  Clock::duration through_echo{};
  for (auto _ : state) {
    auto start = Clock::now();
    to_agent.round_trip(ping);
    through_agent += Clock::now() - start;
    start = Clock::now();
    to_echo.round_trip(ping);
    through_echo += Clock::now() - start;
  }
  const auto n = static_cast<double>(state.iterations());
  const double agent_us = std::chrono::duration<double, std::micro>(through_agent).count() / n;
  const double echo_us = std::chrono::duration<double, std::micro>(through_echo).count() / n;
  state.counters["agent_us"] = agent_us;
  state.counters["echo_us"] = echo_us;
  state.counters["ratio"] = agent_us / echo_us;
}
BENCHMARK(BM_PingPongAgainstBareEcho)->Unit(benchmark::kMicrosecond);

void BM_CommandToBackendWithPhonesConnected(benchmark::State& state) {
  Agent agent;
  std::vector<std::unique_ptr<server::testing::TestPhone>> phones;
  for (int i = 0; i < state.range(0); ++i) phones.push_back(agent.logged_in_phone(i));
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
    while ((arrived = agent.backend->arrived.load()) == 0) std::this_thread::yield();
    const auto latency = Clock::time_point(Clock::duration(arrived)) - sent;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(latency).count());
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];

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
  std::sort(agent_us.begin(), agent_us.end());
  std::sort(echo_us.begin(), echo_us.end());
  state.counters["ping_p99_us"] = agent_us[agent_us.size() * 99 / 100];
  state.counters["echo_p99_us"] = echo_us[echo_us.size() * 99 / 100];
  state.counters["ping_p99_ratio"] = agent_us[agent_us.size() * 99 / 100] / echo_us[echo_us.size() * 99 / 100];
}
BENCHMARK(BM_CommandToBackendWithPhonesConnected)->ArgName("phones")->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
