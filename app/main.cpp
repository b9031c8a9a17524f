// The program. For now a demo over the simulated Mac: it loads a world file, starts the runtime and
// the core's controllers on it, prints what they see, and carries out one command.
//
//   corvalin [--world FILE]                      show the world, the volume and the media sessions
//   corvalin [--world FILE] volume LEVEL         set the output volume (0 to 1), then show it
//   corvalin [--world FILE] mute on|off          mute or unmute the output, then show it
//   corvalin [--world FILE] command SESSION ACTION [ARGUMENT]
//                                                send a playback command to a session, then show
//                                                the sessions (ACTION: play pause stop toggle next
//                                                previous seek MS skip MS shuffle on|off
//                                                repeat off|one|all)

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/media/catalog.hpp"
#include "core/media/macos/accessibility.hpp"
#include "core/media/macos/mac_backend.hpp"
#include "core/media/macos/music.hpp"
#include "core/media/macos/running_apps.hpp"
#include "core/support/log.hpp"
#include "core/support/runtime.hpp"
#include "core/volume/mac_controller.hpp"
#include "platform/sim/world.hpp"

namespace {

using namespace corvalin;

int usage() {
  std::fprintf(stderr,
               "usage: corvalin [--world FILE] [volume LEVEL | mute on|off | command SESSION ACTION [ARGUMENT]]\n");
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
  mac.music = media::macos::apple_events_music(world.music);
  mac.running_apps = media::macos::system_running_apps(
      world.apps, media::macos::RunningAppsSettings{CORVALIN_OSASCRIPT_STAND_IN, world.apps->osascript_environment()});
  mac.browser_players = media::macos::accessibility_browser_players(world.accessibility);
  media::macos::MacMediaSettings settings;
  settings.adapter_environment = world.now_playing->adapter_environment();
  auto backend = media::macos::MacMediaBackend::create(*paths, mac, settings);
  if (!backend) return make_unexpected(backend.error().to_string());
  return std::make_shared<media::PlayerCatalog>(std::shared_ptr<media::MediaBackend>(std::move(*backend)));
}

std::optional<std::int64_t> parse_integer(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
  return value;
}

// A playback command from its words on the command line.
std::optional<media::MediaCommand> parse_media_command(const std::vector<std::string>& words) {
  using media::MediaCommand;
  const std::string& action = words[0];
  if (words.size() == 1) {
    if (action == "play") return MediaCommand::Play{};
    if (action == "pause") return MediaCommand::Pause{};
    if (action == "stop") return MediaCommand::Stop{};
    if (action == "toggle") return MediaCommand::Toggle{};
    if (action == "next") return MediaCommand::Next{};
    if (action == "previous") return MediaCommand::Previous{};
    return std::nullopt;
  }
  if (words.size() != 2) return std::nullopt;
  const std::string& argument = words[1];
  if (action == "seek") {
    auto ms = parse_integer(argument);
    if (!ms || *ms < 0) return std::nullopt;
    return MediaCommand::Seek{static_cast<std::uint64_t>(*ms)};
  }
  if (action == "skip") {
    auto ms = parse_integer(argument);
    if (!ms) return std::nullopt;
    return MediaCommand::Skip{*ms};
  }
  if (action == "shuffle" && (argument == "on" || argument == "off")) return MediaCommand::SetShuffle{argument == "on"};
  if (action == "repeat") {
    if (argument == "off") return MediaCommand::SetRepeat{media::RepeatMode::Off};
    if (argument == "one") return MediaCommand::SetRepeat{media::RepeatMode::One};
    if (argument == "all") return MediaCommand::SetRepeat{media::RepeatMode::All};
  }
  return std::nullopt;
}

// Sends the command through the catalog, as the control server does, and waits for the player's
// next report to reach the catalog.
int send_media_command(media::PlayerCatalog& catalog, const std::string& session_id,
                       const media::MediaCommand& command) {
  auto source = catalog.send_command_with_source(session_id, command, /*transition=*/false);
  if (!source) {
    std::fprintf(stderr, "corvalin: %s\n", source.error().to_string().c_str());
    return 1;
  }
  std::printf("%s: %s sent (player %s, host %s)\n", session_id.c_str(), std::string(media::command_name(command)).c_str(),
              source->player.c_str(), source->player_host.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // one catalog refresh
  print_sessions(catalog);
  return 0;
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
  if (command[0] == "command" && command.size() >= 3) {
    auto media_command = parse_media_command({command.begin() + 2, command.end()});
    if (!media_command) return usage();
    return send_media_command(**catalog, command[1], *media_command);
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
  corvalin::support::ignore_sigpipe();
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
