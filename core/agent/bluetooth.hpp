#pragma once

// What the agent needs of the Bluetooth LE peripheral: start it for a computer name and the
// control port, fire its stop signal, and take it down when the user switches Bluetooth off. The
// Bluetooth module supplies the real one; where no radio is wired in, the stand-in below fails
// with the peripheral's "off or unavailable" text, which the agent keeps as its Bluetooth error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/task.hpp"

namespace corvalin::agent {

// How long switching Bluetooth off waits for the peripheral loop before cancelling it.
inline constexpr std::chrono::milliseconds bluetooth_stop_wait{3000};

// A running peripheral: its loop task and the one-shot stop signal that ends that loop.
// Its owner (the agent) calls it from one thread or task at a time.
class RunningPeripheral {
 public:
  // Releasing it fires the stop signal (implementations call stop()) and does not wait for the loop.
  virtual ~RunningPeripheral() = default;

  // Fires the stop signal; the loop ends on its own. Never waits; a second call does nothing.
  virtual void stop() = 0;

  // Fires the stop signal, then waits for the loop task at most `limit`; a loop still running then
  // is cancelled (it releases what it holds as its frame unwinds). Its outcome is not looked at.
  support::Task<void> shutdown(std::chrono::milliseconds limit = bluetooth_stop_wait);

 protected:
  // The peripheral loop task. Used by shutdown().
  virtual support::JoinHandle<void>& loop_task() = 0;
};

// Starts the peripheral. Called from a task of the runtime.
class BluetoothStarter {
 public:
  virtual ~BluetoothStarter() = default;

  // Advertises `computer_name` and hands phones to the control server on `port`, whose bridge
  // secret is `bridge_secret` (never logged); the failure text otherwise (for example "Bluetooth
  // is off or unavailable on this PC").
  [[nodiscard]] virtual support::Task<Result<std::unique_ptr<RunningPeripheral>, std::string>> start(
      std::string computer_name, std::uint16_t port, std::string bridge_secret) = 0;
};

// The stand-in where no radio is wired in: every start fails with `unavailable_text`.
class UnavailableBluetooth final : public BluetoothStarter {
 public:
  static constexpr std::string_view unavailable_text = "Bluetooth is off or unavailable on this PC";

  support::Task<Result<std::unique_ptr<RunningPeripheral>, std::string>> start(std::string computer_name,
                                                                               std::uint16_t port,
                                                                               std::string bridge_secret) override;
};

}  // namespace corvalin::agent
