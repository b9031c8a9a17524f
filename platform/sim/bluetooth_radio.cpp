/*
 * Simulates a Bluetooth LE radio in the peripheral role: SimBluetoothRadio holds the power state,
 * the added GATT services, the current advertisement, injected failures and delays, and per-call
 * counters, all under one mutex. create_peripheral stores the event sender and hands out a
 * SimPeripheral that shares the radio, so its coroutine calls and the test-side setters act on the
 * same state. Each call first sleeps for any configured delay without the lock, then takes the
 * lock and runs enter, which counts the call and returns any injected failure. SimCentral plays a
 * remote device: each of its reads and writes is checked against the services and, if allowed,
 * sent as a request over the event channel, and the request's responder fulfils a future.
 */
#include "platform/sim/bluetooth_radio.hpp"

#include <algorithm>

#include "support/runtime.hpp"

namespace corvalin::platform::sim {

namespace {

// This is the error text for calls that need power: add_service and start_advertising return it
// when the radio is off.
constexpr const char* radio_off_text = "Bluetooth is powered off";

// Searches the services in order and returns the first characteristic with this uuid, storing its
// service's uuid in service_uuid. With no match it returns null and leaves service_uuid untouched.
const GattCharacteristic* find_characteristic(const std::vector<GattService>& services, const Uuid& uuid,
                                              Uuid& service_uuid) {
  for (const auto& service : services) {
    for (const auto& characteristic : service.characteristics) {
      if (characteristic.uuid == uuid) {
        service_uuid = service.uuid;
        return &characteristic;
      }
    }
  }
  return nullptr;
}

// Wraps a result that is known at once in a ready future, so submit's early refusals reach the
// caller the same way as answered requests.
template <class Answer>
std::future<CentralResult<Answer>> answered(CentralResult<Answer> result) {
  std::promise<CentralResult<Answer>> promise;
  promise.set_value(std::move(result));
  return promise.get_future();
}

// A responder that fulfils the central's promise; the first answer wins.
template <class Answer>
Responder<Answer> responder_for(std::shared_ptr<std::promise<CentralResult<Answer>>> promise) {
  // The promise is shared, so the responder can outlive submit and still reach the future handed
  // to the central.
  return Responder<Answer>([promise = std::move(promise)](Answer answer) { promise->set_value(std::move(answer)); });
}

}  // namespace

// The one peripheral of the radio; its calls act on the radio's state.
class SimPeripheral final : public BlePeripheral {
 public:
  // Holds the radio by shared pointer, so the radio lives as long as any peripheral handed out.
  explicit SimPeripheral(std::shared_ptr<SimBluetoothRadio> radio) : radio_(std::move(radio)) {}

  // This call does not depend on power; only an injected failure makes it fail.
  support::Task<Result<bool, std::string>> is_powered() override {
    co_await pause(BleCall::IsPowered);
    std::lock_guard lock(radio_->mutex_);
    if (auto entered = radio_->enter(BleCall::IsPowered); !entered) co_return make_unexpected(entered.error());
    co_return radio_->powered_;
  }

  support::Task<Result<void, std::string>> add_service(GattService service) override {
    co_await pause(BleCall::AddService);
    std::lock_guard lock(radio_->mutex_);
    if (auto entered = radio_->enter(BleCall::AddService); !entered) co_return entered;
    // Injected failures are checked first, then power. A service is appended even if one with the
    // same uuid is already there.
    if (!radio_->powered_) co_return make_unexpected(std::string(radio_off_text));
    radio_->services_.push_back(std::move(service));
    co_return Result<void, std::string>{};
  }

  support::Task<Result<void, std::string>> start_advertising(std::string local_name, std::vector<Uuid> services) override {
    co_await pause(BleCall::StartAdvertising);
    std::lock_guard lock(radio_->mutex_);
    if (auto entered = radio_->enter(BleCall::StartAdvertising); !entered) co_return entered;
    if (!radio_->powered_) co_return make_unexpected(std::string(radio_off_text));
    // Replaces any current advertisement and restarts the lag count from advertising_lag_.
    radio_->advertising_ = SimAdvertisement{std::move(local_name), std::move(services)};
    radio_->queries_until_seen_ = radio_->advertising_lag_;
    co_return Result<void, std::string>{};
  }

  // Reports the advertisement only once the lag is used up: with a lag of 2, the first two queries
  // answer false and the third answers true.
  support::Task<Result<bool, std::string>> is_advertising() override {
    co_await pause(BleCall::IsAdvertising);
    std::lock_guard lock(radio_->mutex_);
    if (auto entered = radio_->enter(BleCall::IsAdvertising); !entered) co_return make_unexpected(entered.error());
    if (!radio_->advertising_) co_return false;
    if (radio_->queries_until_seen_ == 0) co_return true;
    if (radio_->queries_until_seen_ > 0) --radio_->queries_until_seen_;
    co_return false;
  }

