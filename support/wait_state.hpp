#pragma once

// The parking mechanism under every channel, the async mutex and the blocking pool's awaiters.
//
// A suspended coroutine is a `Waiter`, completed exactly once by whoever claims it: a wake, its
// cancellation slot (e.g. select, timeout), its own deadline, or the shutdown of its execution
// context. Every waiter is listed with its context's `Hub`; when the runtime stops (or its
// io_context is destroyed) the hub completes every waiter as cancelled and waits for completions in
// flight, so no wake ever reaches a dead io_context.
//
// `WaitState` is one lock, one condition variable for blocked threads, and FIFO queues of parked
// coroutines (one per kind of waiter, so a change wakes only whom it can serve). A coroutine parks
// with a readiness check that runs under the lock, so a wake can never slip between check and park.
// Wakes are collected under the lock into `Wakes` and posted only after the lock is released (a
// post may destroy a handler inline, running destructors that take the same lock). Waking every
// parked coroutine detaches the whole queue at once, so the time under the lock does not grow with
// the number of waiters.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "support/task.hpp"

namespace corvalin::support::detail {

enum class Wake { Ready, Cancelled, TimedOut };

class Hub;

// A suspended coroutine that some party completes exactly once.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  virtual ~Waiter();
  // Completes the waiter as cancelled unless someone else already claimed it.
  virtual void cancel() = 0;

 protected:
  // Lists the waiter with the hub of `executor`'s context. False when that context is shutting
  // down (the caller then completes the waiter as cancelled at once).
  bool enter_hub(const asio::any_io_executor& executor);
  // Leaves the hub, once the completion is posted.
  void leave_hub();

 private:
  friend class Hub;
  std::shared_ptr<Hub> hub_;
  Waiter* hub_prev_ = nullptr;
  Waiter* hub_next_ = nullptr;
};

// Every waiter of one execution context (one per context, through an asio service).
class Hub {
 public:
  // The hub of `executor`'s execution context.
  static std::shared_ptr<Hub> of(const asio::any_io_executor& executor);

  bool enter(Waiter* waiter, std::shared_ptr<Hub> self);
  void leave(Waiter* waiter);
  // Refuses new waiters, cancels every listed one and waits for completions in flight. Idempotent.
  void shutdown();

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool alive_ = true;
  Waiter* head_ = nullptr;
};

// Shuts down the hub of `context` (the Runtime's stop() does, once its workers are joined).
void shut_down_waiters(asio::execution_context& context);

// How a completion reaches its coroutine.
enum class Completion {
  Post,      // queued on the coroutine's executor
  Defer,     // run after the current handler, on this thread when it runs the coroutine's context
  HandOver,  // run at once, inside the call, when this thread runs the coroutine's context; else posted
};

// Completes `handler` with `args` as `how` says.
template <class Handler, class... Args>
void post_completion(Handler handler, Completion how, Args... args) {
  auto executor = asio::get_associated_executor(handler);
  auto run = [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); };
  switch (how) {
    case Completion::Post: asio::post(executor, std::move(run)); return;
    case Completion::Defer: asio::defer(executor, std::move(run)); return;
    case Completion::HandOver: asio::dispatch(executor, std::move(run)); return;
  }
}

// True once the awaiting coroutine was asked to stop. A receive or send checks it only after trying
// once more, so a wake it was handed is never dropped.
inline auto cancellation_requested() { return asio::this_coro::cancellation_state; }
inline bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

class WaitState;

// A coroutine parked on a WaitState.
class Parked : public Waiter {
 public:
  void cancel() override;

 protected:
  // Completes the handler with `why`; called once, outside every lock.
  virtual void resume(Wake why, Completion how) = 0;

 private:
  friend class WaitState;
  friend class Wakes;
  // Guarded by the owner's mutex.
  Parked* prev_ = nullptr;
  Parked* next_ = nullptr;
  std::uint64_t epoch_ = 0;  // the queue generation it joined; stale once the queue is detached
  int kind_ = 0;
  bool linked_ = false;
  std::shared_ptr<Parked> self_;  // the queue's ownership while linked
  std::weak_ptr<WaitState> owner_;
  std::shared_ptr<asio::steady_timer> timer_;  // the deadline, if any
  void finish(Wake why, Completion how);
};

// Parked coroutines taken off a queue under the lock, resumed when this goes (declare it before
// the lock guard so it outlives the guard): deferred, or handed over (Completion).
class Wakes {
 public:
  explicit Wakes(Completion how = Completion::Defer) : how_(how) {}
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes();

 private:
  friend class WaitState;
  // Appends a chain linked through `next_` (a single node, or a whole detached queue).
  void add(Parked* head, Parked* tail, std::size_t count);
  Parked* head_ = nullptr;
  Parked* tail_ = nullptr;
  std::size_t count_ = 0;
  Completion how_;
};

