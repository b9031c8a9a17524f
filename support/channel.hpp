#pragma once

// Channels between threads and tasks.
//
// - unbounded<T>() / bounded<T>(capacity): multi-producer queues with one receiver. Senders are
//   copyable; the receiver sees Closed once every sender is gone and the queue is empty; a send
//   after the receiver is gone fails quietly (returns false / Closed) and the sender can tell.
// - broadcast<T>(capacity): every subscriber sees every message sent after it subscribed; a
//   lagging subscriber skips to the oldest message still held and learns how many it missed;
//   a send with no subscriber is dropped.
// - watch<T>(initial): one current value, with change notification.
// - oneshot<T>(): one value, once; the receiver learns when the sender went without answering.
// - TakeOnce<T>: a value (typically a receiver) that is handed out once.
//
// Every receive exists as a coroutine (`co_await rx.recv()`, cancellable through `||`), as a
// non-blocking try, and as a blocking call with a deadline for plain threads. All are thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "support/result.hpp"
#include "support/task.hpp"
#include "support/wait_state.hpp"

namespace corvalin::support {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class RecvError {
  Closed,     // every sender is gone and nothing is left
  Empty,      // try_recv: nothing there now
  TimedOut,   // the deadline passed
  Cancelled,  // the awaiting coroutine was cancelled
};

enum class SendError {
  Closed,     // the receiver is gone
  Full,       // try_send on a full bounded queue
  TimedOut,   // the deadline passed
  Cancelled,  // the awaiting coroutine was cancelled
};

std::string_view to_string(RecvError error);
std::string_view to_string(SendError error);

namespace detail {

inline RecvError recv_error_of(Wake why) {
  return why == Wake::Cancelled ? RecvError::Cancelled : RecvError::TimedOut;
}

// Shared ownership of a channel's state that counts the sending ends: copies count, and the last
// one to go wakes every waiter so the receiving side sees the channel closed.
template <class State>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SenderHandle(const SenderHandle& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  SenderHandle(SenderHandle&& other) noexcept = default;
  SenderHandle& operator=(SenderHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderHandle() {
    if (!state_) return;
    Wakes wakes;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all_locked(wakes);
  }

  State* operator->() const { return state_.get(); }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Who parks on a queue: the receiver (kind 0) and senders waiting for room (kind 1).
inline constexpr int receivers_kind = 0;
inline constexpr int senders_kind = 1;

template <class T>
struct QueueState : WaitState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::deque<T> items;
  std::size_t capacity;        // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool has_room() const { return capacity == 0 || items.size() < capacity; }
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end of an unbounded queue. Copyable; the queue closes when the last copy goes.
template <class T>
class Sender {
 public:
  // Queues the value; never blocks. False when the receiver is gone (the value is dropped).
  bool send(T value) const { return push(std::move(value), detail::Completion::Defer); }

  // As send, but a receiver waiting on a context that this thread runs takes the value at once:
  // it runs inside this call until it waits again, so the caller holds no lock and has nothing
  // left to do that the receiver must see first. For a hand-over between two tasks of one worker
  // with no trip through the worker's queue and poll in between.
  bool hand_over(T value) const { return push(std::move(value), detail::Completion::HandOver); }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  bool push(T value, detail::Completion how) const {
    detail::Wakes wakes(how);
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(value));
    state_->wake_one_locked(wakes, detail::receivers_kind);
    return true;
  }

  detail::SenderHandle<detail::QueueState<T>> state_;
};

// Sending end of a bounded queue. Copyable; the queue closes when the last copy goes.
template <class T>
class BoundedSender {
 public:
  // Queues the value when there is room now.
  Result<void, SendError> try_send(T value) const { return try_push(value, detail::Completion::Defer); }

  // As try_send, with the receiver's wake handed over as by Sender::hand_over.
  Result<void, SendError> try_hand_over(T value) const { return try_push(value, detail::Completion::HandOver); }

  // Waits for room, then queues the value. Cancellation-safe: Cancelled means nothing was queued;
  // success means the value is queued, even when the cancellation came just after.
  Task<Result<void, SendError>> send(T value) const {
    auto state = state_.shared();
    for (;;) {
      {
        detail::Wakes wakes;
        std::lock_guard lock(state->mutex);
        auto pushed = push_locked(value, wakes);
        if (pushed || pushed.error() == SendError::Closed) co_return pushed;
      }
      if (detail::is_cancelled(co_await detail::cancellation_requested()))
        co_return make_unexpected(SendError::Cancelled);
      auto why = co_await state->park([&] { return state->has_room() || !state->receiver_alive; }, std::nullopt,
                                      detail::senders_kind);
      if (why != detail::Wake::Ready) co_return make_unexpected(SendError::Cancelled);
    }
  }

  // Blocks the calling thread until there is room or the deadline passes.
  Result<void, SendError> send_until(T value, SteadyTime deadline) const {
    detail::Wakes wakes;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      auto pushed = push_locked(value, wakes);
      if (pushed || pushed.error() == SendError::Closed) return pushed;
      if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout && !state_->has_room() &&
          state_->receiver_alive)
        return make_unexpected(SendError::TimedOut);
    }
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit BoundedSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  Result<void, SendError> try_push(T& value, detail::Completion how) const {
    detail::Wakes wakes(how);
    std::lock_guard lock(state_->mutex);
    return push_locked(value, wakes);
  }

  Result<void, SendError> push_locked(T& value, detail::Wakes& wakes) const {
    if (!state_->receiver_alive) return make_unexpected(SendError::Closed);
    if (!state_->has_room()) return make_unexpected(SendError::Full);
    state_->items.push_back(std::move(value));
    state_->wake_one_locked(wakes, detail::receivers_kind);
    return {};
  }

  detail::SenderHandle<detail::QueueState<T>> state_;
};

// The one receiving end of a queue. Move-only; dropping it closes the queue for the senders.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close_and_drain();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close_and_drain(); }

