// Hosts the control server over the simulated Mac so the phone client can be tried by hand (and
// driven by tests) before the agent exists. Standard input stands in for the settings window:
//
//   pending          the pairing request shown to the user
//   allow | deny     the user's decision on it
//   quit             (or end of input) stop
//
// Agent events are printed as they come. Nothing is approved unless a person types "allow".

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <variant>

#include "core/server/testing/simulated_server.hpp"
#include "support/log.hpp"

namespace {

using namespace corvalin;

std::string describe(const server::AgentEvent& event) {
  if (const auto* asked = std::get_if<server::AgentEvent::PairRequested>(&event.value))
    return "pair requested by " + asked->device_name + " at " + asked->peer_ip + " (type allow or deny)";
  if (const auto* paired = std::get_if<server::AgentEvent::PairCompleted>(&event.value)) return "paired " + paired->device_name;
  if (const auto* connected = std::get_if<server::AgentEvent::ClientConnected>(&event.value))
    return "connected " + connected->device_name;
  if (const auto* gone = std::get_if<server::AgentEvent::ClientDisconnected>(&event.value))
    return "disconnected " + gone->device_name;
  return "event";
}

void decide(server::ServerShared& shared, bool allow) {
  const auto head = shared.pending_pairing();
  if (!head) {
    std::printf("no pairing request is waiting\n");
    return;
  }
  const auto decided = shared.decide_pairing(head->request_id, allow);
  std::printf("%s\n", decided ? (allow ? "allowed" : "denied") : decided.error().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  support::ignore_sigpipe();
  log::set_log_thread_name("main");
  log::add_sink(std::make_shared<log::StderrSink>());
  server::testing::SimulatedServerSetup setup{
      .world = std::string(CORVALIN_SOURCE_DIR) + "/tools/worlds/default.json",
      .config_path = std::filesystem::temp_directory_path() / "corvalin-serve-for-tests" / "config.json",
      .osascript = CORVALIN_OSASCRIPT_STAND_IN,
      .port = 0,
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") setup.port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    else if (option == "--world") setup.world = argv[i + 1];
    else if (option == "--config") setup.config_path = argv[i + 1];
  }
  std::filesystem::create_directories(setup.config_path.parent_path());
  auto started = server::testing::SimulatedServer::start(setup);
  if (!started) {
    std::fprintf(stderr, "serve_for_tests: %s\n", started.error().c_str());
    return 1;
  }
  auto& running = **started;
  std::printf("listening on port %u (config %s)\n", running.port(), setup.config_path.c_str());
  std::fflush(stdout);

  std::jthread events([&running](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto event = running.agent_events().recv_blocking_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      if (!event) continue;
      std::printf("%s\n", describe(*event).c_str());
      std::fflush(stdout);
    }
  });
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line == "allow" || line == "deny") decide(running.shared(), line == "allow");
    if (line == "pending") {
      const auto head = running.shared().pending_pairing();
      std::printf("%s\n", head ? (head->device_name + " at " + head->peer_ip + ", " + std::to_string(head->waiting_count) +
                                  " waiting behind").c_str()
                               : "none");
    }
    std::fflush(stdout);
  }
  return 0;
}
