/*
 * Builds the door's command registry from the given hosts and opens the door on the socket. It
 * returns a handle that keeps the door open.
 */
#include "app/control_door.hpp"

#include "app/door/agent_commands.hpp"
#include "app/door/bluetooth_commands.hpp"
#include "app/door/door.hpp"
#include "app/door/permission_commands.hpp"
#include "app/door/shell_commands.hpp"

namespace corvalin::app {

bool control_door_built() { return true; }

Result<std::shared_ptr<void>, std::string> open_control_door(boost::asio::any_io_executor executor,
                                                             const std::filesystem::path& socket_path, DoorHosts hosts) {
  auto registry = std::make_shared<door::DoorRegistry>();
  door::add_agent_commands(*registry, std::move(hosts.agent), std::move(hosts.agent_events));
  // Bluetooth and permission commands read the world before add_world_commands takes it by move,
  // which leaves hosts.world empty, so this order is required.
  door::add_bluetooth_commands(*registry, hosts.world->bluetooth);
  door::add_permission_commands(*registry, hosts.world);
  door::add_world_commands(*registry, std::move(hosts.world));
  // Shell commands are added only when there is an application; the headless agent has none.
  if (hosts.app) door::add_shell_commands(*registry, std::move(hosts.app));
  auto opened = door::ControlDoor::open(std::move(executor), socket_path, std::move(registry));
  if (!opened) return make_unexpected(std::move(opened.error()));
  // The handle is returned as shared_ptr<void>, so callers can keep the door alive but cannot
  // reach the door itself.
  return std::shared_ptr<void>(std::move(*opened));
}

}  // namespace corvalin::app
