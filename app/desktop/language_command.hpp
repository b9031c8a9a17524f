#pragma once

// `set_ui_language`: stores the interface language the user picked (one of the 18 codes, or null
// to follow the system's) and relabels the tray in it before answering. The code is checked
// before anything else; the tray is relabelled after the agent slot is released.

#include "app/desktop/commands.hpp"

namespace corvalin::desktop {

void add_language_command(CommandTable& table);

}  // namespace corvalin::desktop
