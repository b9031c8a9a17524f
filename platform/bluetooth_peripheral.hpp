#pragma once

// The Bluetooth LE peripheral calls the agent makes, and the events it is told of.
//
// A layer creates one peripheral, handing it the sending end of a bounded event channel through
// which everything unasked arrives: power state updates, subscription updates, and the centrals'
// read and write requests, each with a one-time responder. The peripheral's operations are
// asynchronous and fail with an error text that is shown to the user unchanged.
//
// On macOS the layer sits over CoreBluetooth's peripheral manager on a thread of its own; on Linux
// the simulated radio (platform/sim/bluetooth_radio.hpp) answers. Every layer keeps two promises:
// - it never blocks on a full event channel: a request that cannot be queued is answered
//   "unlikely error" at once (a state update that cannot be queued is dropped);
// - a request whose responder is dropped unanswered is answered "unlikely error", so no central
//   waits for its own ATT time-out.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/channel.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::platform {

// A 128-bit UUID, bytes in the order the text form writes them.
using Uuid = std::array<std::uint8_t, 16>;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", hexadecimal digits of either case.
[[nodiscard]] Result<Uuid, std::string> parse_uuid(std::string_view text);
// The lower-case text form.
std::string uuid_text(const Uuid& uuid);

// ATT result codes.
enum class AttResult : std::uint8_t {
  Success = 0x00,
  ReadNotPermitted = 0x02,
  WriteNotPermitted = 0x03,
  RequestNotSupported = 0x06,
  InvalidOffset = 0x07,
  AttributeNotFound = 0x0A,
  UnlikelyError = 0x0E,
  InsufficientEncryption = 0x0F,
};

// Characteristic properties and permissions (the bits CoreBluetooth uses).
namespace gatt {
inline constexpr std::uint8_t property_read = 0x02;
inline constexpr std::uint8_t property_write = 0x08;
inline constexpr std::uint8_t permission_readable = 0x01;
inline constexpr std::uint8_t permission_writeable = 0x02;
inline constexpr std::uint8_t permission_read_encryption_required = 0x04;
inline constexpr std::uint8_t permission_write_encryption_required = 0x08;
}  // namespace gatt

struct GattCharacteristic {
  Uuid uuid{};
  std::uint8_t properties = 0;
  std::uint8_t permissions = 0;
};

struct GattService {
  Uuid uuid{};
  bool primary = true;
  std::vector<GattCharacteristic> characteristics;
};

struct ReadAnswer {
  std::vector<std::uint8_t> value;
  AttResult result = AttResult::UnlikelyError;
};

struct WriteAnswer {
  AttResult result = AttResult::UnlikelyError;
};

// Answers one request, once. Dropped unanswered, it answers `Answer{}` (unlikely error). An
// answer the layer can no longer deliver is dropped by the layer. Called on any thread.
template <class Answer>
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;

  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      answer_unanswered();
      deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { answer_unanswered(); }

  void respond(Answer answer) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(answer));
  }

 private:
  void answer_unanswered() { respond(Answer{}); }
  Deliver deliver_;
};

using ReadResponder = Responder<ReadAnswer>;
using WriteResponder = Responder<WriteAnswer>;

struct PowerStateUpdate {
  bool powered_on = false;
};

struct SubscriptionUpdate {
  std::string central;
  Uuid characteristic{};
  bool subscribed = false;
};

struct ReadRequest {
  std::string central;  // stable for one central
  Uuid service{};
  Uuid characteristic{};
  std::uint64_t offset = 0;
  ReadResponder responder;
};

struct WriteRequest {
  std::string central;
  Uuid service{};
  Uuid characteristic{};
  std::vector<std::uint8_t> value;
  std::uint64_t offset = 0;
  WriteResponder responder;
};

using PeripheralEvent = std::variant<PowerStateUpdate, SubscriptionUpdate, ReadRequest, WriteRequest>;
using PeripheralEventSender = support::BoundedSender<PeripheralEvent>;
using PeripheralEventReceiver = support::Receiver<PeripheralEvent>;

// One peripheral of the layer. Its operations may be awaited from any task.
class BlePeripheral {
 public:
  virtual ~BlePeripheral() = default;
  virtual support::Task<Result<bool, std::string>> is_powered() = 0;
  virtual support::Task<Result<void, std::string>> add_service(GattService service) = 0;
  virtual support::Task<Result<void, std::string>> start_advertising(std::string local_name,
                                                                     std::vector<Uuid> services) = 0;
  virtual support::Task<Result<bool, std::string>> is_advertising() = 0;
  virtual support::Task<Result<void, std::string>> stop_advertising() = 0;
};

class BleLayer {
 public:
  virtual ~BleLayer() = default;
  // The layer keeps `events` and reports through it for the peripheral's whole life.
  virtual support::Task<Result<std::shared_ptr<BlePeripheral>, std::string>> create_peripheral(
      PeripheralEventSender events) = 0;
};

}  // namespace corvalin::platform
