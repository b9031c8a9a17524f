#pragma once

// Where config.json lies.

#include <filesystem>
#include <optional>
#include <string>

namespace corvalin::config {

// What the location depends on, taken from the environment. An empty variable counts as unset.
struct PathEnvironment {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> tmpdir;           // TMPDIR
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME (where the system uses it)

  static PathEnvironment current();
};

// The user's application-support folder + "Corvalin/config.json" ("~/Library/Application
// Support" on macOS; the XDG configuration folder on Linux). Without a home folder the temporary
// folder (TMPDIR, else the per-user one the system reports, else "/tmp") takes its place.
// Pure: touches no file.
std::filesystem::path config_path();
std::filesystem::path config_path(const PathEnvironment& environment);

}  // namespace corvalin::config