  // Waits for the next value. Closed when every sender is gone and the queue is empty.
  // Cancellation-safe: a value taken is returned; Cancelled leaves every value queued.
  Task<Result<T, RecvError>> recv() { return recv_impl(std::nullopt); }
  // As recv(), giving up with TimedOut at the deadline.
  Task<Result<T, RecvError>> recv_until(SteadyTime deadline) { return recv_impl(deadline); }

  Result<T, RecvError> try_recv() {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    return take_locked(RecvError::Empty, wakes);
  }

  // Blocks the calling thread (never a runtime worker) until a value, Closed, or the deadline.
  Result<T, RecvError> recv_blocking_until(SteadyTime deadline) {
    detail::Wakes wakes;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take_locked(RecvError::TimedOut, wakes);
  }
  Result<T, RecvError> recv_blocking() { return recv_blocking_until(SteadyTime::max()); }

  // Refuses further sends; values already queued can still be received.
  void close() {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->wake_all_locked(wakes);
  }

  // Values waiting now.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  Result<T, RecvError> take_locked(RecvError when_empty, detail::Wakes& wakes) {
    if (!state_->items.empty()) {
      T value = std::move(state_->items.front());
      state_->items.pop_front();
      if (state_->capacity != 0) state_->wake_one_locked(wakes, detail::senders_kind);  // room for one
      return value;
    }
    if (state_->senders == 0) return make_unexpected(RecvError::Closed);
    return make_unexpected(when_empty);
  }

  Task<Result<T, RecvError>> recv_impl(std::optional<SteadyTime> deadline) {
    auto state = state_;
    for (;;) {
      {
        detail::Wakes wakes;
        std::lock_guard lock(state->mutex);
        auto got = take_locked(RecvError::Empty, wakes);
        if (got || got.error() == RecvError::Closed) co_return got;
      }
      if (detail::is_cancelled(co_await detail::cancellation_requested()))
        co_return make_unexpected(RecvError::Cancelled);
      auto why = co_await state->park([&] { return !state->items.empty() || state->senders == 0; }, deadline);
      if (why != detail::Wake::Ready) co_return make_unexpected(detail::recv_error_of(why));
    }
  }

