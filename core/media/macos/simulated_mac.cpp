#include "core/media/macos/simulated_mac.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/media/macos/accessibility.hpp"
#include "core/media/macos/music.hpp"
#include "core/media/macos/running_apps.hpp"

namespace corvalin::media::macos {

namespace {

// The running applications as osascript would print them for the world, read in this process.
class WorldRunningApps final : public RunningAppsSource {
 public:
  explicit WorldRunningApps(std::shared_ptr<const platform::sim::SimApps> apps) : apps_(std::move(apps)) {}

  std::vector<RunningApp> list_running_apps() override {
    const platform::sim::ScriptedAnswer answer = apps_->osascript_answer();
    if (answer.exit_code != 0) return {};
    std::optional<nlohmann::json> array = parse_running_apps_output(answer.stdout_text);
    if (!array) return {};
    return running_apps_from(*array, window_titles(*apps_));
  }

 private:
  std::shared_ptr<const platform::sim::SimApps> apps_;
};

MacMediaPlatform platform_over(const platform::sim::World& world, std::shared_ptr<RunningAppsSource> running_apps) {
  MacMediaPlatform mac;
  mac.process_paths = world.process_paths;
  mac.music = apple_events_music(world.music);
  mac.running_apps = std::move(running_apps);
  mac.browser_players = accessibility_browser_players(world.accessibility);
  return mac;
}

}  // namespace

std::shared_ptr<RunningAppsSource> world_running_apps(std::shared_ptr<const platform::sim::SimApps> apps) {
  return std::make_shared<WorldRunningApps>(std::move(apps));
}

MacMediaPlatform simulated_platform(const platform::sim::World& world, std::string osascript_path) {
  return platform_over(world, system_running_apps(world.apps, RunningAppsSettings{std::move(osascript_path),
                                                                                  world.apps->osascript_environment()}));
}

Result<std::unique_ptr<MacMediaBackend>, MediaError> create_simulated_backend(const platform::sim::World& world,
                                                                              const AdapterPaths& paths,
                                                                              std::string osascript_path,
                                                                              MacMediaSettings settings) {
  settings.adapter_environment = world.now_playing->adapter_environment();
  return MacMediaBackend::create(paths, simulated_platform(world, std::move(osascript_path)), settings);
}

Result<std::unique_ptr<MacMediaBackend>, MediaError> create_world_backend(const platform::sim::World& world,
                                                                          const AdapterPaths& paths,
                                                                          MacMediaSettings settings) {
  settings.adapter_environment = world.now_playing->adapter_environment();
  settings.clients_call = [now_playing = world.now_playing] { return now_playing->clients_call(); };
  return MacMediaBackend::create(paths, platform_over(world, world_running_apps(world.apps)), settings);
}

}  // namespace corvalin::media::macos
