#pragma once

// The application framework the desktop is built on: a builder that takes the plug-ins in
// order, managed state by type, the IPC command handler, the set-up hook and the run-event
// handler; the built App owns the window back-end, the asynchronous runtime the commands run on,
// the page bridge and the events to the page. Every window and web-view call goes through the
// back-end's main-thread dispatcher.

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "app/shell/backend.hpp"
#include "app/shell/context.hpp"
#include "app/shell/invocation.hpp"
#include "app/shell/json.hpp"
#include "app/shell/login_item.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/url_opener.hpp"
#include "app/shell/window_position.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace corvalin::shell {

class App;

// What the event loop reports about the application as a whole.
struct RunEvent {
  enum Kind { Ready, ExitRequested, Exit, Reopen };
  RunEvent(Kind kind, bool has_visible_windows = false) : kind(kind), has_visible_windows(has_visible_windows) {}
  bool operator==(const RunEvent&) const = default;

  Kind kind;
  // Reopen (the application opened again while it runs): whether a window of it is visible.
  bool has_visible_windows = false;
};

// What happens to a window, reported on the main thread to the window's listeners.
struct WindowEvent {
  enum Kind { CloseRequested, Moved };
  Kind kind;
  int x = 0;  // Moved: the window's new position on the screen
  int y = 0;
  // CloseRequested: a listener that keeps the window sets this through prevent_close().
  bool* close_prevented = nullptr;

  void prevent_close() const {
    if (close_prevented) *close_prevented = true;
  }
};

// One item of the tray's menu: a handle through which its text changes.
struct MenuItem {
  std::string id;
};

struct TraySettings {
  std::vector<MenuItemSpec> items;   // in menu order
  const WindowIcon* icon = nullptr;  // none: the tray shows no image of its own
};

// Main thread. Returns whether it took the call (false: the framework answers "not found"). It
// must not block: a body runs as a task of its own.
using InvokeHandler = std::function<bool(App& app, Invocation call)>;
// Main thread, once the loop is ready; an error ends the process.
using SetupHook = std::function<Result<void, std::string>(App& app)>;
using RunEventHandler = std::function<void(App& app, RunEvent event)>;
// Main thread, for every event of the window it listens to.
using WindowEventHandler = std::function<void(App& app, const WindowEvent& event)>;
// Main thread: the id of the tray menu item the user chose.
using TrayMenuHandler = std::function<void(App& app, std::string_view item_id)>;
// A runtime worker: the program was launched again; the launch's arguments and working folder.
using SecondInstanceHandler = std::function<void(App& app, const SecondLaunch& launch)>;

class Builder {
 public:
  Builder& plugin(std::string name);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    managed_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(value));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& url_opener(std::shared_ptr<UrlOpener> opener);
  Builder& login_item(std::shared_ptr<LoginItem> item);
  // The single-instance plug-in: this process holds the claim; later launches reach `handler`.
  Builder& single_instance(std::unique_ptr<InstanceLock> claim, SecondInstanceHandler handler);
  // The window-state plug-in: the settings window's position kept in `file`.
  Builder& window_state(std::filesystem::path file);

  std::shared_ptr<App> build(ApplicationContext context, std::unique_ptr<WindowBackend> backend);

 private:
  std::vector<std::string> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  std::shared_ptr<UrlOpener> opener_;
  std::shared_ptr<LoginItem> login_item_;
  std::unique_ptr<InstanceLock> instance_;
  SecondInstanceHandler second_instance_;
  std::optional<std::filesystem::path> window_state_file_;
};

