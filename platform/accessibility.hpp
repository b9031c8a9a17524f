#pragma once

// The Accessibility calls the agent makes to find and press a web player's button in Chrome:
// the trust check, an application's element, the messaging time-out, attribute reads and actions.
//
// An element is an opaque Core Foundation object (cf::ObjectRef); holding a reference retains it.
// Attribute values are Core Foundation values (platform/core_foundation.hpp): an attribute that
// holds elements ("AXWindows", "AXChildren") answers an array of objects.
//
// On macOS these forward to AXIsProcessTrustedWithOptions, AXUIElementCreateApplication,
// AXUIElementSetMessagingTimeout, AXUIElementCopyAttributeValue and AXUIElementPerformAction; on
// Linux the simulated Mac answers them (platform/sim/accessibility.hpp). Implementations are
// thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core_foundation.hpp"

namespace corvalin::platform {

using AxError = std::int32_t;  // the AXError codes

namespace ax {

inline constexpr AxError success = 0;
inline constexpr AxError failure = -25200;
inline constexpr AxError illegal_argument = -25201;
inline constexpr AxError invalid_element = -25202;  // the element no longer exists
inline constexpr AxError cannot_complete = -25204;  // the application did not answer in time
inline constexpr AxError attribute_unsupported = -25205;
inline constexpr AxError action_unsupported = -25206;
inline constexpr AxError api_disabled = -25211;     // the agent is not trusted
inline constexpr AxError no_value = -25212;

}  // namespace ax

struct AxAttributeValue {
  AxError error = ax::success;
  std::optional<cf::Value> value;  // may be missing even on success
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether the agent is trusted for Accessibility. Only with `prompt` may the system ask the user
  // to grant it.
  virtual bool is_process_trusted(bool prompt) = 0;

  // The element standing for the application of that process. Always made; calls on it fail when
  // there is no such application.
  virtual cf::ObjectRef create_application(std::int32_t pid) = 0;

  // How long calls on elements of the element's application may wait for an answer, from now on.
  virtual AxError set_messaging_timeout(const cf::ObjectRef& element, float seconds) = 0;

  virtual AxAttributeValue copy_attribute_value(const cf::ObjectRef& element, std::string_view attribute) = 0;

  virtual AxError perform_action(const cf::ObjectRef& element, std::string_view action) = 0;
};

}  // namespace corvalin::platform
