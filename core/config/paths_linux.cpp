#include "core/config/platform_paths.hpp"

namespace corvalin::config::platform {

// The XDG configuration folder: XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path application_support(const std::string& home, const PathEnvironment& environment) {
  if (environment.xdg_config_home && std::filesystem::path(*environment.xdg_config_home).is_absolute()) {
    return *environment.xdg_config_home;
  }
  return std::filesystem::path(home) / ".config";
}

// Linux reports no per-user temporary folder.
std::optional<std::filesystem::path> user_temp_dir() { return std::nullopt; }

}  // namespace corvalin::config::platform
