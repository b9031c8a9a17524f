#pragma once

// A mutex for coroutines: waiters are served first come, first served; the guard is movable and
// unlocks when destroyed. Lock with a time limit only through lock_for (never by racing lock()
// against a timer, which could drop a lock that was handed over at the same moment).

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "support/task.hpp"
#include "support/wait_state.hpp"

namespace corvalin::support {

class AsyncMutex {
  struct State : detail::WaitState {
    bool locked = false;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    // Hands the lock to the longest waiter, or frees it.
    void unlock() {
      if (!state_) return;
      auto state = std::move(state_);
      detail::Wakes wakes;
      std::lock_guard lock(state->mutex);
      // The lock passes directly to the next waiter, which resumes owning it.
      if (!state->wake_one_locked(wakes)) state->locked = false;
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Throws operation_aborted only when the coroutine is cancelled.
  Task<Guard> lock() {
    auto guard = co_await lock_impl(std::nullopt);
    if (!guard) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*guard);
  }

  // Waits at most `limit` for the lock; nothing when it could not be had in time.
  Task<std::optional<Guard>> lock_for(std::chrono::steady_clock::duration limit) {
    return lock_impl(std::chrono::steady_clock::now() + limit);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  // Coroutines waiting for the lock now.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->parked_count_locked();
  }

  bool is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }

 private:
  Task<std::optional<Guard>> lock_impl(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto state = state_;
    if (detail::is_cancelled(co_await detail::cancellation_requested())) co_return std::nullopt;
    // Free and nobody waiting: take it at once. Otherwise join the queue; a wake hands us the lock.
    auto why = co_await state->park(
        [&] {
          if (state->locked || state->has_parked_locked()) return false;
          state->locked = true;
          return true;
        },
        deadline);
    if (why == detail::Wake::Ready) co_return Guard(state);
    co_return std::nullopt;
  }

  std::shared_ptr<State> state_;
};

}  // namespace corvalin::support
