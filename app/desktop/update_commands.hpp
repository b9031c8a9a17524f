#pragma once

// The page's update commands: check_for_update runs one update check now and answers null when
// it is over (at once when one is under way); restart_to_update replaces the running program
// with the installed bundle's (or, outside a bundle, with itself) and never answers unless that
// cannot happen.

#include "app/desktop/commands.hpp"

namespace corvalin::desktop {

void add_update_commands(CommandTable& table);

}  // namespace corvalin::desktop
