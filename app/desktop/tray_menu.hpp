#pragma once

// The tray icon with its two-item menu ("open_settings", "quit"), the record through which the
// menu is relabelled when the language changes, and the settings window's close listener: closing
// the window only hides it, and the program lives on in the tray.

#include <memory>
#include <string_view>

#include "app/shell/application.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::desktop {

// The tray menu's items, registered as managed state once the tray exists (readable from any
// thread); it exists only for relabelling.
struct TrayMenuItems {
  shell::MenuItem open_settings;
  shell::MenuItem quit;
};

// Main thread (the set-up hook): the two items labelled in `language`, TrayMenuItems registered
// (an earlier registration stays), the tray icon built with the application's default window icon
// and on_tray_menu_event. An error with the framework's text when an item, the menu or the icon
// cannot be created.
[[nodiscard]] Result<void, std::string> create_tray_menu(shell::App& app, std::string_view language);

// Main thread: "quit" asks the application to exit with code 0; "open_settings" shows the settings
// window; any other id does nothing.
void on_tray_menu_event(shell::App& app, std::string_view item_id);

// Main thread, for each event of the settings window: a close request is prevented and the window
// hidden instead.
void on_settings_window_event(shell::App& app, const shell::WindowEvent& event);

// Any thread: sets both items' labels to those of `language` on the main thread and waits for it;
// nothing when the tray does not exist yet. A failure leaves that item's label as it was.
support::Task<void> relabel_tray_menu(std::shared_ptr<shell::App> app, std::string_view language);

}  // namespace corvalin::desktop
