// links: corvalin_server_testing
// The control server over loopback: a phone's ping to its pong through the agent, against a bare
// Beast WebSocket echo on the same machine; and, with 100 phones connected, how long a command
// frame takes to reach the media backend.
#include <benchmark/benchmark.h>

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

  // A phone logged in with a token stored for it.
  std::unique_ptr<server::testing::TestPhone> logged_in_phone(int n) {
    const std::string token = "token-" + std::to_string(n);
    config::upsert_paired_device(*shared->config.lock(), {.device_id = "phone-" + std::to_string(n), .name = "Phone",
                                                          .token_hash = config::hash_token(token), .paired_at = 1,
                                                          .last_seen = 1, .platform = std::nullopt});
    auto phone = std::move(*server::testing::TestPhone::connect(port()));
    phone->send(nlohmann::json{{"type", "hello"}, {"device_id", "x"}, {"device_name", ""}, {"protocol_version", 1},
                               {"token", token}});
    phone->receive_type("state");
    return phone;
  }

  std::uint16_t port() const { return serving->local_address.port(); }

  std::filesystem::path folder;
  support::Runtime runtime;
  std::shared_ptr<TimingBackend> backend = std::make_shared<TimingBackend>();
  std::optional<support::Receiver<server::AgentEvent>> events;
  std::shared_ptr<server::ServerShared> shared;
  std::optional<server::ServingListener> serving;
};

// A bare Beast WebSocket echo: one thread, one connection at a time.
struct EchoServer {
  EchoServer() : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread = std::jthread([this] {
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
    buffer.consume(buffer.size());
    ws.read(buffer);
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
};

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
  sender.ws.write(asio::buffer(nlohmann::json{{"type", "hello"}, {"device_id", "x"}, {"device_name", ""},
                                               {"protocol_version", 1}, {"token", "token-0"}}.dump()));
  const std::string command = R"({"type":"command","action":"play","session_id":"s"})";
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
}
BENCHMARK(BM_CommandToBackendWithPhonesConnected)->ArgName("phones")->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