  support::Task<Result<void, std::string>> stop_advertising() override {
    co_await pause(BleCall::StopAdvertising);
    std::lock_guard lock(radio_->mutex_);
    if (auto entered = radio_->enter(BleCall::StopAdvertising); !entered) co_return entered;
    // Stopping with nothing advertised still succeeds; queries_until_seen_ is left as it is until
    // the next start_advertising resets it.
    radio_->advertising_.reset();
    co_return Result<void, std::string>{};
  }

 private:
  // Runs before the lock is taken, so a delayed call does not hold the mutex while it sleeps;
  // delay_of takes the lock only briefly itself.
  support::Task<void> pause(BleCall call) {
    const auto duration = radio_->delay_of(call);
    if (duration.count() > 0) co_await support::sleep_for(duration);
  }

  std::shared_ptr<SimBluetoothRadio> radio_;
};

// The Private tag routes construction through create, so each radio is owned by a shared_ptr and
// shared_from_this works in create_peripheral and central.
std::shared_ptr<SimBluetoothRadio> SimBluetoothRadio::create(bool powered) {
  return std::make_shared<SimBluetoothRadio>(Private{}, powered);
}

// Each call replaces the stored event sender, so only the latest peripheral's channel receives
// power updates and central requests.
support::Task<Result<std::shared_ptr<BlePeripheral>, std::string>> SimBluetoothRadio::create_peripheral(
    PeripheralEventSender events) {
  const auto duration = delay_of(BleCall::CreatePeripheral);
  if (duration.count() > 0) co_await support::sleep_for(duration);
  std::lock_guard lock(mutex_);
  if (auto entered = enter(BleCall::CreatePeripheral); !entered) co_return make_unexpected(entered.error());
  events_ = std::move(events);
  co_return std::make_shared<SimPeripheral>(shared_from_this());
}

void SimBluetoothRadio::set_powered(bool on) {
  std::lock_guard lock(mutex_);
  // Only a real change is reported; setting the current state again sends nothing.
  if (powered_ == on) return;
  powered_ = on;
  // Powering off wipes the services and the advertisement, and powering on again does not restore
  // them.
  if (!on) {
    services_.clear();
    advertising_.reset();
  }
  // The layer never blocks on a full channel: an update that finds no room is dropped.
  if (events_) (void)events_->try_send(PowerStateUpdate{on});
}

bool SimBluetoothRadio::powered() const {
  std::lock_guard lock(mutex_);
  return powered_;
}

// The text becomes the error of every later call of this kind until clear_failure.
void SimBluetoothRadio::fail(BleCall call, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[call] = std::move(text);
}

void SimBluetoothRadio::clear_failure(BleCall call) {
  std::lock_guard lock(mutex_);
  failures_.erase(call);
}

void SimBluetoothRadio::delay(BleCall call, std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  delays_[call] = duration;
}

// This is the number of is_advertising queries answered false after each start_advertising; it
// takes effect at the next start, not on a running advertisement.
void SimBluetoothRadio::set_advertising_lag(int queries) {
  std::lock_guard lock(mutex_);
  advertising_lag_ = queries;
}

// Follows the same rule as is_advertising without counting down: the advertisement stays hidden
// while the lag lasts.
std::optional<SimAdvertisement> SimBluetoothRadio::advertisement() const {
  std::lock_guard lock(mutex_);
  if (queries_until_seen_ != 0) return std::nullopt;
  return advertising_;
}

std::vector<GattService> SimBluetoothRadio::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

std::uint64_t SimBluetoothRadio::calls(BleCall call) const {
  std::lock_guard lock(mutex_);
  const auto found = calls_.find(call);
  return found == calls_.end() ? 0 : found->second;
}

// Each central shares the radio; encrypted decides whether characteristics that require encryption
// admit it.
SimCentral SimBluetoothRadio::central(std::string id, bool encrypted) {
  return SimCentral(shared_from_this(), std::move(id), encrypted);
}

void SimBluetoothRadio::set_att_timeout(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  att_timeout_ = limit;
}

std::chrono::milliseconds SimBluetoothRadio::att_timeout() const {
  std::lock_guard lock(mutex_);
  return att_timeout_;
}

// Gives, for example: bluetooth: on, advertising "Name", 2 service(s); the advertisement appears
// only once the lag has passed.
std::string SimBluetoothRadio::describe() const {
  std::lock_guard lock(mutex_);
  std::string out = std::string("bluetooth: ") + (powered_ ? "on" : "off");
  if (advertising_ && queries_until_seen_ == 0) out += ", advertising \"" + advertising_->local_name + "\"";
  out += ", " + std::to_string(services_.size()) + " service(s)";
  return out;
}

// Builds a radio that starts powered unless "powered" says otherwise; an unknown key, an unknown
// call name or a wrong type ends parsing with an error.
Result<std::shared_ptr<SimBluetoothRadio>, std::string> bluetooth_radio_from_json(const nlohmann::json& section) {
  static const std::map<std::string, BleCall, std::less<>> calls = {
      {"create_peripheral", BleCall::CreatePeripheral}, {"is_powered", BleCall::IsPowered},
      {"add_service", BleCall::AddService},             {"start_advertising", BleCall::StartAdvertising},
      {"is_advertising", BleCall::IsAdvertising},       {"stop_advertising", BleCall::StopAdvertising}};
  if (!section.is_object()) return make_unexpected(std::string("the bluetooth section must be an object"));
  auto radio = SimBluetoothRadio::create(true);
  for (const auto& [key, value] : section.items()) {
    if (key == "powered") {
      if (!value.is_boolean()) return make_unexpected(std::string("bluetooth `powered` must be a boolean"));
      // Set directly rather than through set_powered, so no power update is sent; the new radio
      // has no event sender yet anyway.
      radio->powered_ = value.get<bool>();
    } else if (key == "failures") {
      if (!value.is_object()) return make_unexpected(std::string("bluetooth `failures` must be an object"));
      for (const auto& [name, text] : value.items()) {
        const auto call = calls.find(name);
        if (call == calls.end()) return make_unexpected("unknown bluetooth call: " + name);
        if (!text.is_string()) return make_unexpected("bluetooth failure `" + name + "` must be a text");
        radio->fail(call->second, text.get<std::string>());
      }
    } else {
      return make_unexpected("unknown bluetooth key: " + key);
    }
  }
  return radio;
}

// The caller holds mutex_. The call is counted before the failure check, so calls reports failed
// calls as well.
Result<void, std::string> SimBluetoothRadio::enter(BleCall call) {
  ++calls_[call];
  const auto failure = failures_.find(call);
  if (failure != failures_.end()) return make_unexpected(failure->second);
  return {};
}

// Takes the lock itself, so it is called without the mutex held, as pause and create_peripheral
// do.
std::chrono::milliseconds SimBluetoothRadio::delay_of(BleCall call) const {
  std::lock_guard lock(mutex_);
  const auto found = delays_.find(call);
  return found == delays_.end() ? std::chrono::milliseconds(0) : found->second;
}

// Applies the checks a remote read or write meets, in this order. A radio that is off or has no
// peripheral yet gives NotConnected, and an unknown characteristic gives AttributeNotFound. A
// missing property bit gives the not_permitted result passed in, and encryption required from an
// unencrypted central gives InsufficientEncryption. Only a request that passes all four checks
// reaches the event channel.
template <class Request, class Answer>
std::future<CentralResult<Answer>> SimBluetoothRadio::submit(const std::string& central, bool encrypted,
                                                             const Uuid& characteristic, std::uint8_t property,
                                                             std::uint8_t encryption_permission,
                                                             AttResult not_permitted, Request request) {
  std::lock_guard lock(mutex_);
  if (!powered_ || !events_) return answered<Answer>(make_unexpected(CentralError::NotConnected));
  Uuid service{};
  const auto* found = find_characteristic(services_, characteristic, service);
  if (found == nullptr) return answered<Answer>(Answer{.result = AttResult::AttributeNotFound});
  if ((found->properties & property) == 0) return answered<Answer>(Answer{.result = not_permitted});
  if ((found->permissions & encryption_permission) != 0 && !encrypted)
    return answered<Answer>(Answer{.result = AttResult::InsufficientEncryption});

  // The promise is shared with the responder, so an answer given later on the peripheral side
  // reaches this future.
  auto promise = std::make_shared<std::promise<CentralResult<Answer>>>();
  auto future = promise->get_future();
  request.central = central;
  request.service = service;
  request.characteristic = characteristic;
  request.responder = responder_for<Answer>(std::move(promise));
  // A full (or closed) channel drops the request, whose responder answers "unlikely error".
  (void)events_->try_send(std::move(request));
  return future;
}

// Passes the future from submit_read to await; write works the same way through submit_write.
CentralResult<ReadAnswer> SimCentral::read(const Uuid& characteristic, std::uint64_t offset) const {
  return await(submit_read(characteristic, offset));
}

CentralResult<WriteAnswer> SimCentral::write(const Uuid& characteristic, std::vector<std::uint8_t> value,
                                             std::uint64_t offset) const {
  return await(submit_write(characteristic, std::move(value), offset));
}

std::future<CentralResult<ReadAnswer>> SimCentral::submit_read(const Uuid& characteristic, std::uint64_t offset) const {
  // The responder starts empty and is replaced in submit, which also fills in the central, service
  // and characteristic.
  ReadRequest request{.offset = offset, .responder = ReadResponder(nullptr)};
  return radio_->submit<ReadRequest, ReadAnswer>(id_, encrypted_, characteristic, gatt::property_read,
                                                 gatt::permission_read_encryption_required,
                                                 AttResult::ReadNotPermitted, std::move(request));
}

std::future<CentralResult<WriteAnswer>> SimCentral::submit_write(const Uuid& characteristic,
                                                                 std::vector<std::uint8_t> value,
                                                                 std::uint64_t offset) const {
  WriteRequest request{.value = std::move(value), .offset = offset, .responder = WriteResponder(nullptr)};
  return radio_->submit<WriteRequest, WriteAnswer>(id_, encrypted_, characteristic, gatt::property_write,
                                                   gatt::permission_write_encryption_required,
                                                   AttResult::WriteNotPermitted, std::move(request));
}

}  // namespace corvalin::platform::sim
