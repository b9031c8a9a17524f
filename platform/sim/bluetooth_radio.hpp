#pragma once

// The simulated Mac's Bluetooth LE radio and the phones (centrals) near it, answering the
// peripheral calls of platform/bluetooth_peripheral.hpp.
//
// The radio can be switched off and on (off takes the added services and the advertisement away,
// as the system does; each change is reported as a power state update), calls can be made to fail
// with a chosen text or to take a while, and advertising can be made to show only after some
// queries, or never. Centrals read and write characteristics and see ATT results. The radio
// answers for the system what the system answers itself: an unknown characteristic, a read or
// write the characteristic's properties do not offer, and a central without an encrypted link on
// a characteristic whose permissions require encryption never reach the peripheral's events.
//
// Requests reach the event channel without ever blocking: a full channel gets "unlikely error" at
// once, and a request dropped unanswered is answered "unlikely error" by its responder. There is
// no radio thread: a central's request is queued by the central's own thread, and the operations
// run on the awaiting task. Thread-safe.

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bluetooth_peripheral.hpp"

namespace corvalin::platform::sim {

enum class BleCall { CreatePeripheral, IsPowered, AddService, StartAdvertising, IsAdvertising, StopAdvertising };

struct SimAdvertisement {
  std::string local_name;
  std::vector<Uuid> services;
};

// Why a central got no ATT answer.
enum class CentralError {
  NotConnected,  // the radio is off, or nothing offers services
  TimedOut,      // no answer within the central's ATT time-out
};

template <class Answer>
using CentralResult = Result<Answer, CentralError>;

class SimCentral;

class SimBluetoothRadio final : public BleLayer, public std::enable_shared_from_this<SimBluetoothRadio> {
  struct Private {};

 public:
  static std::shared_ptr<SimBluetoothRadio> create(bool powered = true);
  SimBluetoothRadio(Private, bool powered) : powered_(powered) {}

  // BleLayer. A second creation replaces the event channel of the first.
  support::Task<Result<std::shared_ptr<BlePeripheral>, std::string>> create_peripheral(
      PeripheralEventSender events) override;

  // The radio as the user switches it.
  void set_powered(bool on);
  bool powered() const;

  // Makes every call of this kind fail with `text` until cleared.
  void fail(BleCall call, std::string text);
  void clear_failure(BleCall call);
  // Makes every call of this kind wait this long (on the awaiting task's timer) before it acts.
  void delay(BleCall call, std::chrono::milliseconds duration);
  // After a start, advertising is reported (and seen) only once this many queries answered false;
  // a negative count: never.
  void set_advertising_lag(int queries);

  // What a phone scanning now would see, if anything.
  std::optional<SimAdvertisement> advertisement() const;
  // Services the system holds now, and how many times one was added.
  std::vector<GattService> services() const;
  std::uint64_t calls(BleCall call) const;

  // A phone near the Mac; `encrypted` when it has paired (bonded) with it.
  SimCentral central(std::string id, bool encrypted = true);

  // How long a central waits for an answer (the ATT transaction time-out).
  void set_att_timeout(std::chrono::milliseconds limit);

  // One line for the world's summary.
  std::string describe() const;

 private:
  friend class SimCentral;
  friend class SimPeripheral;
  friend Result<std::shared_ptr<SimBluetoothRadio>, std::string> bluetooth_radio_from_json(const nlohmann::json&);

  // Counts the call and tells its failure, if one is set.
  Result<void, std::string> enter(BleCall call);
  std::chrono::milliseconds delay_of(BleCall call) const;
  // Queues a request for the peripheral, or answers it at once as the system would.
  template <class Request, class Answer>
  std::future<CentralResult<Answer>> submit(const std::string& central, bool encrypted, const Uuid& characteristic,
                                            std::uint8_t property, std::uint8_t encryption_permission,
                                            AttResult not_permitted, Request request);
  std::chrono::milliseconds att_timeout() const;

  mutable std::mutex mutex_;
  bool powered_;
  std::optional<PeripheralEventSender> events_;
  std::vector<GattService> services_;
  std::optional<SimAdvertisement> advertising_;
  int queries_until_seen_ = 0;
  int advertising_lag_ = 0;
  std::map<BleCall, std::string> failures_;
  std::map<BleCall, std::chrono::milliseconds> delays_;
  std::map<BleCall, std::uint64_t> calls_;
  std::chrono::milliseconds att_timeout_{std::chrono::seconds(30)};
};

class SimCentral {
 public:
  const std::string& id() const { return id_; }

  // Block the calling thread (never a runtime worker) until the answer or the ATT time-out.
  CentralResult<ReadAnswer> read(const Uuid& characteristic, std::uint64_t offset = 0) const;
  CentralResult<WriteAnswer> write(const Uuid& characteristic, std::vector<std::uint8_t> value,
                                   std::uint64_t offset = 0) const;

  // The same, without waiting; the future is ready once answered (or refused).
  std::future<CentralResult<ReadAnswer>> submit_read(const Uuid& characteristic, std::uint64_t offset = 0) const;
  std::future<CentralResult<WriteAnswer>> submit_write(const Uuid& characteristic, std::vector<std::uint8_t> value,
                                                       std::uint64_t offset = 0) const;

  // Waits for a submitted request's answer within the ATT time-out.
  template <class Answer>
  CentralResult<Answer> await(std::future<CentralResult<Answer>> pending) const;

 private:
  friend class SimBluetoothRadio;
  SimCentral(std::shared_ptr<SimBluetoothRadio> radio, std::string id, bool encrypted)
      : radio_(std::move(radio)), id_(std::move(id)), encrypted_(encrypted) {}

  std::shared_ptr<SimBluetoothRadio> radio_;
  std::string id_;
  bool encrypted_;
};

// The world file's "bluetooth" section: {"powered": true, "failures": {"add_service": "text", ...}}
// ("powered" defaults to true; "failures" names calls by create_peripheral, is_powered,
// add_service, start_advertising, is_advertising, stop_advertising, each failing with its text).
[[nodiscard]] Result<std::shared_ptr<SimBluetoothRadio>, std::string> bluetooth_radio_from_json(
    const nlohmann::json& section);

template <class Answer>
CentralResult<Answer> SimCentral::await(std::future<CentralResult<Answer>> pending) const {
  if (pending.wait_for(radio_->att_timeout()) != std::future_status::ready) return make_unexpected(CentralError::TimedOut);
  return pending.get();
}

}  // namespace corvalin::platform::sim
