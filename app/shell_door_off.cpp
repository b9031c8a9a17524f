/*
 * Always refuses to open the control door, returning an error that says this build has none.
 */
#include "app/shell_door.hpp"

namespace corvalin::app {

Result<std::shared_ptr<void>, std::string> open_shell_door(std::shared_ptr<shell::App>, const std::filesystem::path&) {
  return make_unexpected(std::string("this build has no control door (debug and asan builds have one)"));
}

}  // namespace corvalin::app
