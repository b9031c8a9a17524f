#pragma once

// `get_status`: one consistent snapshot of the agent, its settings, the signed-in account, the
// update state, the connection addresses and the two permissions, as the page's DesktopStatus
// object (14 keys, in the page's order). It holds the agent slot and the settings lock for the
// whole snapshot; the permissions are asked without prompting.

#include "app/desktop/commands.hpp"

namespace corvalin::desktop {

void add_status_command(CommandTable& table);

}  // namespace corvalin::desktop
