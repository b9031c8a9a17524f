#pragma once

// The parking mechanism under every channel and the async mutex: one lock, one condition
// variable for blocked threads, and a FIFO of parked coroutines. A coroutine parks with a
// readiness check that runs under the lock, so a wake can never slip between check and park.
// A parked coroutine leaves the queue exactly once: woken, cancelled (through its cancellation
// slot, e.g. by `||`), or timed out at its own deadline.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/support/task.hpp"

namespace corvalin::support::detail {

enum class Wake { Ready, Cancelled, TimedOut };

class WaitState : public std::enable_shared_from_this<WaitState> {
 public:
  using Clock = std::chrono::steady_clock;
  // The parked coroutine's completion handler, type-erased. (Not any_completion_handler: that one
  // installs its own proxy in the cancellation slot, replacing ours.)
  using Handler = std::function<void(Wake)>;

  virtual ~WaitState() = default;

  std::mutex mutex;
  std::condition_variable cv;

  // With `mutex` held: wakes every parked coroutine and blocked thread.
  void wake_all_locked() {
    cv.notify_all();
    while (!parked_.empty()) {
      Parked p = std::move(parked_.front());
      parked_.pop_front();
      finish(std::move(p), Wake::Ready);
    }
  }

  // With `mutex` held: wakes the longest-parked coroutine (FIFO). False when none was parked.
  bool wake_one_locked() {
    if (parked_.empty()) return false;
    Parked p = std::move(parked_.front());
    parked_.pop_front();
    finish(std::move(p), Wake::Ready);
    return true;
  }

  bool has_parked_locked() const { return !parked_.empty(); }
  std::size_t parked_count_locked() const { return parked_.size(); }

  // Parks the calling coroutine until woken, unless `ready()` (run under `mutex`) already holds.
  // Not itself a coroutine: g++ 12 can destroy a capturing temporary inside a co_await twice.
  template <class Ready>
  auto park(Ready ready, std::optional<Clock::time_point> deadline = std::nullopt) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Wake)>(
        [self = shared_from_this(), ready = std::move(ready), deadline](auto handler) mutable {
          self->initiate(std::move(handler), ready, deadline);
        },
        asio::use_awaitable);
  }

 private:
  struct Parked {
    std::uint64_t id;
    Handler handler;
    asio::any_io_executor executor;             // where the handler resumes
    std::shared_ptr<asio::steady_timer> timer;  // the deadline, if any
  };

  static void finish(Parked parked, Wake why) {
    if (parked.timer && why != Wake::TimedOut) {
      auto timer = std::move(parked.timer);
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    complete(std::move(parked.handler), parked.executor, why);
  }

  static void complete(Handler handler, const asio::any_io_executor& executor, Wake why) {
    asio::post(executor, [h = std::move(handler), why]() mutable { h(why); });
  }

  // Removes the parked coroutine `id` (if it is still parked) and completes it with `why`.
  void unpark(std::uint64_t id, Wake why) {
    std::unique_lock lock(mutex);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->id == id) {
        Parked p = std::move(*it);
        parked_.erase(it);
        lock.unlock();
        finish(std::move(p), why);
        return;
      }
    }
  }

  template <class H>
  static Handler erase(H handler) {
    return [h = std::make_shared<H>(std::move(handler))](Wake why) { std::move (*h)(why); };
  }

  template <class H, class Ready>
  void initiate(H handler, Ready& ready, std::optional<Clock::time_point> deadline) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      complete(erase(std::move(handler)), executor, Wake::Ready);
      return;
    }
    const std::uint64_t id = next_id_++;
    std::weak_ptr<WaitState> weak = shared_from_this();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak, id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->unpark(id, Wake::Cancelled);
      });
    }
    std::shared_ptr<asio::steady_timer> timer;
    if (deadline) {
      timer = std::make_shared<asio::steady_timer>(executor, *deadline);
      timer->async_wait([weak, id](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->unpark(id, Wake::TimedOut);
      });
    }
    parked_.push_back(Parked{id, erase(std::move(handler)), std::move(executor), std::move(timer)});
  }

  std::deque<Parked> parked_;
  std::uint64_t next_id_ = 1;
};

}  // namespace corvalin::support::detail
