#pragma once

// The settings page's commands that lead the user to the permissions media control needs:
//   request_music_automation      asks for the Automation permission to control Music (the system
//                                 may prompt); when it is not granted, opens its settings pane
//   open_accessibility_settings   asks for Accessibility trust (the system prompts when not
//                                 trusted) and opens its settings pane in any case
// Neither touches the agent. On Linux no application handles these panes' addresses, so the
// opener's failure is the answer there.

#include <string_view>

#include "app/desktop/commands.hpp"

namespace corvalin::desktop {

inline constexpr std::string_view automation_settings_url =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
inline constexpr std::string_view accessibility_settings_url =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

void add_permission_commands(CommandTable& table);

}  // namespace corvalin::desktop