  void close_and_drain() {
    if (!state_) return;
    std::deque<T> dropped;
    detail::Wakes wakes;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->wake_all_locked(wakes);
    }
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::QueueState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Broadcast

struct BroadcastError {
  enum class Kind { Closed, Lagged, Empty, TimedOut, Cancelled } kind;
  std::uint64_t missed = 0;  // for Lagged: how many messages were skipped
};

namespace detail {

template <class T>
struct BroadcastState : WaitState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;
  // Shared with the receivers: a receive copies the pointer under the lock, the value outside it.
  std::deque<std::shared_ptr<const T>> ring;  // ring.front() has sequence number `first_seq`
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}
  // Delivers the value to every current subscriber; returns how many there were (0: dropped).
  // The time under the lock does not depend on the number of subscribers.
  std::size_t send(T value) const {
    auto item = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> overwritten;  // released after the lock
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    state_->ring.push_back(std::move(item));
    ++state_->next_seq;
    if (state_->ring.size() > state_->capacity) {
      overwritten = std::move(state_->ring.front());
      state_->ring.pop_front();
      ++state_->first_seq;
    }
    state_->wake_all_locked(wakes);
    return state_->receivers;
  }

  // A new subscriber, which starts at the end: it sees only what is sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.shared()); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  detail::SenderHandle<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) { retain(); }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next message; Lagged (once, with the count) when messages were overwritten before this
  // receiver read them; the following receive returns the oldest message still held.
  Task<Result<T, BroadcastError>> recv() { return recv_impl(std::nullopt); }
  Task<Result<T, BroadcastError>> recv_until(SteadyTime deadline) { return recv_impl(deadline); }

  Result<T, BroadcastError> try_recv() {
    std::unique_lock lock(state_->mutex);
    return copy_unlocked(take_locked(BroadcastError::Kind::Empty), lock);
  }

  Result<T, BroadcastError> recv_blocking_until(SteadyTime deadline) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadline, [&] { return ready_locked(); });
    return copy_unlocked(take_locked(BroadcastError::Kind::TimedOut), lock);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_seq;
  }
  void retain() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  bool ready_locked() const { return next_ < state_->next_seq || state_->senders == 0; }

  using Item = Result<std::shared_ptr<const T>, BroadcastError>;

  // The value is copied once the lock is released.
  static Result<T, BroadcastError> copy_unlocked(Item item, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    if (!item) return make_unexpected(item.error());
    return T(**item);
  }

  Item take_locked(BroadcastError::Kind when_empty) {
    auto& s = *state_;
    if (next_ < s.first_seq) {
      const std::uint64_t missed = s.first_seq - next_;
      next_ = s.first_seq;
      return make_unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
    }
    if (next_ < s.next_seq) {
      auto item = s.ring[static_cast<std::size_t>(next_ - s.first_seq)];
      ++next_;
      return item;
    }
    if (s.senders == 0) return make_unexpected(BroadcastError{BroadcastError::Kind::Closed});
    return make_unexpected(BroadcastError{when_empty});
  }

  Task<Result<T, BroadcastError>> recv_impl(std::optional<SteadyTime> deadline) {
    auto state = state_;
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        auto got = take_locked(BroadcastError::Kind::Empty);
        if (got || got.error().kind != BroadcastError::Kind::Empty) co_return copy_unlocked(std::move(got), lock);
      }
      if (detail::is_cancelled(co_await detail::cancellation_requested()))
        co_return make_unexpected(BroadcastError{BroadcastError::Kind::Cancelled});
      auto why = co_await state->park([&] { return ready_locked(); }, deadline);
      if (why == detail::Wake::Cancelled) co_return make_unexpected(BroadcastError{BroadcastError::Kind::Cancelled});
      if (why == detail::Wake::TimedOut) co_return make_unexpected(BroadcastError{BroadcastError::Kind::TimedOut});
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  return BroadcastSender<T>(capacity);
}

// ---------------------------------------------------------------------------------------------
// Watch

namespace detail {

template <class T>
struct WatchState : WaitState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until a value newer than the last one seen is sent, and marks it seen.
  // Closed when the sender is gone.
  Task<Result<void, RecvError>> changed() { return changed_impl(std::nullopt); }
  Task<Result<void, RecvError>> changed_until(SteadyTime deadline) { return changed_impl(deadline); }

