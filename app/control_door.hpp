#pragma once

// The control door as the program sees it: opened when this build has one (debug and asan
// builds) and the program was given a socket path; refused in a build without it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/agent_host.hpp"
#include "support/result.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::app {

// The environment variable that names the door's socket when no flag does.
inline constexpr const char* control_socket_variable = "CORVALIN_CONTROL_SOCKET";

// Whether this build carries the door.
bool control_door_built();

// Opens the door at `socket_path` with the agent's and the simulated Mac's commands. The handle
// keeps it open; an error text when it cannot be opened or this build has no door.
[[nodiscard]] Result<std::shared_ptr<void>, std::string> open_control_door(boost::asio::any_io_executor executor,
                                                                          const std::filesystem::path& socket_path,
                                                                          std::shared_ptr<AgentHost> host,
                                                                          std::shared_ptr<platform::sim::World> world);

}  // namespace corvalin::app
