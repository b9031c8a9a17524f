/*
 * Adapts the Bluetooth module to the agent's BluetoothStarter interface. make_bluetooth_starter
 * builds one SharedPeripheral from the BLE layer and settings and gives it to a starter. Each
 * start awaits start_bluetooth_peripheral on that shared object and wraps the BluetoothPeripheral
 * it gets in a RunningBluetooth. Its stop and loop_task forward to the peripheral, so
 * RunningPeripheral::shutdown can signal and join the peripheral's loop.
 */
#include "core/bluetooth/agent_peripheral.hpp"

#include "core/bluetooth/peripheral.hpp"

namespace corvalin::bluetooth {

namespace {

class RunningBluetooth final : public agent::RunningPeripheral {
 public:
  explicit RunningBluetooth(BluetoothPeripheral peripheral) : peripheral_(std::move(peripheral)) {}

  void stop() override { peripheral_.stop(); }

 protected:
  support::JoinHandle<void>& loop_task() override { return peripheral_.loop_task(); }

 private:
  BluetoothPeripheral peripheral_;  // fires the stop signal when released
};

class BluetoothLeStarter final : public agent::BluetoothStarter {
 public:
  explicit BluetoothLeStarter(std::shared_ptr<SharedPeripheral> shared) : shared_(std::move(shared)) {}

  support::Task<Result<std::unique_ptr<agent::RunningPeripheral>, std::string>> start(
      std::string computer_name, std::uint16_t port, std::string bridge_secret) override {
    auto started = co_await start_bluetooth_peripheral(shared_, std::move(computer_name), port, std::move(bridge_secret));
    // A failed start passes the module's error text on unchanged.
    if (!started) co_return make_unexpected(std::move(started.error()));
    // The peripheral is moved into the wrapper, which then owns its stop signal and loop task.
    co_return std::make_unique<RunningBluetooth>(std::move(*started));
  }

 private:
  std::shared_ptr<SharedPeripheral> shared_;
};

}  // namespace

std::shared_ptr<agent::BluetoothStarter> make_bluetooth_starter(std::shared_ptr<platform::BleLayer> layer,
                                                                PeripheralSettings settings) {
  return std::make_shared<BluetoothLeStarter>(std::make_shared<SharedPeripheral>(std::move(layer), settings));
}

}  // namespace corvalin::bluetooth
