/*
 * Parses the three UUID texts into identifiers and builds the service record from them;
 * parse_gatt_uuids has to succeed first, because bluetooth_service reads the identifiers it
 * returns.
 */
#include "core/bluetooth/gatt.hpp"

namespace corvalin::bluetooth {

Result<GattUuids, std::string> parse_gatt_uuids() {
  GattUuids uuids;
  // Each pair ties a text to the field it fills. The first text that fails to parse ends the loop
  // and returns that parse error, so a caller never gets a partly filled set.
  for (auto [text, uuid] : {std::pair{BLE_SERVICE_UUID, &uuids.service},
                            std::pair{BLE_WRITE_CHAR_UUID, &uuids.write_characteristic},
                            std::pair{BLE_READ_CHAR_UUID, &uuids.read_characteristic}}) {
    auto parsed = platform::parse_uuid(text);
    if (!parsed) return make_unexpected(parsed.error());
    *uuid = *parsed;
  }
  return uuids;
}

platform::GattService bluetooth_service(const GattUuids& uuids) {
  using namespace platform::gatt;
  // Both characteristics carry one property and an encryption-required permission; no value or
  // descriptor is set here.
  return platform::GattService{
      .uuid = uuids.service,
      .primary = true,
      .characteristics = {{.uuid = uuids.write_characteristic,
                           .properties = property_write,
                           .permissions = permission_write_encryption_required},
                          {.uuid = uuids.read_characteristic,
                           .properties = property_read,
                           .permissions = permission_read_encryption_required}},
  };
}

}  // namespace corvalin::bluetooth