  // Blocks the calling thread until a newer value, Closed or the deadline.
  Result<void, RecvError> changed_blocking_until(SteadyTime deadline) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadline, [&] { return state_->version != seen_ || !state_->sender_alive; });
    return mark_locked(RecvError::TimedOut);
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  Result<void, RecvError> mark_locked(RecvError otherwise) {
    if (state_->version != seen_) {
      seen_ = state_->version;
      return {};
    }
    if (!state_->sender_alive) return make_unexpected(RecvError::Closed);
    return make_unexpected(otherwise);
  }

  Task<Result<void, RecvError>> changed_impl(std::optional<SteadyTime> deadline) {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto got = mark_locked(RecvError::Empty);
        if (got || got.error() == RecvError::Closed) co_return got;
      }
      if (detail::is_cancelled(co_await detail::cancellation_requested()))
        co_return make_unexpected(RecvError::Cancelled);
      auto why = co_await state->park([&] { return state->version != seen_ || !state->sender_alive; }, deadline);
      if (why != detail::Wake::Ready) co_return make_unexpected(detail::recv_error_of(why));
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  // Taking another end over closes the one this held, as its destruction would.
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_) return;
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_all_locked(wakes);
  }

  // Replaces the value and wakes every receiver.
  void send(T value) const {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    std::swap(state_->value, value);  // the old value goes after the lock
    ++state_->version;
    state_->wake_all_locked(wakes);
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

// ---------------------------------------------------------------------------------------------
// One-shot

enum class OneshotError {
  SenderDropped,  // "sender dropped without answering"
  Empty,
  TimedOut,
  Cancelled,
};

std::string_view to_string(OneshotError error);

namespace detail {

template <class T>
struct OneshotState : WaitState {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  // Taking another end over closes the one this held, as its destruction would.
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() {
    if (!state_) return;
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_all_locked(wakes);
  }

  // Delivers the value. False when the receiver is gone (the value is dropped).
  bool send(T value) && {
    auto state = std::move(state_);
    detail::Wakes wakes;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->wake_all_locked(wakes);
    if (!state->receiver_alive) return false;
    state->value = std::move(value);
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  // Taking another end over closes the one this held, as its destruction would.
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  Task<Result<T, OneshotError>> recv() { return recv_impl(std::nullopt); }
  Task<Result<T, OneshotError>> recv_until(SteadyTime deadline) { return recv_impl(deadline); }

  Result<T, OneshotError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked(OneshotError::Empty);
  }

  Result<T, OneshotError> recv_blocking_until(SteadyTime deadline) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, deadline, [&] { return ready_locked(); });
    return take_locked(OneshotError::TimedOut);
  }
  Result<T, OneshotError> recv_blocking() { return recv_blocking_until(SteadyTime::max()); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  bool ready_locked() const { return state_->value.has_value() || !state_->sender_alive; }

  Result<T, OneshotError> take_locked(OneshotError otherwise) {
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      state_->taken = true;
      return value;
    }
    if (!state_->sender_alive) return make_unexpected(OneshotError::SenderDropped);
    return make_unexpected(otherwise);
  }

  // Cancellation-safe: woken, it takes the value even when the cancellation came just after;
  // Cancelled or TimedOut leave the value for a later receive.
  Task<Result<T, OneshotError>> recv_impl(std::optional<SteadyTime> deadline) {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      if (ready_locked()) co_return take_locked(OneshotError::Empty);
    }
    if (detail::is_cancelled(co_await detail::cancellation_requested()))
      co_return make_unexpected(OneshotError::Cancelled);
    auto why = co_await state->park([&] { return ready_locked(); }, deadline);
    std::lock_guard lock(state->mutex);
    if (why == detail::Wake::Ready) co_return take_locked(OneshotError::Empty);
    co_return make_unexpected(why == detail::Wake::Cancelled ? OneshotError::Cancelled : OneshotError::TimedOut);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Cancelled outcomes (what select() and timeout() treat as "nothing came")

namespace detail {

inline bool is_cancelled_error(RecvError e) { return e == RecvError::Cancelled; }
inline bool is_cancelled_error(SendError e) { return e == SendError::Cancelled; }
inline bool is_cancelled_error(OneshotError e) { return e == OneshotError::Cancelled; }
inline bool is_cancelled_error(const BroadcastError& e) { return e.kind == BroadcastError::Kind::Cancelled; }

template <class T>
bool is_cancelled_outcome(const T&) {
  return false;
}
template <class T, class E>
bool is_cancelled_outcome(const Result<T, E>& result) {
  if constexpr (requires { is_cancelled_error(result.error()); })
    return !result && is_cancelled_error(result.error());
  else
    return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Hand-out-once slot

// Holds a value that may be taken once; every later take returns nothing. Thread-safe.
template <class T>
class TakeOnce {
 public:
  explicit TakeOnce(T value) : value_(std::move(value)) {}
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace corvalin::support
