/*
 * A simulated DNS-SD network: one `State` behind a shared pointer holds the registered services,
 * the failure switches and the counters, and every responder the factory makes shares it. The
 * factory checks the creation switch and counts the responder. Each responder then checks the stop
 * and refusal switches under the state's one mutex before it changes the service list. An
 * unregister request hands back the receiving half of a oneshot, either answered at once or with
 * its sender parked in the state.
 */
#include "platform/sim/dns_sd.hpp"

#include <algorithm>
#include <mutex>

namespace corvalin::platform::sim {

// Shared by the network and every responder it made; the one mutex guards every field.
struct DnsSdNetwork::State {
  mutable std::mutex mutex;
  std::optional<std::string> creation_failure;
  std::optional<std::string> registration_refusal;
  bool answers = true;
  bool stopped = false;
  std::vector<ServiceDescription> services;
  std::size_t unregister_requests = 0;
  // Raised by the factory only after the creation check passes, and lowered by each responder's
  // destructor, so a failed creation leaves it unchanged.
  std::size_t live_responders = 0;
  // Replies of unregister requests left unanswered, held so their channels stay open.
  std::vector<support::OneshotSender<Result<void, std::string>>> unanswered;
};

namespace {

const std::string stopped_text = "the DNS-SD responder has stopped";

class SimResponder final : public DnsSdResponder {
 public:
  explicit SimResponder(std::shared_ptr<DnsSdNetwork::State> state) : state_(std::move(state)) {}
  // Only the factory constructs a SimResponder, so each decrement here pairs with that factory's
  // increment.
  ~SimResponder() override {
    std::lock_guard lock(state_->mutex);
    --state_->live_responders;
  }

  Result<void, std::string> register_service(const ServiceDescription& description) override {
    // The description checks run before the lock and before the stop and refusal switches, so an
    // invalid description fails with the check's own text even on a stopped network. A duplicate
    // that passes is appended again.
    if (auto checked = check_description(description); !checked) return checked;
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return make_unexpected(stopped_text);
    if (state_->registration_refusal) return make_unexpected(*state_->registration_refusal);
    state_->services.push_back(description);
    return {};
  }

  Result<UnregisterReply, std::string> unregister_service(const std::string& full_name) override {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return make_unexpected(stopped_text);
    // Counted once the stop check passes, even when no registered service has this full name; the
    // erase removes every match, zero or more.
    ++state_->unregister_requests;
    std::erase_if(state_->services,
                  [&](const ServiceDescription& service) { return full_name_of(service) == full_name; });
    auto [reply, outcome] = support::oneshot<Result<void, std::string>>();
    // `answers` is read when the request arrives, so switching it back to true later does not
    // answer replies already parked.
    if (state_->answers)
      std::move(reply).send(Result<void, std::string>{});
    else
      state_->unanswered.push_back(std::move(reply));
    return std::move(outcome);
  }

 private:
  std::shared_ptr<DnsSdNetwork::State> state_;
};

}  // namespace

DnsSdNetwork::DnsSdNetwork() : state_(std::make_shared<State>()) {}

DnsSdResponderFactory DnsSdNetwork::factory() const {
  // The lambda holds its own copy of the shared pointer, so the factory and its responders keep
  // the state alive after the DnsSdNetwork is gone.
  return [state = state_]() -> Result<std::unique_ptr<DnsSdResponder>, std::string> {
    std::lock_guard lock(state->mutex);
    if (state->creation_failure) return make_unexpected(*state->creation_failure);
    ++state->live_responders;
    return std::make_unique<SimResponder>(state);
  };
}

void DnsSdNetwork::fail_creation(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->creation_failure = std::move(text);
}

void DnsSdNetwork::refuse_registrations(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->registration_refusal = std::move(text);
}

void DnsSdNetwork::answer_unregisters(bool answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers = answer;
}

void DnsSdNetwork::stop() {
  std::lock_guard lock(state_->mutex);
  // Nothing shown here clears `stopped`; responders already made stay counted in
  // `live_responders`.
  state_->stopped = true;
}

std::vector<ServiceDescription> DnsSdNetwork::services() const {
  std::lock_guard lock(state_->mutex);
  return state_->services;
}

std::size_t DnsSdNetwork::unregister_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->unregister_requests;
}

std::size_t DnsSdNetwork::live_responders() const {
  std::lock_guard lock(state_->mutex);
  return state_->live_responders;
}

}  // namespace corvalin::platform::sim
