// The program. For now a demo over the simulated Mac: it loads a world file, starts the runtime and
// the core's controllers on it, prints what they see, and carries out one command.
//
//   corvalin [--world FILE]                      show the world, the volume and the media sessions
//   corvalin [--world FILE] volume LEVEL         set the output volume (0 to 1), then show it
//   corvalin [--world FILE] mute on|off          mute or unmute the output, then show it

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/media/catalog.hpp"
#include "core/media/macos/mac_backend.hpp"
#include "core/support/log.hpp"
#include "core/support/runtime.hpp"
#include "core/volume/mac_controller.hpp"
#include "platform/sim/world.hpp"

namespace {

using namespace corvalin;

int usage() {
  std::fprintf(stderr,
               "usage: corvalin [--world FILE] [volume LEVEL | mute on|off]\n");
  return 2;
}

void print_sessions(media::MediaBackend& catalog) {
  const auto sessions = catalog.list_sessions();
  const auto current = catalog.current_session_id();
  std::printf("media sessions: %zu\n", sessions.size());
  for (const auto& session : sessions) {
    std::printf("  %s %s [%s]%s\n", current == session.id ? "*" : "-", session.app_name.c_str(), session.id.c_str(),
                session.available ? "" : " (unavailable)");
    std::printf("      %s", std::string(media::wire_name(session.status)).c_str());
    if (session.title) std::printf(": %s", session.title->c_str());
    if (session.artist) std::printf(" by %s", session.artist->c_str());
    if (session.position_ms && session.duration_ms)
      std::printf(" (%llu/%llu s)", static_cast<unsigned long long>(*session.position_ms / 1000),
                  static_cast<unsigned long long>(*session.duration_ms / 1000));
    std::printf("\n");
    if (auto artwork = catalog.artwork_for(session.id))
      std::printf("      artwork: %zu bytes of %s\n", artwork->data.size(), artwork->mime_type.c_str());
  }
}

// The macOS media backend over the stand-in adapter, driven by the world, inside the catalog.
Result<std::shared_ptr<media::PlayerCatalog>, std::string> start_media(const platform::sim::World& world) {
  auto paths = media::macos::find_adapter();
  if (!paths) return make_unexpected(media::MediaError(media::MediaError::Platform{paths.error()}).to_string());
  media::macos::MacMediaPlatform mac;
  mac.process_paths = world.process_paths;
  media::macos::MacMediaSettings settings;
  settings.adapter_environment = world.now_playing->adapter_environment();
  auto backend = media::macos::MacMediaBackend::create(*paths, mac, settings);
  if (!backend) return make_unexpected(backend.error().to_string());
  return std::make_shared<media::PlayerCatalog>(std::shared_ptr<media::MediaBackend>(std::move(*backend)));
}

void print_volume(const volume::VolumeController& controller) {
  const auto state = controller.output_state();
  std::printf("output volume: %.2f%s\n", static_cast<double>(state.volume), state.muted ? " (muted)" : "");
}

int run(const std::filesystem::path& world_path, const std::vector<std::string>& command) {
  auto world = platform::sim::load_world(world_path);
  if (!world) {
    std::fprintf(stderr, "corvalin: %s\n", world.error().c_str());
    return 1;
  }
  support::Runtime runtime;
  std::printf("%s", (*world)->describe().c_str());

  auto volume = volume::MacVolumeController::create((*world)->audio);
  if (!volume) {
    std::fprintf(stderr, "corvalin: %s\n", volume.error().to_string().c_str());
    return 1;
  }
  auto& controller = **volume;
  auto catalog = start_media(**world);
  if (!catalog) {
    std::fprintf(stderr, "corvalin: %s\n", catalog.error().c_str());
    return 1;
  }

  if (command.empty()) {
    print_volume(controller);
    print_sessions(**catalog);
    return 0;
  }
  if (command[0] == "volume" && command.size() == 2) {
    char* end = nullptr;
    const float level = std::strtof(command[1].c_str(), &end);
    if (end == command[1].c_str() || *end != '\0') return usage();
    if (auto done = controller.set_output_volume(level); !done) {
      std::fprintf(stderr, "corvalin: %s\n", done.error().c_str());
      return 1;
    }
    print_volume(controller);
    return 0;
  }
  if (command[0] == "mute" && command.size() == 2 && (command[1] == "on" || command[1] == "off")) {
    if (auto done = controller.set_output_mute(command[1] == "on"); !done) {
      std::fprintf(stderr, "corvalin: %s\n", done.error().c_str());
      return 1;
    }
    print_volume(controller);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  corvalin::log::add_sink(std::make_shared<corvalin::log::StderrSink>());
  std::filesystem::path world_path = "tools/worlds/default.json";
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--world" && i + 1 < argc) {
      world_path = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      return usage();
    } else {
      command.push_back(arg);
    }
  }
  return run(world_path, command);
}
