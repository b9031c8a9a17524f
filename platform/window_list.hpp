#pragma once

// The window server's list of windows (Core Graphics' CGWindowListCopyWindowInfo), of which the
// agent reads each window's owning process and name.
//
// On macOS `copy_window_info` forwards to CGWindowListCopyWindowInfo and hands each window's
// dictionary over as the members below; on Linux the simulated Mac answers it
// (platform/sim/apps.hpp). Implementations are thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_foundation.hpp"

namespace corvalin::platform {

namespace window_list {

// kCGWindowListExcludeDesktopElements: leave out the desktop's own windows.
inline constexpr std::uint32_t option_exclude_desktop_elements = 16;
// kCGNullWindowID: the list is relative to no window.
inline constexpr std::uint32_t null_window_id = 0;

// Keys of a window's description.
inline constexpr std::string_view owner_pid_key = "kCGWindowOwnerPID";  // a number
inline constexpr std::string_view name_key = "kCGWindowName";           // a string, often missing

}  // namespace window_list

// One window's description: its members by key (a CFDictionary).
using WindowDescription = std::map<std::string, cf::Value, std::less<>>;

class WindowList {
 public:
  virtual ~WindowList() = default;

  // The descriptions of the windows the options select, front to back; nothing when the list is
  // unavailable.
  virtual std::optional<std::vector<WindowDescription>> copy_window_info(std::uint32_t options,
                                                                         std::uint32_t relative_to_window) const = 0;
};

}  // namespace corvalin::platform
