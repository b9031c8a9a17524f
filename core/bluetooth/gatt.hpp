#pragma once

// The GATT service the peripheral offers: one primary service with a write characteristic into
// which phones write link packets and a read characteristic from which they read link frames,
// each usable only over an encrypted (paired) link. Neither notifies: phones poll.

#include <string>
#include <string_view>

#include "support/result.hpp"
#include "platform/bluetooth_peripheral.hpp"

namespace corvalin::bluetooth {

inline constexpr std::string_view BLE_SERVICE_UUID = "e498ee41-9546-4c43-9381-3a75a3324401";
inline constexpr std::string_view BLE_WRITE_CHAR_UUID = "e498ee41-9546-4c43-9381-3a75a3324402";
inline constexpr std::string_view BLE_READ_CHAR_UUID = "e498ee41-9546-4c43-9381-3a75a3324403";

struct GattUuids {
  platform::Uuid service{};
  platform::Uuid write_characteristic{};
  platform::Uuid read_characteristic{};
};

// The three identifiers, parsed from their text.
[[nodiscard]] Result<GattUuids, std::string> parse_gatt_uuids();

// The service record: write (with response) only, writeable only with encryption; read only,
// readable only with encryption; no initial values, no descriptors.
platform::GattService bluetooth_service(const GattUuids& uuids);

}  // namespace corvalin::bluetooth
