// The program. Without arguments, the desktop application (app/desktop_run.hpp); `serve` runs the agent headless over the simulated Mac (app/serve.hpp); otherwise a
// demo: it loads a world file, starts the runtime and the core's controllers on it, prints what
// they see, and carries out one command (the command line is described in app/arguments.hpp).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/arguments.hpp"
#include "app/control_door.hpp"
#include "app/desktop_run.hpp"
#include "app/logging.hpp"
#include "app/serve.hpp"
#include "app/simulated_mac.hpp"
#include "core/media/catalog.hpp"
#include "core/volume/mac_controller.hpp"
#include "platform/sim/world.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace {

using namespace corvalin;

// The usage text: asked for, on standard output and a success; after a mistake, on standard error.
int usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr, "%s\n", std::string(app::usage_text).c_str());
  return asked ? 0 : 2;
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
Result<std::shared_ptr<media::PlayerCatalog>, std::string> start_media(const std::shared_ptr<platform::sim::World>& world) {
  auto backend = app::simulated_media_backend(world);
  if (!backend) return make_unexpected(backend.error().to_string());
  return std::make_shared<media::PlayerCatalog>(std::move(*backend));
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

// The volume after a change, or why the change failed.
int show_volume_change(const Result<void, std::string>& done, const volume::VolumeController& controller) {
  if (!done) {
    std::fprintf(stderr, "corvalin: %s\n", done.error().c_str());
    return 1;
  }
  print_volume(controller);
  return 0;
}

// The door's socket: the flag, else the environment variable.
std::optional<std::filesystem::path> control_socket(const app::Serve& serve) {
  if (serve.control_socket) return serve.control_socket;
  const char* variable = std::getenv(app::control_socket_variable);
  if (variable == nullptr || *variable == '\0') return std::nullopt;
  return std::filesystem::path(variable);
}

int run(const app::Arguments& arguments) {
  const std::filesystem::path world_file = arguments.world.value_or(app::world_path());
  if (const auto* serve = std::get_if<app::Serve>(&arguments.action)) {
    return app::serve({.world = world_file, .control_socket = control_socket(*serve)});
  }
  auto world = platform::sim::load_world(world_file);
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
  auto catalog = start_media(*world);
  if (!catalog) {
    std::fprintf(stderr, "corvalin: %s\n", catalog.error().c_str());
    return 1;
  }

  if (std::holds_alternative<app::ShowWorld>(arguments.action)) {
    print_volume(controller);
    print_sessions(**catalog);
    return 0;
  }
  if (const auto* send = std::get_if<app::SendCommand>(&arguments.action)) {
    return send_media_command(**catalog, send->session_id, send->command);
  }
  if (const auto* level = std::get_if<app::SetVolume>(&arguments.action)) {
    return show_volume_change(controller.set_output_volume(level->level), controller);
  }
  if (const auto* mute = std::get_if<app::SetMute>(&arguments.action)) {
    return show_volume_change(controller.set_output_mute(mute->muted), controller);
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  corvalin::support::ignore_sigpipe();
  // Before any other thread starts: the main thread's name in the log, then the log itself.
  corvalin::log::set_log_thread_name("main");
  corvalin::desktop::init_logging();
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  // Without arguments the program is the desktop application.
  if (words.empty()) corvalin::app::run_desktop();
  auto arguments = corvalin::app::parse_arguments(words);
  if (!arguments) {
    std::fprintf(stderr, "corvalin: %s\n", arguments.error().c_str());
    return usage();
  }
  if (std::holds_alternative<corvalin::app::ShowUsage>(arguments->action)) return usage(/*asked=*/true);
  return run(*arguments);
}
