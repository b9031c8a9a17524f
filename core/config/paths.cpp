/*
 * Works out where config.json lies from HOME, then TMPDIR, then the system's per-user temporary
 * folder, with a per-user folder in /tmp as the last resort; current() reads the environment once,
 * so the choice itself runs on any PathEnvironment.
 */
#include "core/config/paths.hpp"

#include <unistd.h>

#include <cstdlib>

#include "core/config/platform_paths.hpp"

namespace corvalin::config {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A PathEnvironment built by hand may hold an empty string, which counts as unset like an empty
// variable.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

PathEnvironment PathEnvironment::current() {
  return {.home = variable("HOME"),
          .tmpdir = variable("TMPDIR"),
          .xdg_config_home = variable("XDG_CONFIG_HOME"),
          .user_id = ::geteuid()};
}

std::filesystem::path config_path() { return config_path(PathEnvironment::current()); }

std::filesystem::path config_path(const PathEnvironment& environment) {
  std::filesystem::path base;
  if (given(environment.home)) {
    base = platform::application_support(*environment.home, environment);
  } else if (given(environment.tmpdir)) {
    base = *environment.tmpdir;
  } else if (auto own = platform::user_temp_dir()) {
    base = std::move(*own);
  } else {
    // With user id 501 and no folder known, this gives /tmp/Corvalin-501/config.json.
    return std::filesystem::path("/tmp") / ("Corvalin-" + std::to_string(environment.user_id)) / "config.json";
  }
  return base / "Corvalin" / "config.json";
}

}  // namespace corvalin::config