struct EmittedEvent {
  std::string event;
  Json payload;
};

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();

  // Runs the event loop on the calling (main) thread until exit() and returns its exit code.
  int run(RunEventHandler handler);
  // Any thread: ends the loop with `code` (after the ExitRequested and Exit run events).
  void exit(int code);

  // Any thread: the managed value of type T, or nullptr.
  template <class T>
  std::shared_ptr<T> state() const {
    std::shared_lock lock(managed_mutex_);
    const auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Any thread: registers `value` unless a value of type T is registered already (which stays).
  // Whether it was registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(managed_mutex_);
    return managed_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  const ApplicationContext& context() const { return context_; }
  const std::vector<std::string>& plugins() const { return plugins_; }
  support::Runtime& runtime() { return runtime_; }
  // The URL opener and launch-at-login plug-ins' services; nullptr when not given to the builder.
  const std::shared_ptr<UrlOpener>& url_opener() const { return opener_; }
  const std::shared_ptr<LoginItem>& login_item() const { return login_item_; }

  // Any thread: sends an event to the page's listeners of `event`.
  void emit(std::string event, Json payload);
  // Any thread: shows and focuses, or hides, the settings window.
  void show_window();
  void hide_window();

  // Main thread: the window and web view as they are now.
  WindowState window_state() const { return backend_->window_state(); }
  // Main thread: `handler` hears every event of the window `label`; an error when there is none.
  Result<void, std::string> on_window_event(std::string_view label, WindowEventHandler handler);
  // Main thread: moves the window `label` to its saved position (the window-state plug-in), when
  // one is saved and lies on a monitor that is there now.
  void restore_window_position(std::string_view label);

  // Main thread: creates the tray icon with its menu; the items' handles in menu order.
  Result<std::vector<MenuItem>, std::string> create_tray(TraySettings settings, TrayMenuHandler handler);
  // Any thread: changes an item's text on the main thread, then calls `done` there.
  void set_menu_item_text(const MenuItem& item, std::string text, std::function<void(Result<void, std::string>)> done);
  // Any thread: runs `work` on the main thread with the back-end.
  void on_main(std::function<void(WindowBackend&)> work);

  // Main thread: a message of the page's script, as the back-end hands it over.
  void handle_page_message(std::string_view text, std::string_view document_uri);
  // The launch's bridge key (the test door writes calls as the bridge does).
  const std::string& bridge_key() const { return bridge_key_; }
  // Before run(): also reports every emitted event, every text delivered to the page (answers
  // and events) and the start of each document of the top frame, to the observers, on the main
  // thread (the test door).
  void observe_events(std::function<void(const EmittedEvent&)> observer);
  void observe_deliveries(std::function<void(const std::string&)> observer);
  void observe_documents(std::function<void()> observer);

 private:
  friend class Builder;
  App(ApplicationContext context, std::unique_ptr<WindowBackend> backend);

  void start_window();
  void window_closing();
  void window_moved(int x, int y);
  void save_window_position();
  void serve_second_launches();
  bool allow_navigation(std::string_view uri, bool main_frame, bool user_link, bool new_window);
  void run_framework_command(Invocation call);
  void open_url(Invocation call);
  // Hands an answer to the page, unless the document that made the call has been replaced.
  void deliver_answer(std::uint64_t document, std::uint64_t id, bool ok, const Json& value);
  void deliver(std::string text);

  ApplicationContext context_;
  std::unique_ptr<WindowBackend> backend_;
  support::Runtime runtime_;
  std::vector<std::string> plugins_;
  mutable std::shared_mutex managed_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  RunEventHandler run_event_handler_;
  std::shared_ptr<UrlOpener> opener_;
  std::shared_ptr<LoginItem> login_item_;
  std::unique_ptr<InstanceLock> instance_;
  SecondInstanceHandler second_instance_;
  std::unique_ptr<WindowPositionStore> window_positions_;  // main thread only
  const std::string bridge_key_;
  // Main thread only:
  std::map<std::uint64_t, std::string> listeners_;  // listener id -> event name
  std::uint64_t next_listener_ = 1;
  std::uint64_t document_ = 0;  // counts the documents the top frame has held
  std::function<void(const EmittedEvent&)> event_observer_;
  std::function<void(const std::string&)> delivery_observer_;
  std::function<void()> document_observer_;
  std::vector<WindowEventHandler> window_listeners_;
  TrayMenuHandler tray_handler_;
  bool exiting_ = false;
};

}  // namespace corvalin::shell
