/*
 * Assembles and runs the simulated server. It loads the world, builds the volume controller and
 * the simulated macOS media backend wrapped in a player catalog, and creates ServerShared over
 * them. It then binds the listener and starts the state broadcaster on the server's own runtime.
 * When any step fails, start returns that step's message.
 */
#include "core/server/testing/simulated_server.hpp"

#include <utility>

#include "core/config/config.hpp"
#include "core/media/macos/adapter_paths.hpp"
#include "core/media/macos/simulated_mac.hpp"
#include "core/server/broadcaster.hpp"

namespace corvalin::server::testing {

Result<std::unique_ptr<SimulatedServer>, std::string> SimulatedServer::start(const SimulatedServerSetup& setup) {
  auto world = platform::sim::load_world(setup.world);
  if (!world) return make_unexpected(world.error());
  // The receiving end stays with the server for agent_events(), and the sending end goes into
  // ServerShared.
  auto [sender, receiver] = support::unbounded<AgentEvent>();
  std::unique_ptr<SimulatedServer> server(new SimulatedServer(std::move(*world), std::move(receiver)));

  auto volume = volume::MacVolumeController::create(server->world_->audio);
  if (!volume) return make_unexpected(volume.error().to_string());
  server->volume_ = std::move(*volume);
  auto paths = media::macos::find_adapter();
  if (!paths) return make_unexpected(paths.error());
  auto backend = media::macos::create_simulated_backend(*server->world_, *paths, setup.osascript);
  if (!backend) return make_unexpected(backend.error().to_string());
  server->catalog_ = std::make_shared<media::PlayerCatalog>(std::shared_ptr<media::MediaBackend>(std::move(*backend)));

  // Settings are left at their defaults and bridge_secret stays empty, so no connection is treated
  // as the bridge.
  server->shared_ = ServerShared::create({.config_path = setup.config_path,
                                          .config = config::load_config(setup.config_path),
                                          .catalog = server->catalog_,
                                          .volume = server->volume_,
                                          .agent_events = std::move(sender)});
  (void)server->shared_->config.lock()->save(setup.config_path);

  // block_on waits for the bind, so port() is valid once start returns; with port 0 the system
  // picks a free port.
  auto bound = server->runtime_.block_on(bind_and_serve(server->shared_, setup.port));
  if (!bound) return make_unexpected("could not bind the control port: " + bound.error().message());
  server->serving_ = std::move(*bound);
  auto media_events = server->catalog_->take_events();
  auto volume_events = server->volume_->take_changes();
  // An empty queue means it was taken before, and start ends here.
  if (!media_events || !volume_events) return make_unexpected(std::string("the event queues were taken already"));
  server->broadcaster_ = server->runtime_.spawn(
      run_state_broadcaster(server->shared_, std::move(*media_events), std::move(*volume_events)), "broadcaster");
  return server;
}

SimulatedServer::~SimulatedServer() {
  // Asks the serving listener to shut down before stopping the runtime that runs it and the
  // broadcaster.
  serving_.server_shutdown.send(true);
  runtime_.stop();
}

}  // namespace corvalin::server::testing
