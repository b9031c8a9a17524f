#pragma once

// The tray icon on Linux: a StatusNotifierItem whose menu is published over D-Bus
// (com.canonical.dbusmenu), through libayatana-appindicator. Main thread only, like the rest of
// the GTK back-end.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/backend.hpp"
#include "support/result.hpp"

namespace corvalin::shell::gtk {

class Tray {
 public:
  // The icon with its menu, shown at once; `chosen` gets the id of each item the user activates.
  // The icon image is written as a PNG into the layout's private folder (left out without one).
  [[nodiscard]] static Result<std::unique_ptr<Tray>, std::string> create(
      const TrayLayout& layout, std::function<void(std::string_view item_id)> chosen);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  [[nodiscard]] Result<void, std::string> set_text(std::string_view item_id, std::string_view text);
  TrayState state() const;

  struct Parts;

 private:
  explicit Tray(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace corvalin::shell::gtk
