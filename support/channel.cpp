#include "support/channel.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <vector>

namespace corvalin::support {

std::string_view to_string(RecvError error) {
  switch (error) {
    case RecvError::Closed: return "channel closed";
    case RecvError::Empty: return "channel empty";
    case RecvError::TimedOut: return "timed out";
    case RecvError::Cancelled: return "cancelled";
  }
  return "unknown";
}

std::string_view to_string(SendError error) {
  switch (error) {
    case SendError::Closed: return "channel closed";
    case SendError::Full: return "channel full";
    case SendError::TimedOut: return "timed out";
    case SendError::Cancelled: return "cancelled";
  }
  return "unknown";
}

std::string_view to_string(OneshotError error) {
  switch (error) {
    case OneshotError::SenderDropped: return "sender dropped without answering";
    case OneshotError::Empty: return "nothing sent yet";
    case OneshotError::TimedOut: return "timed out";
    case OneshotError::Cancelled: return "cancelled";
  }
  return "unknown";
}


// ---------------------------------------------------------------------------------------------
// Waiters and their hubs

namespace detail {

namespace {

// Gives every execution context its hub; the hub shuts down with the context.
class HubService : public asio::detail::execution_context_service_base<HubService> {
 public:
  explicit HubService(asio::execution_context& context)
      : asio::detail::execution_context_service_base<HubService>(context), hub(std::make_shared<Hub>()) {}
  void shutdown() override { hub->shutdown(); }
  std::shared_ptr<Hub> hub;
};

}  // namespace

std::shared_ptr<Hub> Hub::of(const asio::any_io_executor& executor) {
  return asio::use_service<HubService>(asio::query(executor, asio::execution::context)).hub;
}

bool Hub::enter(Waiter* waiter, std::shared_ptr<Hub> self) {
  std::lock_guard lock(mutex_);
  if (!alive_) return false;
  waiter->hub_ = std::move(self);
  waiter->hub_next_ = head_;
  if (head_) head_->hub_prev_ = waiter;
  head_ = waiter;
  return true;
}

void Hub::leave(Waiter* waiter) {
  std::lock_guard lock(mutex_);
  (waiter->hub_prev_ ? waiter->hub_prev_->hub_next_ : head_) = waiter->hub_next_;
  if (waiter->hub_next_) waiter->hub_next_->hub_prev_ = waiter->hub_prev_;
  waiter->hub_prev_ = waiter->hub_next_ = nullptr;
  if (!alive_ && !head_) left_.notify_all();
}

void Hub::shutdown() {
  std::vector<std::shared_ptr<Waiter>> listed;
  {
    std::lock_guard lock(mutex_);
    alive_ = false;
    for (Waiter* w = head_; w; w = w->hub_next_)
      if (auto kept = w->weak_from_this().lock()) listed.push_back(std::move(kept));
  }
  for (auto& waiter : listed) waiter->cancel();
  listed.clear();
  // Waiters claimed by a wake elsewhere leave once their completion is posted.
  std::unique_lock lock(mutex_);
  left_.wait(lock, [&] { return head_ == nullptr; });
}

void shut_down_waiters(asio::execution_context& context) { asio::use_service<HubService>(context).hub->shutdown(); }

Waiter::~Waiter() { leave_hub(); }

bool Waiter::enter_hub(const asio::any_io_executor& executor) {
  auto hub = Hub::of(executor);
  Hub& h = *hub;
  return h.enter(this, std::move(hub));
}

void Waiter::leave_hub() {
  if (!hub_) return;
  auto hub = std::move(hub_);
  hub->leave(this);
}

void Parked::cancel() {
  if (auto owner = owner_.lock()) owner->unpark(this, Wake::Cancelled);
}

void Parked::finish(Wake why, Completion how) {
  if (timer_ && why != Wake::TimedOut) {
    auto timer = std::move(timer_);
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  resume(why, how);
  leave_hub();
}

void Wakes::add(Parked* head, Parked* tail, std::size_t count) {
  (tail_ ? tail_->next_ : head_) = head;
  tail_ = tail;
  count_ += count;
}

Wakes::~Wakes() {
  // Deferred: on the thread that runs the waiters' context they run once the waker's handler
  // returns, from this thread's private queue (no wake-up call per waiter); from any other thread
  // this is a plain post. Handed over: on that thread each runs here, in turn, until it waits again.
  for (Parked* p = head_; p;) {
    Parked* next = p->next_;
    auto keep = std::move(p->self_);
    keep->finish(Wake::Ready, how_);
    p = next;
  }
}

}  // namespace detail

}  // namespace corvalin::support
