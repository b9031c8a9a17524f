#pragma once

// The macOS facilities the desktop asks itself, beside those the agent is built from: whether the
// process is trusted for Accessibility, and the Automation permission for sending Music Apple
// Events, and the user's preferred language. On Linux the simulated Mac answers the two
// permissions (app/simulated_mac.hpp) and the locale environment names the language.

#include <memory>

#include "app/desktop/ui_language.hpp"
#include "platform/accessibility.hpp"
#include "platform/apple_events.hpp"

namespace corvalin::desktop {

struct DesktopPlatform {
  std::shared_ptr<platform::Accessibility> accessibility;
  std::shared_ptr<platform::AppleEvents> apple_events;
  PreferredLanguage preferred_language = environment_preferred_language;
};

}  // namespace corvalin::desktop
