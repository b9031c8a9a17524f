#include "app/simulated_mac.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/bluetooth/agent_peripheral.hpp"
#include "core/discovery/agent_advertiser.hpp"
#include "core/media/macos/simulated_mac.hpp"
#include "core/volume/mac_controller.hpp"
#include "platform/sim/state_folder.hpp"

namespace corvalin::app {

std::filesystem::path world_path() {
  // An empty variable counts as unset, so CORVALIN_WORLD= still falls back to the compiled-in
  // default.
  if (const char* path = std::getenv(world_variable); path != nullptr && *path != '\0') return path;
  return CORVALIN_DEFAULT_WORLD;
}

Result<std::shared_ptr<media::MediaBackend>, media::MediaError> simulated_media_backend(
    const std::shared_ptr<platform::sim::World>& world) {
  auto paths = media::macos::find_adapter();
  if (!paths) return make_unexpected(media::MediaError(media::MediaError::Platform{paths.error()}));
  auto backend = media::macos::create_simulated_backend(*world, *paths, CORVALIN_OSASCRIPT_STAND_IN);
  if (!backend) return make_unexpected(std::move(backend.error()));
  return std::shared_ptr<media::MediaBackend>(std::move(*backend));
}

agent::AgentDependencies simulated_agent_dependencies(std::shared_ptr<platform::sim::World> world) {
  agent::AgentDependencies dependencies;
  // Each factory copies the world's shared pointer, so the world lives at least as long as these
  // lambdas do.
  dependencies.create_media_backend = [world] { return simulated_media_backend(world); };
  dependencies.create_volume_controller =
      [world]() -> Result<std::shared_ptr<volume::VolumeController>, media::MediaError> {
    auto controller = volume::MacVolumeController::create(world->audio);
    if (!controller) return make_unexpected(std::move(controller.error()));
    return std::shared_ptr<volume::VolumeController>(std::move(*controller));
  };
  dependencies.advertiser = std::make_shared<discovery::MdnsAdvertiser>();
  dependencies.bluetooth = bluetooth::make_bluetooth_starter(world->bluetooth);
  return dependencies;
}

desktop::DesktopPlatform simulated_desktop_platform(const platform::sim::World& world) {
  return {.accessibility = world.accessibility, .apple_events = world.music};
}

void end_program(int code) {
  platform::sim::remove_private_folders();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers and no static destructors, which is why both streams are flushed
  // by hand first.
  std::_Exit(code);
}

}  // namespace corvalin::app
