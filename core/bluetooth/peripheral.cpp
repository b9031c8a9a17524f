/*
 * Brings the shared peripheral to an advertising state while holding its async mutex, then hands
 * the peripheral, the held lock and fresh stop and reply channels to a spawned peripheral loop.
 * SharedPeripheral::peripheral creates the layer's peripheral behind creation_, so later starts
 * reuse its handle, its event receiver and the service_added flag. A start drains stale events,
 * makes sure the radio is on, adds the service if needed, starts advertising and polls until it
 * runs; an error at any step returns early. BluetoothPeripheral keeps the loop's join handle and,
 * in a heap Slot, the one-shot stop sender that stop() empties under the Slot's mutex.
 */
#include "core/bluetooth/peripheral.hpp"

#include <variant>

#include "core/bluetooth/gatt.hpp"
#include "core/bluetooth/peripheral_loop.hpp"

namespace corvalin::bluetooth {

namespace {

using support::Task;

// Discards what waits in the event channel; requests dropped there are answered by their
// responders. A power-off among them means the system no longer holds the service.
void discard_waiting_events(SharedPeripheral::State& state) {
  // try_recv takes only what is already waiting, so this never blocks; the loop ends when nothing
  // is returned.
  while (auto event = state.events.try_recv()) {
    if (const auto* power = std::get_if<platform::PowerStateUpdate>(&*event); power && !power->powered_on) {
      state.service_added = false;
    }
  }
}

// Waits for a powered-on update; every other event meanwhile is discarded.
Task<Result<void, std::string>> wait_for_power(SharedPeripheral::State& state, std::chrono::milliseconds limit) {
  // One deadline covers the whole wait, so each event that is not a powered-on update uses up time
  // rather than restarting the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto event = co_await state.events.recv_until(deadline);
    if (!event) {
      // A closed channel means no update can come again; any other receive error is reported as
      // the radio being off.
      if (event.error() == support::RecvError::Closed) co_return make_unexpected(std::string(state_updates_stopped_text));
      co_return make_unexpected(std::string(radio_off_text));
    }
    const auto* power = std::get_if<platform::PowerStateUpdate>(&*event);
    if (power && power->powered_on) co_return Result<void, std::string>{};
  }
}

// The handle is asked first, and the code waits only if it answers off. After a powered-on update
// it asks again, and an off answer at that point is an error.
Task<Result<void, std::string>> ensure_powered(SharedPeripheral::State& state, std::chrono::milliseconds limit) {
  auto powered = co_await state.handle->is_powered();
  if (!powered) co_return make_unexpected(powered.error());
  if (*powered) co_return Result<void, std::string>{};
  if (auto waited = co_await wait_for_power(state, limit); !waited) co_return waited;
  powered = co_await state.handle->is_powered();
  if (!powered) co_return make_unexpected(powered.error());
  if (!*powered) co_return make_unexpected(std::string(radio_off_text));
  co_return Result<void, std::string>{};
}

// Asks until advertising runs: the first check and then the re-checks, a pause before each.
Task<Result<void, std::string>> confirm_advertising(platform::BlePeripheral& handle, const PeripheralSettings& settings) {
  auto advertising = co_await handle.is_advertising();
  // With the defaults of 10 re-checks 200 ms apart, advertising has about 2 s after the first
  // check to start. A query error stops the loop at once.
  for (int rechecks = 0; advertising && !*advertising && rechecks < settings.advertising_rechecks; ++rechecks) {
    co_await support::sleep_for(settings.advertising_recheck);
    advertising = co_await handle.is_advertising();
  }
  if (!advertising) co_return make_unexpected(advertising.error());
  if (!*advertising) co_return make_unexpected(std::string(advertising_failed_text));
  co_return Result<void, std::string>{};
}

}  // namespace

SharedPeripheral::SharedPeripheral(std::shared_ptr<platform::BleLayer> layer, PeripheralSettings settings,
                                   std::shared_ptr<const support::Clock> clock)
    : layer_(std::move(layer)), settings_(settings), clock_(std::move(clock)) {}

Task<Result<std::shared_ptr<SharedPeripheral::State>, std::string>> SharedPeripheral::peripheral() {
  // The creation lock is held across the awaited create_peripheral, so a second caller waits and
  // then returns the state the first caller set.
  auto creating = co_await creation_.lock();
  if (state_) co_return state_;
  // The layer gets the sender, and State keeps the receiver. Capacity comes from settings (256 by
  // default).
  auto [sender, receiver] = support::bounded<platform::PeripheralEvent>(settings_.event_capacity);
  auto handle = co_await layer_->create_peripheral(std::move(sender));
  if (!handle) co_return make_unexpected(handle.error());
  state_ = std::make_shared<State>(State{std::move(*handle), std::move(receiver), false});
  co_return state_;
}

