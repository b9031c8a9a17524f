#pragma once

// The control door's commands for the simulated Bluetooth radio and the phones near it.
//
//   world_bluetooth {powered?}      the radio switched off or on (or only looked at); answers
//                                   {powered, advertising}: {local_name, services} or null
//   world_central {central, op, encrypted?, offset?, value_hex?}
//                                   one ATT request of a phone: op "read" (of the read
//                                   characteristic, at `offset`, default 0) or "write" (of the write
//                                   characteristic, `value_hex` bytes at `offset`); `encrypted`
//                                   (default true) says whether the phone has paired. Answers
//                                   {result, value_hex}: the ATT result code and the bytes read.

#include <memory>

#include "app/door/registry.hpp"
#include "platform/sim/bluetooth_radio.hpp"

namespace corvalin::door {

void add_bluetooth_commands(DoorRegistry& registry, std::shared_ptr<platform::sim::SimBluetoothRadio> radio);

}  // namespace corvalin::door
