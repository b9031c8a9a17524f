#pragma once

// The notification plug-in: shows a desktop notification with a title and a body. Showing never
// blocks the caller: the notification is handed to a worker of the plug-in, and one that cannot
// be shown (no notification server, a server that does not answer) is dropped without a word.

#include <memory>
#include <string>

namespace corvalin::shell {

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Any thread; returns at once. The body is plain text (escaped where the server reads markup).
  virtual void show(std::string title, std::string body) = 0;
};

// The system's notifications (org.freedesktop.Notifications on the session bus, on Linux).
std::shared_ptr<Notifications> system_notifications(std::string application_name);

}  // namespace corvalin::shell
