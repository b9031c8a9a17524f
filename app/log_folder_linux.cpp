#include <cstdlib>
#include <string>

#include "app/logging.hpp"
#include "core/config/paths.hpp"

namespace corvalin::desktop {

// The XDG convention: logs are state. Without a home folder, beside config.json (in the
// temporary folder then).
std::optional<std::filesystem::path> log_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::filesystem::path base = state != nullptr && std::filesystem::path(state).is_absolute()
                                     ? std::filesystem::path(state)
                                     : std::filesystem::path(home) / ".local" / "state";
    return base / "Corvalin" / "logs";
  }
  const auto settings = config::config_path();
  if (!settings.has_parent_path()) return std::nullopt;
  return settings.parent_path() / "logs";
}

}  // namespace corvalin::desktop
