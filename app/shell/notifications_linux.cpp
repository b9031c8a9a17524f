#include "app/shell/notifications.hpp"

#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "support/shared_library.hpp"

namespace corvalin::shell {

namespace {

// libnotify (and GLib through it), loaded by the worker before its first notification, not with
// the program: the headless agent never maps it nor GLib, GIO and what they bring.
struct Notify {
  decltype(&::notify_init) init = nullptr;
  decltype(&::notify_uninit) uninit = nullptr;
  decltype(&::notify_get_server_caps) get_server_caps = nullptr;
  decltype(&::notify_notification_new) notification_new = nullptr;
  decltype(&::notify_notification_show) notification_show = nullptr;
  decltype(&::g_list_free_full) list_free_full = nullptr;
  decltype(&::g_free) free = nullptr;
  decltype(&::g_markup_escape_text) markup_escape_text = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
};

// Loaded once; nothing when the library cannot be loaded (notifications are then dropped).
const Notify* load_notify() {
  static const std::optional<Notify> loaded = []() -> std::optional<Notify> {
    auto library = support::SharedLibrary::open("libnotify.so.4");
    if (!library) return std::nullopt;
    Notify notify;
    library->find("notify_init", notify.init);
    library->find("notify_uninit", notify.uninit);
    library->find("notify_get_server_caps", notify.get_server_caps);
    library->find("notify_notification_new", notify.notification_new);
    library->find("notify_notification_show", notify.notification_show);
    library->find("g_list_free_full", notify.list_free_full);
    library->find("g_free", notify.free);
    library->find("g_markup_escape_text", notify.markup_escape_text);
    library->find("g_error_free", notify.error_free);
    library->find("g_object_unref", notify.object_unref);
    if (!library->complete()) return std::nullopt;
    return notify;
  }();
  return loaded ? &*loaded : nullptr;
}

using Clock = std::chrono::steady_clock;

// Notifications waiting longer than this behind a server that does not answer are dropped; so
// is any beyond the queue's length. (Each call to the server also ends after the bus's reply
// time limit.)
constexpr auto stale_after = std::chrono::seconds(30);
constexpr std::size_t max_waiting = 8;

struct Pending {
  std::string title;
  std::string body;
  Clock::time_point queued;
};

// What the worker and the plug-in share; the worker outlives the plug-in when a call hangs.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Pending> waiting;
  bool closed = false;
};

bool server_reads_markup(const Notify& notify) {
  GList* caps = notify.get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next)
    if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
  notify.list_free_full(caps, notify.free);
  return markup;
}

void show_now(const Notify& notify, const Pending& item) {
  std::string body = item.body;
  if (server_reads_markup(notify)) {
    gchar* escaped = notify.markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    notify.free(escaped);
  }
  NotifyNotification* notification = notify.notification_new(item.title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  notify.notification_show(notification, &error);  // a failure is dropped
  if (error != nullptr) notify.error_free(error);
  notify.object_unref(notification);
}

void work(std::shared_ptr<Queue> queue, std::string application_name) {
  const Notify* notify = nullptr;
  bool initialised = false;
  for (;;) {
    Pending item;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->closed || !queue->waiting.empty(); });
      if (queue->waiting.empty()) break;
      item = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    if (Clock::now() - item.queued > stale_after) continue;
    if (notify == nullptr) notify = load_notify();
    if (notify == nullptr) continue;
    if (!initialised) initialised = notify->init(application_name.c_str());
    if (initialised) show_now(*notify, item);
  }
  if (initialised) notify->uninit();
}

class LibnotifyNotifications final : public Notifications {
 public:
  explicit LibnotifyNotifications(std::string application_name) {
    std::thread(work, queue_, std::move(application_name)).detach();
  }
  ~LibnotifyNotifications() override {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->ready.notify_all();
  }

  void show(std::string title, std::string body) override {
    std::lock_guard lock(queue_->mutex);
    if (queue_->waiting.size() >= max_waiting) return;
    queue_->waiting.push_back(Pending{std::move(title), std::move(body), Clock::now()});
    queue_->ready.notify_one();
  }

 private:
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace

std::shared_ptr<Notifications> system_notifications(std::string application_name) {
  return std::make_shared<LibnotifyNotifications>(std::move(application_name));
}

}  // namespace corvalin::shell
