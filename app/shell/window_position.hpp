#pragma once

// The window-state plug-in's record: the windows' positions on the screen (position only), kept
// current as a window moves and written to its file ({"settings": {"x": 123, "y": 77}}) when the
// window is hidden and at exit. Main thread only.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace corvalin::shell {

struct WindowPosition {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPosition&) const = default;
};

class WindowPositionStore {
 public:
  // Reads `file`; a missing or unreadable file gives no positions.
  explicit WindowPositionStore(std::filesystem::path file);

  std::optional<WindowPosition> position(std::string_view label) const;
  void moved(std::string_view label, WindowPosition position);
  // Writes every position (atomically, 0600) when one changed since the last write.
  [[nodiscard]] Result<void, std::string> save();

 private:
  std::filesystem::path file_;
  std::map<std::string, WindowPosition, std::less<>> positions_;
  bool changed_ = false;
};

}  // namespace corvalin::shell
