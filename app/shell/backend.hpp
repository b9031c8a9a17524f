#pragma once

// The seam between the shell and a window system: one window holding one web view. The GTK and
// WebKit back-end (app/shell/gtk/webkit_backend) shows the real page; the headless back-end
// keeps the window and the page as records for fast tests. Every method except post() runs on
// the main thread; post() is the main-thread dispatcher through which every other thread reaches
// the window.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/asset_map.hpp"
#include "app/shell/context.hpp"
#include "support/result.hpp"

namespace corvalin::shell {

struct WindowState {
  bool created = false;
  bool visible = false;  // mapped on the screen
  int x = 0;             // the window's position on the screen
  int y = 0;
  int width = 0;         // the window's current logical size
  int height = 0;
  int min_width = 0;     // the minimum size hints the window system holds
  int min_height = 0;
  std::string title;
  std::string uri;       // the document the web view shows
};

// A monitor's area on the screen, in the window system's coordinates.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

struct MenuItemSpec {
  std::string id;
  std::string text;
};

// The tray icon and its menu as the back-end is asked to build them.
struct TrayLayout {
  std::vector<MenuItemSpec> items;  // in menu order, all enabled, no shortcuts
  const WindowIcon* icon = nullptr;
  // A private folder of this instance where the icon may be written as a file (fd and path, -1:
  // none).
  int icon_folder_fd = -1;
  std::filesystem::path icon_folder;
};

// The tray as it stands (the headless back-end's record; the tests read it).
struct TrayState {
  bool created = false;
  std::vector<MenuItemSpec> items;
};

// What the back-end reports to the shell, on the main thread.
struct BackendHooks {
  // A text the page's script posted to the bridge's message handler, with the URI of the
  // document that posted it as the web view reports it.
  std::function<void(std::string_view text, std::string_view document_uri)> page_message;
  // Whether the web view (top frame or a sub-frame) may load `uri`; `user_link` when the user
  // clicked a link. Asked before every navigation and for every request of a new window.
  std::function<bool(std::string_view uri, bool main_frame, bool user_link, bool new_window)> navigation;
  // The web view's content process ended without being asked to.
  std::function<void()> web_process_ended;
  // The user asked to close the window.
  std::function<void()> close_requested;
  // The window moved to (x, y); it was hidden.
  std::function<void(int x, int y)> moved;
  std::function<void()> hidden;
  // The application was opened again while it runs (a click on its Dock icon).
  std::function<void()> reopen;
  // A new document took the top frame (the first load, a reload, a navigation within the app):
  // its bridge numbers its calls afresh, so answers to the calls of the one before must not
  // reach it.
  std::function<void()> document_started;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  // Any thread: runs `work` on the main thread, in posting order, while the loop runs; what the
  // loop does not run before it ends may be dropped unrun.
  virtual void post(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;

  // Creates the window from its configuration, hidden when it says so, with the bridge injected
  // at document start into the top frame only, the app's scheme answered from `assets`, and
  // `start` loaded.
  virtual void create_window(const SettingsWindowConfig& config, const EmbeddedAssetMap& assets,
                             std::string bridge_script, std::string start, BackendHooks hooks) = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // Asks to close the window as its close button does (close_requested follows).
  virtual void request_close() = 0;
  // Takes the window away for good.
  virtual void destroy_window() = 0;
  virtual void move_window(int x, int y) = 0;
  virtual std::vector<MonitorArea> monitors() const = 0;
  virtual WindowState window_state() const = 0;
  virtual void load(std::string_view uri) = 0;

  // Calls the bridge's delivery function with `json_text` as its one string argument (never
  // pasted into script text).
  virtual void deliver_to_page(std::string json_text) = 0;

  // Runs script in the page and hands back its value as JSON text (GTK only; awaits promises).
  virtual void evaluate_script(std::string script, std::function<void(Result<std::string, std::string>)> done) = 0;
  // A PNG of the web view's visible part (GTK only).
  virtual void snapshot_png(std::function<void(Result<std::string, std::string>)> done) = 0;

  // The tray icon with its menu; `chosen` gets the id of each item the user picks.
  virtual Result<void, std::string> create_tray(const TrayLayout& layout,
                                                std::function<void(std::string_view item_id)> chosen) = 0;
  virtual Result<void, std::string> set_menu_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual TrayState tray_state() const = 0;

  // Runs the main loop on the calling (main) thread; `ready` runs once it serves. Returns the
  // code given to quit().
  virtual int run(std::function<void()> ready) = 0;
  virtual void quit(int exit_code) = 0;
};

}  // namespace corvalin::shell
