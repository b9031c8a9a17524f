/*
 * Opens the shell's control door: the app's shell commands are registered in a fresh registry,
 * which is then served at the socket path on the executor of the app's runtime.
 */
#include "app/shell_door.hpp"

#include "app/door/door.hpp"
#include "app/door/shell_commands.hpp"

namespace corvalin::app {

Result<std::shared_ptr<void>, std::string> open_shell_door(std::shared_ptr<shell::App> app,
                                                           const std::filesystem::path& socket_path) {
  auto registry = std::make_shared<door::DoorRegistry>();
  // The executor is read from app before app is handed on by move on the next line.
  auto executor = app->runtime().executor();
  door::add_shell_commands(*registry, std::move(app));
  auto opened = door::ControlDoor::open(std::move(executor), socket_path, std::move(registry));
  if (!opened) return make_unexpected(std::move(opened.error()));
  // The door goes back as a shared_ptr<void>, so callers own it without seeing its type.
  return std::shared_ptr<void>(std::move(*opened));
}

}  // namespace corvalin::app
