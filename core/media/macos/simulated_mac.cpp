/*
 * Builds the macOS platform seams and a backend from a simulated world. The process paths, Music,
 * running applications and browser players each come from or wrap the world's facilities.
 * Osascript runs from the given path with the world's app environment, and the adapter gets the
 * world's now-playing environment.
 */
#include "core/media/macos/simulated_mac.hpp"

#include <utility>

#include "core/media/macos/accessibility.hpp"
#include "core/media/macos/music.hpp"
#include "core/media/macos/running_apps.hpp"

namespace corvalin::media::macos {

MacMediaPlatform simulated_platform(const platform::sim::World& world, std::string osascript_path) {
  // The clock is left at its default, the system clock.
  MacMediaPlatform mac;
  mac.process_paths = world.process_paths;
  mac.music = apple_events_music(world.music);
  // The world's apps serve both as the window list and as the source of osascript's added
  // environment.
  mac.running_apps = system_running_apps(
      world.apps, RunningAppsSettings{std::move(osascript_path), world.apps->osascript_environment()});
  mac.browser_players = accessibility_browser_players(world.accessibility);
  return mac;
}

Result<std::unique_ptr<MacMediaBackend>, MediaError> create_simulated_backend(const platform::sim::World& world,
                                                                              const AdapterPaths& paths,
                                                                              std::string osascript_path,
                                                                              MacMediaSettings settings) {
  // This replaces any adapter_environment the caller put in settings.
  settings.adapter_environment = world.now_playing->adapter_environment();
  return MacMediaBackend::create(paths, simulated_platform(world, std::move(osascript_path)), settings);
}

}  // namespace corvalin::media::macos
