#pragma once

// The control door as the program sees it: opened when this build has one (debug and asan
// builds) and the program was given a socket path; refused in a build without it.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/agent_event_fanout.hpp"
#include "app/agent_slot.hpp"
#include "app/shell/application.hpp"
#include "platform/sim/world.hpp"
#include "support/result.hpp"

namespace corvalin::app {

// The environment variable that names the door's socket when no flag does.
inline constexpr const char* control_socket_variable = "CORVALIN_CONTROL_SOCKET";

// What the door's commands reach in the program that opens it.
struct DoorHosts {
  std::shared_ptr<AgentSlot> agent;  // the program's one agent slot
  AgentEventFanout agent_events;     // fed by the program's consumer of the agent's events
  std::shared_ptr<platform::sim::World> world;
  std::shared_ptr<shell::App> app;  // the desktop's window and page; none for the headless agent
};

// Whether this build carries the door.
bool control_door_built();

// Opens the door at `socket_path` with the agent's and the simulated Mac's commands, and the
// shell's when there is an application (before it runs: the shell's commands observe it). The
// handle keeps it open; an error text when it cannot be opened or this build has no door.
[[nodiscard]] Result<std::shared_ptr<void>, std::string> open_control_door(boost::asio::any_io_executor executor,
                                                                          const std::filesystem::path& socket_path,
                                                                          DoorHosts hosts);

}  // namespace corvalin::app
