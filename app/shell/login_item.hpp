#pragma once

// Launch at login: the framework's login item for the program, which the user's session starts
// when the user logs in. On macOS a per-user launch agent; on Linux an XDG autostart entry.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace corvalin::shell {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Any thread but a runtime worker (they touch the file system). Registering an item that is
  // there already replaces it; removing one that is not there succeeds. The error is the system's
  // text, e.g. "Not a directory (os error 20)".
  [[nodiscard]] virtual Result<void, std::string> enable() = 0;
  [[nodiscard]] virtual Result<void, std::string> disable() = 0;
};

// Names the debug builds' permission to write the user's real login item (see system_login_item).
inline constexpr const char* login_item_variable = "CORVALIN_AUTOSTART_ENTRY";

// The system's login item for the program at `program` (none: the system did not tell the path,
// and registering fails). Debug and asan builds register and remove nothing unless
// CORVALIN_AUTOSTART_ENTRY=1, so that running a build folder by hand never makes the developer's
// session start it at the next login.
std::shared_ptr<LoginItem> system_login_item(std::optional<std::filesystem::path> program);

}  // namespace corvalin::shell
