/*
 * Runs the window back-end on plain records instead of a window. run() serves a queue of posted
 * work on the thread that called it, until quit() sets an exit code. Each mutator changes the
 * window, tray or page records under mutex_ and then wakes changed_. The page_*, dock_clicked,
 * web_process_dies and choose_menu_item calls act for the page and the user by posting work that
 * calls the hooks on the loop's thread, while readers and wait_for return copies under the lock.
 */
#include "app/shell/headless_backend.hpp"

#include <algorithm>
#include <utility>

namespace corvalin::shell {

void HeadlessBackend::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // The check and the push share the lock with run()'s teardown, so a work item either lands in
    // the queue that run() swaps out or is refused, and nothing is left behind once ended_ is set.
    if (!ended_) queue_.push_back(std::move(work));
  }
  // Work that comes after the loop ended is dropped here, outside the lock.
  changed_.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  // main_thread_ is set only when run() starts, so before that it holds a default id and this is
  // false on every thread.
  return std::this_thread::get_id() == main_thread_;
}

void HeadlessBackend::notify() const { changed_.notify_all(); }

void HeadlessBackend::create_window(const SettingsWindowConfig& config, const EmbeddedAssetMap&,
                                    std::string bridge_script, std::string start, BackendHooks hooks) {
  // hooks_ is written outside the lock because it is read only on the main thread.
  hooks_ = std::move(hooks);
  {
    std::lock_guard lock(mutex_);
    config_ = config;
    state_.created = true;
    state_.visible = config.visible;
    state_.title = config.title;
    state_.min_width = static_cast<int>(config.min_width);
    state_.min_height = static_cast<int>(config.min_height);
    injected_ = std::move(bridge_script);
  }
  // load() runs after the lock is released because it takes mutex_ itself and calls
  // document_started, which may call back into this back-end.
  load(start);
}

void HeadlessBackend::show_window() {
  {
    std::lock_guard lock(mutex_);
    if (!state_.created) return;
    // A zero width marks a window that was never sized, so only the first show takes the
    // configured size; later shows keep whatever size the window has.
    if (state_.width == 0) {
      state_.width = static_cast<int>(config_->width);
      state_.height = static_cast<int>(config_->height);
    }
    state_.visible = true;
  }
  notify();
}

void HeadlessBackend::hide_window() {
  bool was_visible = false;
  {
    std::lock_guard lock(mutex_);
    // exchange yields the previous visibility, so hidden fires only on a change from visible to
    // hidden and not on a second hide.
    was_visible = std::exchange(state_.visible, false);
  }
  if (was_visible && hooks_.hidden) hooks_.hidden();
  notify();
}

void HeadlessBackend::request_close() {
  // window_state() copies the record under the lock, so the hook is called while the lock is not
  // held.
  if (window_state().created && hooks_.close_requested) hooks_.close_requested();
}

void HeadlessBackend::destroy_window() {
  {
    std::lock_guard lock(mutex_);
    // The default record clears created, so later show, move and close requests do nothing until
    // create_window runs again.
    state_ = WindowState{};
  }
  notify();
}

void HeadlessBackend::move_window(int x, int y) {
  {
    std::lock_guard lock(mutex_);
    if (!state_.created) return;
    state_.x = x;
    state_.y = y;
  }
  // moved is called after unlocking, so the hook can read the records without blocking on the
  // non-recursive mutex.
  if (hooks_.moved) hooks_.moved(x, y);
  notify();
}

std::vector<MonitorArea> HeadlessBackend::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

Result<void, std::string> HeadlessBackend::create_tray(const TrayLayout& layout,
                                                      std::function<void(std::string_view item_id)> chosen) {
  {
    std::lock_guard lock(mutex_);
    // A second create_tray fails and leaves the first tray's items and callback as they were.
    if (tray_.created) return make_unexpected(std::string("the tray exists already"));
    tray_.created = true;
    tray_.items = layout.items;
  }
  menu_chosen_ = std::move(chosen);
  notify();
  return {};
}

