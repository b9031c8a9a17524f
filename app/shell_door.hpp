#pragma once

// The control door as the desktop hosts it: opened when this build has one (debug and asan
// builds) and a socket path is given; a build without it refuses.

#include <filesystem>
#include <memory>
#include <string>

#include "app/shell/application.hpp"
#include "support/result.hpp"

namespace corvalin::app {

// Opens the door at `socket_path` with the shell's commands, served on the application's
// runtime. Call before the application runs. The handle keeps the door open.
[[nodiscard]] Result<std::shared_ptr<void>, std::string> open_shell_door(std::shared_ptr<shell::App> app,
                                                                        const std::filesystem::path& socket_path);

}  // namespace corvalin::app
