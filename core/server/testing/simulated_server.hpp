#pragma once

// The control server over the simulated Mac, for people trying the phone client by hand and for
// process-level tests, until the agent hosts it: the macOS media backend over a world file inside
// the player catalog, the volume controller, ServerShared with config.json at a given path, the
// listener and the state broadcaster.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/media/catalog.hpp"
#include "core/server/agent_event.hpp"
#include "core/server/listener.hpp"
#include "core/server/shared_state.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "core/volume/mac_controller.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::server::testing {

struct SimulatedServerSetup {
  std::filesystem::path world;        // a world file (tools/worlds/default.json)
  std::filesystem::path config_path;  // config.json; created when missing
  std::string osascript;              // the osascript stand-in
  std::uint16_t port = 0;             // 0: any free port
};

class SimulatedServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<SimulatedServer>, std::string> start(const SimulatedServerSetup& setup);
  ~SimulatedServer();

  std::uint16_t port() const { return serving_.local_address.port(); }
  ServerShared& shared() { return *shared_; }
  volume::VolumeController& volume() { return *volume_; }
  support::Receiver<AgentEvent>& agent_events() { return agent_events_; }

 private:
  SimulatedServer(std::shared_ptr<platform::sim::World> world, support::Receiver<AgentEvent> events)
      : world_(std::move(world)), agent_events_(std::move(events)) {}

  std::shared_ptr<platform::sim::World> world_;
  support::Runtime runtime_;
  std::shared_ptr<volume::MacVolumeController> volume_;
  std::shared_ptr<media::PlayerCatalog> catalog_;
  support::Receiver<AgentEvent> agent_events_;
  std::shared_ptr<ServerShared> shared_;  // depends on: catalog_, volume_
  ServingListener serving_;
  support::JoinHandle<void> broadcaster_;
};

}  // namespace corvalin::server::testing
