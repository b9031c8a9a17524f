#pragma once

// The macOS media backend over the simulated Mac: on Linux the program and the tests wire every
// platform seam to the world's simulated facilities, and the adapter and osascript stand-ins to
// the world's state folders.

#include <memory>
#include <string>

#include "core/media/macos/adapter_paths.hpp"
#include "core/media/macos/mac_backend.hpp"
#include "core/media/model.hpp"
#include "support/result.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::media::macos {

// The running applications as osascript prints them for the world (the stand-in's answer, a
// scripted one included), read in this process.
std::shared_ptr<RunningAppsSource> world_running_apps(std::shared_ptr<const platform::sim::SimApps> apps);

// The seams of `world`; osascript is the stand-in at `osascript_path`.
MacMediaPlatform simulated_platform(const platform::sim::World& world, std::string osascript_path);

// The backend over `world` with the adapter at `paths`.
Result<std::unique_ptr<MacMediaBackend>, MediaError> create_simulated_backend(const platform::sim::World& world,
                                                                              const AdapterPaths& paths,
                                                                              std::string osascript_path,
                                                                              MacMediaSettings settings = {});

// The backend as the program runs it over `world`: the running applications and the now-playing
// clients, which every catalog refresh asks for, are answered in this process from the world
// instead of by an osascript and a perl process each; the adapter's get, stream and commands
// still run as processes.
Result<std::unique_ptr<MacMediaBackend>, MediaError> create_world_backend(const platform::sim::World& world,
                                                                          const AdapterPaths& paths,
                                                                          MacMediaSettings settings = {});

}  // namespace corvalin::media::macos
