#pragma once

// A window back-end without a window system: the window and the page are records, the main loop
// is a queue served by the thread that calls run(). The page runs no script; a test (or the test
// door) plays the page by posting the texts its bridge would post and reading what the shell
// delivered. Thread-safe: the records are read under a lock from any thread.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/shell/backend.hpp"

namespace corvalin::shell {

class HeadlessBackend final : public WindowBackend {
 public:
  void post(std::function<void()> work) override;
  bool on_main_thread() const override;

  void create_window(const SettingsWindowConfig& config, const EmbeddedAssetMap& assets, std::string bridge_script,
                     std::string start, BackendHooks hooks) override;
  void show_window() override;
  void hide_window() override;
  void request_close() override;
  void destroy_window() override;
  void move_window(int x, int y) override;
  std::vector<MonitorArea> monitors() const override;
  WindowState window_state() const override;
  void load(std::string_view uri) override;
  void deliver_to_page(std::string json_text) override;
  void evaluate_script(std::string script, std::function<void(Result<std::string, std::string>)> done) override;
  void snapshot_png(std::function<void(Result<std::string, std::string>)> done) override;
  Result<void, std::string> create_tray(const TrayLayout& layout,
                                        std::function<void(std::string_view item_id)> chosen) override;
  Result<void, std::string> set_menu_item_text(std::string_view item_id, std::string_view text) override;
  TrayState tray_state() const override;
  int run(std::function<void()> ready) override;
  void quit(int exit_code) override;

  // What a page would do, from any thread (carried out on the main thread):
  // its script posts a text to the bridge's message handler;
  void page_posts(std::string text);
  // it asks to go to `uri` (a link, a form, a frame, window.open);
  void page_navigates(std::string uri, bool main_frame, bool user_link, bool new_window);
  // its content process dies.
  void web_process_dies();
  // What the user would do, from any thread: click the application's Dock icon; choose a tray
  // menu item. And the screen's monitors changing (one 1280 x 1024 monitor at first).
  void dock_clicked();
  void choose_menu_item(std::string id);
  void set_monitors(std::vector<MonitorArea> monitors);

  // Every text delivered to the page so far; the injected bridge script; loads of the document.
  std::vector<std::string> delivered() const;
  std::string injected_script() const;
  int load_count() const;
  // Waits until `done` holds on the records or the deadline passes (for tests on other threads).
  bool wait_for(const std::function<bool(const HeadlessBackend&)>& done, std::chrono::milliseconds limit) const;

 private:
  void notify() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  bool ended_ = false;  // the loop has returned: posted work is dropped
  std::thread::id main_thread_;
  WindowState state_;
  std::optional<SettingsWindowConfig> config_;
  std::string injected_;
  std::vector<std::string> delivered_;
  int loads_ = 0;
  std::vector<MonitorArea> monitors_{MonitorArea{0, 0, 1280, 1024}};
  TrayState tray_;
  BackendHooks hooks_;  // main thread only
  std::function<void(std::string_view)> menu_chosen_;  // main thread only
};

}  // namespace corvalin::shell
