/*
 * On macOS, logs go in a "logs" folder beside config.json, or nowhere when that path has no
 * parent.
 */
#include "app/logging.hpp"
#include "core/config/paths.hpp"

namespace corvalin::desktop {

std::optional<std::filesystem::path> log_folder() {
  const auto settings = config::config_path();
  if (!settings.has_parent_path()) return std::nullopt;
  return settings.parent_path() / "logs";
}

}  // namespace corvalin::desktop
