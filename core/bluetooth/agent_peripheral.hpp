#pragma once

// The Bluetooth module as the agent's BluetoothStarter: each start runs start_bluetooth_peripheral
// on one SharedPeripheral (kept for the process's life) over the given layer.

#include <memory>

#include "core/agent/bluetooth.hpp"
#include "core/bluetooth/limits.hpp"
#include "platform/bluetooth_peripheral.hpp"

namespace corvalin::bluetooth {

std::shared_ptr<agent::BluetoothStarter> make_bluetooth_starter(std::shared_ptr<platform::BleLayer> layer,
                                                                PeripheralSettings settings = {});

}  // namespace corvalin::bluetooth
