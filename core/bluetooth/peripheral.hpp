#pragma once

// Bringing the Bluetooth LE peripheral up and down.
//
// SharedPeripheral exists once per process: the layer's peripheral, its event receiver and whether
// the service was added, behind one async mutex whose holder owns the peripheral (a start in
// progress, then the one running peripheral loop). start_bluetooth_peripheral waits for the radio,
// adds the service once, starts advertising, checks that it runs and hands everything to the loop.
// BluetoothPeripheral is the running loop's handle: stop() fires its one-shot stop signal once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/bluetooth/limits.hpp"
#include "support/async_mutex.hpp"
#include "support/channel.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"
#include "platform/bluetooth_peripheral.hpp"

namespace corvalin::bluetooth {

inline constexpr const char* already_advertising_text = "Bluetooth is already advertising on this PC";
inline constexpr const char* radio_off_text = "Bluetooth is off or unavailable on this PC";
inline constexpr const char* advertising_failed_text = "Bluetooth advertising could not start on this PC";
inline constexpr const char* state_updates_stopped_text = "Bluetooth state updates stopped";

class SharedPeripheral {
 public:
  // What the mutex's holder owns.
  struct State {
    std::shared_ptr<platform::BlePeripheral> handle;
    platform::PeripheralEventReceiver events;
    bool service_added = false;
  };

  explicit SharedPeripheral(std::shared_ptr<platform::BleLayer> layer, PeripheralSettings settings = {},
                            std::shared_ptr<const support::Clock> clock = support::system_clock());

  // The peripheral, created on first use (concurrent first uses create it once). A failed
  // creation keeps nothing, so the next call tries again.
  support::Task<Result<std::shared_ptr<State>, std::string>> peripheral();

  support::AsyncMutex& mutex() { return mutex_; }
  const PeripheralSettings& settings() const { return settings_; }
  const std::shared_ptr<const support::Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<platform::BleLayer> layer_;
  PeripheralSettings settings_;
  std::shared_ptr<const support::Clock> clock_;
  support::AsyncMutex creation_;        // guards state_ while it is created
  std::shared_ptr<State> state_;        // never replaced once set
  support::AsyncMutex mutex_;           // its holder owns *state_
};

struct StopSignal {};

class BluetoothPeripheral {
 public:
  // A handle of no loop (what a task's result holds before it is set).
  BluetoothPeripheral() = default;
  BluetoothPeripheral(support::JoinHandle<void> loop, support::OneshotSender<StopSignal> stop,
                      std::chrono::milliseconds shutdown_wait);
  BluetoothPeripheral(BluetoothPeripheral&&) noexcept = default;
  BluetoothPeripheral& operator=(BluetoothPeripheral&& other) noexcept;
  // Fires the stop signal; the loop ends on its own, unawaited.
  ~BluetoothPeripheral();

  // Fires the stop signal once; never waits. Any thread.
  void stop() const;

  // Stops the loop and waits at most the shutdown wait for it to end, then releases the handle.
  static support::Task<void> shutdown(BluetoothPeripheral peripheral);

  // The loop's task, for an owner that waits for it its own way.
  support::JoinHandle<void>& loop_task() { return loop_; }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<support::OneshotSender<StopSignal>> sender;
  };
  // depends on: nothing; moved-from handles hold null
  support::JoinHandle<void> loop_;
  std::unique_ptr<Slot> slot_;
  std::chrono::milliseconds shutdown_wait_{0};
};

// Starts the peripheral advertising `name`; the loop's bridges dial `port` and prove themselves
// with `bridge_secret` (the control server's). The error is one of the four texts above or the
// layer's own text.
support::Task<Result<BluetoothPeripheral, std::string>> start_bluetooth_peripheral(
    std::shared_ptr<SharedPeripheral> shared, std::string name, std::uint16_t port, std::string bridge_secret);

}  // namespace corvalin::bluetooth
