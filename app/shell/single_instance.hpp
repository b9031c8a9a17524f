#pragma once

// The single-instance plug-in: one running instance per settings folder. The instance holds an
// exclusive lock on a file in a private folder (0700) and listens on a Unix socket beside it; a
// later launch finds the lock taken, hands its command line and working folder over through the
// socket and ends. The socket answers only processes of the same user.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "support/result.hpp"

namespace corvalin::shell {

// What a later launch hands over.
struct SecondLaunch {
  std::vector<std::string> arguments;  // its command line, the program's name first
  std::string working_directory;
};

// How long a later launch keeps trying to reach the running instance (which may still be
// opening its socket) before it gives up.
inline constexpr std::chrono::seconds hand_over_patience{30};
// How long the running instance waits for a connected launch's hand-over line; a connection that
// has not sent it whole by then is dropped, so none is held open for good.
inline constexpr std::chrono::seconds hand_over_read_limit{10};

class InstanceLock {
 public:
  // Claims the instance of `folder` (created private when missing; a folder of another user is
  // refused). The lock of the running instance, or nullptr when another instance runs and took
  // `launch` over (this process should end). An error when neither can be done in `patience`.
  [[nodiscard]] static Result<std::unique_ptr<InstanceLock>, std::string> claim(
      const std::filesystem::path& folder, const SecondLaunch& launch,
      std::chrono::milliseconds patience = hand_over_patience);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Answers later launches as tasks on `executor`; each launch goes to `handler` (on a runtime
  // worker) before the launch is told it may end. Each has `read_limit` to hand itself over. Once.
  void serve(boost::asio::any_io_executor executor, std::function<void(SecondLaunch)> handler,
             std::chrono::milliseconds read_limit = hand_over_read_limit);

  // The private folder, open (for *at() calls) and by path, valid while the lock lives.
  int folder_fd() const;
  const std::filesystem::path& folder() const;

  struct State;

 private:
  explicit InstanceLock(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// This process's launch as the system started it (Linux: /proc/self/cmdline, the current folder).
SecondLaunch this_launch();

}  // namespace corvalin::shell
