#pragma once

// The desktop's managed state: AppState, registered with the application before it is built and
// looked up by every IPC command, the set-up hook, the exit and the desktop's tasks. It holds the
// agent slot, the account client of the web API behind the account lock, the counter that lets a
// running sign-in notice that it was cancelled, and whether sign-in is configured at all.
//
// Lock order: the account lock, then the agent slot, then the agent's settings lock. Nobody waits
// for the account lock while holding the agent slot, and no blocking lock is held across a wait
// for either. The exit only tries the locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/agent_slot.hpp"
#include "app/http_client.hpp"
#include "support/async_mutex.hpp"
#include "support/task.hpp"

namespace corvalin::desktop {

// The signed-in account's token pair ("accessToken", "refreshToken"); opaque to the program, and
// never logged or shown.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
};

// A sign-in waiting in the browser.
struct PendingLogin {
  std::string state;  // URL-safe base64 of 32 random bytes, without padding
  std::chrono::steady_clock::time_point started_at;
};

// The account client of the web API; touched only under the account lock.
struct AuthClient {
  std::optional<std::string> api_base_url;  // none: no usable web API is configured
  std::optional<Tokens> tokens;
  std::optional<PendingLogin> pending_login;
  std::shared_ptr<const HttpClient> http_client;
};

// A value behind an asynchronous lock (waiting suspends the task; the guard may be held across
// waits for the network).
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncLocked;
    Guard(support::AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    support::AsyncMutex::Guard lock_;
    T* value_;
  };

  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  support::Task<Guard> lock() {
    auto locking = mutex_.lock();
    auto guard = co_await std::move(locking);
    co_return Guard(std::move(guard), &value_);
  }
  std::optional<Guard> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &value_);
  }

 private:
  support::AsyncMutex mutex_;
  T value_;
};

class AppState {
 public:
  // The slot empty, no tokens, no sign-in waiting; sign-in is configured exactly when there is a
  // web API base address.
  AppState(std::optional<std::string> api_base_url, std::shared_ptr<const HttpClient> http_client)
      : account(AuthClient{.api_base_url = api_base_url, .http_client = std::move(http_client)}),
        login_configured(api_base_url.has_value()) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The started agent, stored once by the set-up hook; empty until then.
  app::AgentSlot agent;
  // The account lock.
  AsyncLocked<AuthClient> account;
  // Advanced by each sign-in, its cancellation and sign-out; read and changed without a lock.
  std::atomic<std::uint64_t> login_generation{0};
  const bool login_configured;
};

}  // namespace corvalin::desktop
