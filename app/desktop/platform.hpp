#pragma once

// The macOS facilities the desktop asks itself, beside those the agent is built from: whether the
// process is trusted for Accessibility, and the Automation permission for sending Music Apple
// Events. On Linux the simulated Mac answers both (app/simulated_mac.hpp).

#include <memory>

#include "platform/accessibility.hpp"
#include "platform/apple_events.hpp"

namespace corvalin::desktop {

struct DesktopPlatform {
  std::shared_ptr<platform::Accessibility> accessibility;
  std::shared_ptr<platform::AppleEvents> apple_events;
};

}  // namespace corvalin::desktop