class WaitState : public std::enable_shared_from_this<WaitState> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kinds = 2;

  WaitState() = default;
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;
  virtual ~WaitState() = default;

  std::mutex mutex;
  std::condition_variable cv;

  // With `mutex` held: wakes every parked coroutine (of `kind`, or of every kind when -1) and every
  // blocked thread. Constant time: the queue is detached whole.
  void wake_all_locked(Wakes& wakes, int kind = -1) {
    cv.notify_all();
    for (int k = 0; k < kinds; ++k) {
      if (kind != -1 && k != kind) continue;
      auto& q = queues_[k];
      if (!q.head) continue;
      // The nodes keep their links but carry the old epoch: nobody unlinks them one by one again.
      wakes.add(q.head, q.tail, q.count);
      q = Queue{nullptr, nullptr, 0, q.epoch + 1};
    }
  }

  // With `mutex` held: wakes the longest-parked coroutine of `kind` and one blocked thread. False
  // when none was parked.
  bool wake_one_locked(Wakes& wakes, int kind = 0) {
    cv.notify_all();
    auto& q = queues_[kind];
    if (!q.head) return false;
    Parked* p = q.head;
    unlink_locked(p);
    wakes.add(p, p, 1);
    return true;
  }

  bool has_parked_locked(int kind = 0) const { return queues_[kind].head != nullptr; }
  std::size_t parked_count_locked(int kind = 0) const { return queues_[kind].count; }

  // Parks the calling coroutine until woken, unless `ready()` (run under `mutex`) already holds.
  // Not itself a coroutine: g++ 12 can destroy a capturing temporary inside a co_await twice.
  template <class Ready>
  auto park(Ready ready, std::optional<Clock::time_point> deadline = std::nullopt, int kind = 0) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Wake)>(
        Initiation<Ready>{shared_from_this(), std::move(ready), deadline, kind}, asio::use_awaitable);
  }

  // Removes `parked` if it is still queued and completes it with `why`.
  void unpark(Parked* parked, Wake why) {
    std::shared_ptr<Parked> keep;
    {
      std::lock_guard lock(mutex);
      if (!linked_locked(parked)) return;
      keep = std::move(parked->self_);
      unlink_locked(parked);
    }
    keep->finish(why, Completion::Post);
  }

 private:
  friend class Wakes;
  struct Queue {
    Parked* head = nullptr;
    Parked* tail = nullptr;
    std::size_t count = 0;
    std::uint64_t epoch = 0;
  };

  template <class Handler>
  class ParkedCoroutine final : public Parked {
   public:
    explicit ParkedCoroutine(Handler handler) : handler_(std::move(handler)) {}

    void resume(Wake why, Completion how) override {
      post_completion(std::move(*handler_), how, why);
      handler_.reset();
    }

   private:
    std::optional<Handler> handler_;
  };

  template <class Ready>
  struct Initiation {
    std::shared_ptr<WaitState> self;
    Ready ready;
    std::optional<Clock::time_point> deadline;
    int kind;
    template <class Handler>
    void operator()(Handler handler) {
      self->initiate(std::move(handler), ready, deadline, kind);
    }
  };

  bool linked_locked(const Parked* p) const { return p->linked_ && p->epoch_ == queues_[p->kind_].epoch; }

  void unlink_locked(Parked* p) {
    auto& q = queues_[p->kind_];
    (p->prev_ ? p->prev_->next_ : q.head) = p->next_;
    (p->next_ ? p->next_->prev_ : q.tail) = p->prev_;
    p->prev_ = p->next_ = nullptr;
    p->linked_ = false;
    --q.count;
  }

  template <class Handler, class Ready>
  void initiate(Handler handler, Ready& ready, std::optional<Clock::time_point> deadline, int kind) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto parked = std::make_shared<ParkedCoroutine<Handler>>(std::move(handler));
    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      parked->resume(Wake::Ready, Completion::Defer);
      return;
    }
    parked->owner_ = weak_from_this();
    if (!parked->enter_hub(executor)) {
      lock.unlock();
      parked->resume(Wake::Cancelled, Completion::Defer);
      return;
    }
    auto& q = queues_[kind];
    parked->kind_ = kind;
    parked->epoch_ = q.epoch;
    parked->linked_ = true;
    parked->self_ = parked;
    parked->prev_ = q.tail;
    (q.tail ? q.tail->next_ : q.head) = parked.get();
    q.tail = parked.get();
    ++q.count;
    std::weak_ptr<Parked> weak = parked;
    if (slot.is_connected()) {
      slot.assign([weak](asio::cancellation_type) {
        if (auto p = weak.lock()) p->cancel();
      });
    }
    if (deadline) {
      parked->timer_ = std::make_shared<asio::steady_timer>(executor, *deadline);
      parked->timer_->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto p = weak.lock())
          if (auto owner = p->owner_.lock()) owner->unpark(p.get(), Wake::TimedOut);
      });
    }
  }

  Queue queues_[kinds];
};

}  // namespace corvalin::support::detail
