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

// The seams of `world`; osascript is the stand-in at `osascript_path`.
MacMediaPlatform simulated_platform(const platform::sim::World& world, std::string osascript_path);

// The backend over `world` with the adapter at `paths`.
Result<std::unique_ptr<MacMediaBackend>, MediaError> create_simulated_backend(const platform::sim::World& world,
                                                                              const AdapterPaths& paths,
                                                                              std::string osascript_path,
                                                                              MacMediaSettings settings = {});

}  // namespace corvalin::media::macos
