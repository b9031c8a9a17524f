#pragma once

// The peripheral loop: owns the peripheral (through the held SharedPeripheral lock) from a
// successful start until the stop signal fires, its sender goes, or the layer's event channel
// closes. It answers every read and write request through the link table, queues the bridges'
// replies, re-adds the service and restarts advertising when the radio comes back on, and sweeps
// idle links. On its way out it stops advertising, releases every link (ending each bridge) and
// then the lock. It writes no log records: its failures show only in its answers.

#include <cstdint>
#include <memory>
#include <string>

#include "core/bluetooth/bridge.hpp"
#include "core/bluetooth/gatt.hpp"
#include "core/bluetooth/peripheral.hpp"

namespace corvalin::bluetooth {

struct PeripheralLoop {
  platform::GattService service;
  std::string name;
  std::uint16_t port = 0;
  std::string bridge_secret;  // sent by every bridge; never logged
  GattUuids uuids;
  ReplySender reply_tx;
  ReplyReceiver reply_rx;
  support::OneshotReceiver<StopSignal> stop;
  std::shared_ptr<SharedPeripheral::State> peripheral;
  support::AsyncMutex::Guard lock;  // of `peripheral`; released when the loop ends
  PeripheralSettings settings;
  std::shared_ptr<const support::Clock> clock;
};

support::Task<void> run_peripheral_loop(PeripheralLoop loop);

// The executor beneath a task's strand, so the tasks a task spawns get strands of their own.
support::asio::any_io_executor runtime_executor(const support::asio::any_io_executor& executor);

}  // namespace corvalin::bluetooth
