#pragma once

// Launch at login as the desktop uses it: the launch-at-login plug-in's login item switched on or
// off, by the set-up hook from the stored `autostart` at every start and by set_autostart.

#include <string>

#include "app/shell/application.hpp"
#include "core/server/shared_state.hpp"
#include "support/result.hpp"

namespace corvalin::desktop {

// Registers (true) or removes (false) the login item; the plug-in's failure text. Blocks on the
// file system: the main thread or the blocking pool, never a runtime worker.
[[nodiscard]] Result<void, std::string> switch_login_item(const shell::App& app, bool enabled);

// The set-up's step: reads `autostart` under the settings lock, releases it, then registers or
// removes the login item to match. A failure is logged and changes nothing else. Main thread.
void reapply_login_item(const shell::App& app, server::ServerShared& shared);

}  // namespace corvalin::desktop
