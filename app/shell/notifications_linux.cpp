#include "app/shell/notifications.hpp"

#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvalin::shell {

namespace {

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

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next)
    if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

void show_now(const Pending& item) {
  std::string body = item.body;
  if (server_reads_markup()) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  NotifyNotification* notification = notify_notification_new(item.title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  notify_notification_show(notification, &error);  // a failure is dropped
  if (error != nullptr) g_error_free(error);
  g_object_unref(notification);
}

void work(std::shared_ptr<Queue> queue, std::string application_name) {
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
    if (!initialised) initialised = notify_init(application_name.c_str());
    if (initialised) show_now(item);
  }
  if (initialised) notify_uninit();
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