BluetoothPeripheral::BluetoothPeripheral(support::JoinHandle<void> loop, support::OneshotSender<StopSignal> stop,
                                         std::chrono::milliseconds shutdown_wait)
    : loop_(std::move(loop)), slot_(std::make_unique<Slot>()), shutdown_wait_(shutdown_wait) {
  // The sender sits in an optional so that stop() can take it at most once.
  slot_->sender.emplace(std::move(stop));
}

BluetoothPeripheral& BluetoothPeripheral::operator=(BluetoothPeripheral&& other) noexcept {
  if (this != &other) {
    // This handle's own loop is stopped before the other's is taken over. The other is left with a
    // null slot, so its destructor fires nothing.
    stop();
    loop_ = std::move(other.loop_);
    slot_ = std::move(other.slot_);
    shutdown_wait_ = other.shutdown_wait_;
  }
  return *this;
}

BluetoothPeripheral::~BluetoothPeripheral() { stop(); }

void BluetoothPeripheral::stop() const {
  // A null slot belongs to a default-built or moved-from handle. The mutex makes concurrent calls
  // send at most once, because later calls find the optional empty.
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  if (auto sender = std::exchange(slot_->sender, std::nullopt)) (void)std::move(*sender).send(StopSignal{});
}

Task<void> BluetoothPeripheral::shutdown(BluetoothPeripheral peripheral) {
  peripheral.stop();
  // The join is bounded by shutdown_wait_, and the timeout's result is discarded.
  auto loop = std::move(peripheral.loop_);
  (void)co_await support::timeout(peripheral.shutdown_wait_, loop.join());
}

Task<Result<BluetoothPeripheral, std::string>> start_bluetooth_peripheral(std::shared_ptr<SharedPeripheral> shared,
                                                                          std::string name, std::uint16_t port,
                                                                          std::string bridge_secret) {
  // The UUIDs are parsed before the peripheral is touched, so a bad text fails without creating
  // it.
  const auto uuids = parse_gatt_uuids();
  if (!uuids) co_return make_unexpected(uuids.error());
  auto state = co_await shared->peripheral();
  if (!state) co_return make_unexpected(state.error());
  auto& peripheral = **state;
  const auto& settings = shared->settings();

  // A running loop holds this lock, so failing to get it within lock_limit is reported as already
  // advertising.
  auto lock = co_await shared->mutex().lock_for(settings.lock_limit);
  if (!lock) co_return make_unexpected(std::string(already_advertising_text));
  // From here every error releases the lock as it returns.
  discard_waiting_events(peripheral);
  if (auto powered = co_await ensure_powered(peripheral, settings.power_wait); !powered)
    co_return make_unexpected(powered.error());

  auto service = bluetooth_service(*uuids);
  // The service is added once per peripheral and skipped on later starts, until a power-off clears
  // the flag.
  if (!peripheral.service_added) {
    if (auto added = co_await peripheral.handle->add_service(service); !added) co_return make_unexpected(added.error());
    peripheral.service_added = true;
  }
  std::vector<platform::Uuid> advertised{uuids->service};
  if (auto started = co_await peripheral.handle->start_advertising(name, advertised); !started)
    co_return make_unexpected(started.error());
  if (auto confirmed = co_await confirm_advertising(*peripheral.handle, settings); !confirmed)
    co_return make_unexpected(confirmed.error());

  // Each start gets its own stop channel and reply channel, and both ends of the reply channel go
  // to the loop.
  auto [stop_tx, stop_rx] = support::oneshot<StopSignal>();
  auto [reply_tx, reply_rx] = support::unbounded<BridgeReply>();
  // The held lock moves into the loop, so a later start waits on it as long as the loop keeps it.
  PeripheralLoop loop{.service = std::move(service),
                      .name = std::move(name),
                      .port = port,
                      .bridge_secret = std::move(bridge_secret),
                      .uuids = *uuids,
                      .reply_tx = std::move(reply_tx),
                      .reply_rx = std::move(reply_rx),
                      .stop = std::move(stop_rx),
                      .peripheral = *state,
                      .lock = std::move(*lock),
                      .settings = settings,
                      .clock = shared->clock()};
  // The loop is spawned on the executor that runtime_executor returns for the caller's executor
  // and is not awaited here. Its join handle goes into the returned BluetoothPeripheral.
  auto task = support::spawn(runtime_executor(co_await support::asio::this_coro::executor),
                             run_peripheral_loop(std::move(loop)), "bluetooth peripheral loop");
  co_return BluetoothPeripheral(std::move(task), std::move(stop_tx), settings.shutdown_wait);
}

}  // namespace corvalin::bluetooth
