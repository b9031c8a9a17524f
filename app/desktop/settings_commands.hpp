#pragma once

// The settings page's commands that change the running agent and the login item:
//   set_computer_name {name}      the name phones see, stored as sent; the DNS-SD service follows
//   set_bluetooth_enabled {enabled}
//                                 starts or stops the Bluetooth LE peripheral, then stores it
//   set_autostart {enabled}       the login item first; then, once the agent runs, `autostart`

#include "app/desktop/commands.hpp"

namespace corvalin::desktop {

void add_settings_commands(CommandTable& table);

}  // namespace corvalin::desktop
