#pragma once

// The account commands of the settings page: begin_login, poll_login, cancel_login, logout and
// refresh_account. They use the account lock, never the agent slot's line.

#include "app/desktop/commands.hpp"

namespace corvalin::desktop {

void add_account_commands(CommandTable& table);

}  // namespace corvalin::desktop
