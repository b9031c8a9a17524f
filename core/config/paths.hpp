#pragma once

// Where config.json lies.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace corvalin::config {

// What the location depends on, taken from the environment. An empty variable counts as unset.
struct PathEnvironment {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> tmpdir;           // TMPDIR
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME (where the system uses it)
  uid_t user_id = 0;                           // the effective user's id

  static PathEnvironment current();
};

// The user's application-support folder + "Corvalin/config.json" ("~/Library/Application
// Support" on macOS; the XDG configuration folder on Linux). Without a home folder the temporary
// folder (TMPDIR, else the per-user one the system reports) takes its place. Failing both, the
// folder lies in "/tmp", which every user shares: it is "Corvalin-<user id>" there, so that each
// user has a folder of their own (and another user's is refused when it is used, not shared).
// Pure: touches no file.
std::filesystem::path config_path();
std::filesystem::path config_path(const PathEnvironment& environment);

}  // namespace corvalin::config
