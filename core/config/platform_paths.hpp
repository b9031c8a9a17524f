#pragma once

// The system-specific pieces of config_path; one source file per system, chosen by CMake.

#include <filesystem>
#include <optional>
#include <string>

#include "core/config/paths.hpp"

namespace corvalin::config::platform {

// The folder that holds the application's settings folder for a user whose home is `home`.
std::filesystem::path application_support(const std::string& home, const PathEnvironment& environment);

// The per-user temporary folder the system reports, when it reports one.
std::optional<std::filesystem::path> user_temp_dir();

}  // namespace corvalin::config::platform
