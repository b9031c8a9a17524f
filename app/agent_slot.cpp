#include "app/agent_slot.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace corvalin::app {

struct AgentSlot::Waiter {
  support::OneshotSender<bool> grant;
  bool granted = false;  // under State::mutex
};

struct AgentSlot::State {
  mutable std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> line;
  // Touched only by the holder; the hand-over (under `mutex`) orders the holders' accesses.
  std::unique_ptr<agent::Agent> agent;

  // With `mutex` held: the next place in line gets the slot, or the slot is free. The grant is
  // sent under the lock, so a place that goes sees either itself in line or its turn given.
  void hand_on_locked() {
    if (line.empty()) {
      held = false;
      return;
    }
    auto next = std::move(line.front());
    line.pop_front();
    next->granted = true;
    (void)std::move(next->grant).send(true);
  }
};

AgentSlot::Guard& AgentSlot::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

agent::Agent* AgentSlot::Guard::agent() const { return state_ ? state_->agent.get() : nullptr; }

void AgentSlot::Guard::store(std::unique_ptr<agent::Agent> agent) { state_->agent = std::move(agent); }

void AgentSlot::Guard::release() {
  if (!state_) return;
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  state->hand_on_locked();
}

AgentSlot::Place::Place(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter,
                        support::OneshotReceiver<bool> granted)
    : state_(std::move(state)), waiter_(std::move(waiter)), granted_(std::move(granted)) {}

AgentSlot::Place::~Place() {
  if (!waiter_) return;  // moved from, or its turn was taken
  std::lock_guard lock(state_->mutex);
  if (waiter_->granted) {
    state_->hand_on_locked();
  } else {
    std::erase(state_->line, waiter_);
  }
}

support::Task<AgentSlot::Guard> AgentSlot::Place::turn() {
  auto receiving = granted_.recv();
  auto granted = co_await std::move(receiving);
  // The sender goes only by granting, so anything but the grant is this coroutine's cancellation.
  if (!granted) throw boost::system::system_error(boost::asio::error::operation_aborted);
  waiter_.reset();
  co_return Guard(state_);
}

support::Task<Result<AgentSlot::Guard, std::string>> AgentSlot::Place::started_agent() {
  auto waiting = turn();
  Guard guard = co_await std::move(waiting);
  if (!guard.agent()) co_return make_unexpected(std::string(agent_not_started_text));
  co_return std::move(guard);
}

AgentSlot::AgentSlot() : state_(std::make_shared<State>()) {}

AgentSlot::Place AgentSlot::queue() {
  auto [grant, granted] = support::oneshot<bool>();
  auto waiter = std::make_shared<Waiter>(Waiter{std::move(grant)});
  std::lock_guard lock(state_->mutex);
  if (!state_->held && state_->line.empty()) {
    state_->held = true;
    waiter->granted = true;
    (void)std::move(waiter->grant).send(true);
  } else {
    state_->line.push_back(waiter);
  }
  return Place(state_, std::move(waiter), std::move(granted));
}

support::Task<AgentSlot::Guard> AgentSlot::lock() {
  Place place = queue();
  auto waiting = place.turn();
  co_return co_await std::move(waiting);
}

support::Task<Result<AgentSlot::Guard, std::string>> AgentSlot::lock_started() {
  Place place = queue();
  auto waiting = place.started_agent();
  co_return co_await std::move(waiting);
}

AgentSlot::Guard AgentSlot::lock_blocking() {
  Place place = queue();
  (void)place.granted_.recv_blocking();  // only a grant ends this wait: nothing cancels it
  place.waiter_.reset();
  return Guard(state_);
}

std::optional<AgentSlot::Guard> AgentSlot::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->held || !state_->line.empty()) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

bool AgentSlot::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::size_t AgentSlot::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->line.size();
}

namespace {

// Agent::start in a form block_on can carry (its result must be default-constructible).
support::Task<std::optional<Result<agent::Agent::Started, std::string>>> start_optional(
    std::filesystem::path config_path, agent::AgentDependencies dependencies) {
  auto starting = agent::Agent::start(std::move(config_path), std::move(dependencies));
  co_return co_await std::move(starting);
}

}  // namespace

Result<agent::Agent::Started, std::string> start_agent(support::Runtime& runtime, std::filesystem::path config_path,
                                                       agent::AgentDependencies dependencies) {
  return *runtime.block_on(start_optional(std::move(config_path), std::move(dependencies)));
}

}  // namespace corvalin::app