Result<void, std::string> HeadlessBackend::set_menu_item_text(std::string_view item_id, std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    const auto item = std::find_if(tray_.items.begin(), tray_.items.end(),
                                   [&](const MenuItemSpec& layout) { return layout.id == item_id; });
    // An unknown id changes nothing and sends no notification.
    if (item == tray_.items.end()) return make_unexpected("no menu item " + std::string(item_id));
    item->text = std::string(text);
  }
  notify();
  return {};
}

TrayState HeadlessBackend::tray_state() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

WindowState HeadlessBackend::window_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void HeadlessBackend::load(std::string_view uri) {
  {
    std::lock_guard lock(mutex_);
    state_.uri = std::string(uri);
    ++loads_;
  }
  if (hooks_.document_started) hooks_.document_started();
  notify();
}

void HeadlessBackend::deliver_to_page(std::string json_text) {
  {
    std::lock_guard lock(mutex_);
    delivered_.push_back(std::move(json_text));
  }
  notify();
}

void HeadlessBackend::evaluate_script(std::string, std::function<void(Result<std::string, std::string>)> done) {
  // done runs at once on the calling thread, before evaluate_script returns.
  done(make_unexpected(std::string("the headless back-end runs no script")));
}

void HeadlessBackend::snapshot_png(std::function<void(Result<std::string, std::string>)> done) {
  done(make_unexpected(std::string("the headless back-end draws nothing")));
}

int HeadlessBackend::run(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    // ready goes to the front of the queue, so it runs before any work posted before run() began.
    queue_.push_front(std::move(ready));
  }
  while (true) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // An exit code takes precedence over pending work: after quit() the loop stops even if the
      // queue is not empty.
      changed_.wait(lock, [&] { return !queue_.empty() || exit_code_; });
      if (exit_code_) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // The work runs without the lock, so it can post, quit or read the records.
    work();
  }
  // What was posted and never ran goes now, outside the lock: it may hold the App that owns this
  // back-end, which would otherwise never be released.
  std::deque<std::function<void()>> unrun;
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    unrun.swap(queue_);
    // The loop breaks only once exit_code_ holds a value, so this dereference always has one.
    code = *exit_code_;
  }
  unrun.clear();
  return code;
}

void HeadlessBackend::quit(int exit_code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = exit_code;
  }
  notify();
}

void HeadlessBackend::page_posts(std::string text) {
  post([this, text = std::move(text)] {
    // The uri is read when the message is handled, so it is the document current at that moment
    // and not when page_posts was called.
    if (hooks_.page_message) hooks_.page_message(text, window_state().uri);
  });
}

void HeadlessBackend::page_navigates(std::string uri, bool main_frame, bool user_link, bool new_window) {
  post([this, uri = std::move(uri), main_frame, user_link, new_window] {
    // With no navigation hook, every request is refused. Only an allowed main-frame request that
    // opens no new window loads the document; an allowed link in a frame calls the hook but loads
    // nothing.
    const bool allowed = hooks_.navigation && hooks_.navigation(uri, main_frame, user_link, new_window);
    if (allowed && main_frame && !new_window) load(uri);
  });
}

void HeadlessBackend::dock_clicked() {
  post([this] {
    if (hooks_.reopen) hooks_.reopen();
  });
}

void HeadlessBackend::choose_menu_item(std::string id) {
  post([this, id = std::move(id)] {
    // menu_chosen_ stays empty until create_tray, so a choice handled before a tray exists does
    // nothing.
    if (menu_chosen_) menu_chosen_(id);
  });
}

void HeadlessBackend::set_monitors(std::vector<MonitorArea> monitors) {
  std::lock_guard lock(mutex_);
  // No notify follows, so a waiter sees the new monitors only on its next 10 ms slice or on
  // another change.
  monitors_ = std::move(monitors);
}

void HeadlessBackend::web_process_dies() {
  post([this] {
    if (hooks_.web_process_ended) hooks_.web_process_ended();
  });
}

std::vector<std::string> HeadlessBackend::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::string HeadlessBackend::injected_script() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

int HeadlessBackend::load_count() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

bool HeadlessBackend::wait_for(const std::function<bool(const HeadlessBackend&)>& done,
                               std::chrono::milliseconds limit) const {
  // Polls in short slices until the deadline: a change may land between a check and the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    // The lock is dropped at the end of each pass, before done runs again, because done's readers
    // take mutex_ themselves.
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvalin::shell
