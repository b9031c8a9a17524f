/*
 * The macOS pieces of config_path: Application Support under the home, and the per-user temporary
 * folder confstr reports.
 */
#include "core/config/platform_paths.hpp"

#include <unistd.h>

#include <climits>

namespace corvalin::config::platform {

std::filesystem::path application_support(const std::string& home, const PathEnvironment&) {
  return std::filesystem::path(home) / "Library" / "Application Support";
}

std::optional<std::filesystem::path> user_temp_dir() {
  char buffer[PATH_MAX];
  const std::size_t length = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  // Zero means no value; a length above the buffer means the path was cut off.
  if (length == 0 || length > sizeof buffer) return std::nullopt;
  return std::filesystem::path(buffer);
}

}  // namespace corvalin::config::platform
