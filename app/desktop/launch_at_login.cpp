/*
 * Switches the login item on or off, either on request or to match the stored autostart setting at
 * start-up.
 */
#include "app/desktop/launch_at_login.hpp"

#include <string_view>

#include "support/log.hpp"

namespace corvalin::desktop {

namespace {

constexpr std::string_view desktop_target = "corvalin_desktop_lib";

}  // namespace

Result<void, std::string> switch_login_item(const shell::App& app, bool enabled) {
  const auto& item = app.login_item();
  // A missing login item is an ordinary failure text, so set_autostart then stores nothing and
  // reapply_login_item only logs it.
  if (!item) return make_unexpected(std::string("launch at login is not available"));
  return enabled ? item->enable() : item->disable();
}

void reapply_login_item(const shell::App& app, server::ServerShared& shared) {
  // The settings lock is a temporary that is released at the end of this statement, before the
  // file-system work below.
  const bool autostart = shared.config.lock()->autostart;
  if (auto switched = switch_login_item(app, autostart); !switched) {
    log::warn(desktop_target, "launch at login could not follow the settings",
              {{"autostart", autostart}, {"reason", switched.error()}});
  }
}

}  // namespace corvalin::desktop
