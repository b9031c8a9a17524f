/*
 * The control door's entry points for a build that has no door: it reports none and refuses every
 * attempt to open one.
 */
#include "app/control_door.hpp"

namespace corvalin::app {

bool control_door_built() { return false; }

Result<std::shared_ptr<void>, std::string> open_control_door(boost::asio::any_io_executor, const std::filesystem::path&,
                                                             DoorHosts) {
  return make_unexpected(std::string("this build has none (debug and asan builds have one)"));
}

}  // namespace corvalin::app
