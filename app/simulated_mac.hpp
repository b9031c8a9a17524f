#pragma once

// The simulated Mac the program runs over on Linux: where its world file is, and what the agent
// and the desktop are built from over it (the media adapter and osascript stand-ins, its Core
// Audio, its Bluetooth radio, its Accessibility and Music) beside the system's DNS-SD responder.
// The headless agent, the desktop and the demo all take them from here.

#include <filesystem>
#include <memory>

#include "app/desktop/platform.hpp"
#include "core/agent/agent.hpp"
#include "core/media/backend.hpp"
#include "core/media/model.hpp"
#include "platform/sim/world.hpp"
#include "support/result.hpp"

namespace corvalin::app {

// Names the world file; tests point it at their own.
inline constexpr const char* world_variable = "CORVALIN_WORLD";

// $CORVALIN_WORLD when set and not empty, else the default world of the source tree the program was
// built from (an absolute path compiled in), so the program finds it from any working folder.
std::filesystem::path world_path();

// The macOS media backend over the world, with the adapter found as usual.
[[nodiscard]] Result<std::shared_ptr<media::MediaBackend>, media::MediaError> simulated_media_backend(
    const std::shared_ptr<platform::sim::World>& world);

// What Agent::start builds the agent from over the world.
agent::AgentDependencies simulated_agent_dependencies(std::shared_ptr<platform::sim::World> world);

// The world's Accessibility and Music.
desktop::DesktopPlatform simulated_desktop_platform(const platform::sim::World& world);

// Ends the program at once, its agent never taken apart (its threads and tasks end with the
// process): standard output and error flushed, the folders the simulated Mac keeps its state in
// removed.
[[noreturn]] void end_program(int code);

}  // namespace corvalin::app
