#include "app/serve.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>

#include "app/agent_host.hpp"
#include "app/control_door.hpp"
#include "core/agent/agent.hpp"
#include "core/bluetooth/agent_peripheral.hpp"
#include "core/config/paths.hpp"
#include "core/discovery/agent_advertiser.hpp"
#include "core/media/macos/simulated_mac.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "core/volume/mac_controller.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::app {

namespace {

constexpr std::string_view log_target = "corvalin_desktop_lib::serve";

// The stop signals, blocked in every thread so that only the main thread's sigwait takes them.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The agent's pieces over the simulated Mac: the adapter and osascript stand-ins driven by the
// world, its Core Audio and its Bluetooth radio; the system's DNS-SD responder.
agent::AgentDependencies simulated_mac_dependencies(std::shared_ptr<platform::sim::World> world) {
  agent::AgentDependencies dependencies;
  dependencies.create_media_backend = [world]() -> Result<std::shared_ptr<media::MediaBackend>, media::MediaError> {
    auto paths = media::macos::find_adapter();
    if (!paths) return make_unexpected(media::MediaError(media::MediaError::Platform{paths.error()}));
    auto backend = media::macos::create_simulated_backend(*world, *paths, CORVALIN_OSASCRIPT_STAND_IN);
    if (!backend) return make_unexpected(std::move(backend.error()));
    return std::shared_ptr<media::MediaBackend>(std::move(*backend));
  };
  dependencies.advertiser = std::make_shared<discovery::MdnsAdvertiser>();
  dependencies.create_volume_controller = [world]() -> Result<std::shared_ptr<volume::VolumeController>, media::MediaError> {
    auto controller = volume::MacVolumeController::create(world->audio);
    if (!controller) return make_unexpected(std::move(controller.error()));
    return std::shared_ptr<volume::VolumeController>(std::move(*controller));
  };
  dependencies.bluetooth = bluetooth::make_bluetooth_starter(world->bluetooth);
  return dependencies;
}

// Agent::start in a form block_on can carry (its result must be default-constructible).
support::Task<std::optional<Result<agent::Agent::Started, std::string>>> start_agent(
    std::shared_ptr<platform::sim::World> world) {
  auto starting = agent::Agent::start(config::config_path(), simulated_mac_dependencies(std::move(world)));
  co_return co_await std::move(starting);
}

}  // namespace

int serve(const ServeOptions& options) {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts: they all inherit it

  if (options.control_socket && !control_door_built()) {
    std::fprintf(stderr, "corvalin: control door: this build has none (debug and asan builds have one)\n");
    return 1;
  }
  auto world = platform::sim::load_world(options.world);
  if (!world) {
    std::fprintf(stderr, "corvalin: %s\n", world.error().c_str());
    return 1;
  }
  support::Runtime runtime;
  auto started = *runtime.block_on(start_agent(*world));
  if (!started) {
    std::fprintf(stderr, "corvalin: failed to start Corvalin agent: %s\n", started.error().c_str());
    return 1;
  }
  auto host = std::make_shared<AgentHost>();
  host->agent = std::move(started->agent);
  const std::uint16_t port = host->agent->port();
  support::spawn(runtime.executor(), fan_out_agent_events(host, std::move(started->agent_events)),
                 "agent event fan-out");

  std::shared_ptr<void> door;
  if (options.control_socket) {
    auto opened = open_control_door(runtime.executor(), *options.control_socket, host, *world);
    if (!opened) {
      std::fprintf(stderr, "corvalin: control door: %s\n", opened.error().c_str());
      return 1;
    }
    door = std::move(*opened);
  }
  std::printf("corvalin: serving phones on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  log::info(log_target, "serving phones", {{"port", port}});

  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  log::info(log_target, "stop signal received", {{"signal", received == SIGINT ? "SIGINT" : "SIGTERM"}});
  // The exit step, as the desktop's exit handler runs it: skipped when an operation holds the agent.
  if (auto guard = host->lock.try_lock()) host->agent->shutdown();
  door.reset();  // removes the socket file
  std::fflush(stdout);
  std::fflush(stderr);
  // The agent is never taken apart: its threads and tasks end with the process.
  std::_Exit(0);
}

}  // namespace corvalin::app
