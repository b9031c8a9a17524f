#pragma once

// The control server's record of one phone connection. Its connection task owns it and lends it,
// writable, to the message handler and the pairing approval, one at a time; no other task sees it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "core/server/wire.hpp"

namespace corvalin::server {

struct ClientConnection {
  ClientInfo client_info;                     // the phone's versions, from hello or pair_request
  std::string peer_ip;                        // the peer's address, or "Bluetooth" for the bridge
  std::optional<std::string> device_id;       // set once the phone authenticated
  std::optional<std::string> name;            // set once the phone authenticated
  std::optional<std::string> selected_session_id;
  std::uint64_t connection_id = 0;
  bool authenticated = false;                 // never set back to false
  bool player_selection = false;              // state messages list unavailable sessions too
  bool is_bluetooth = false;                  // the Bluetooth bridge's connection
  std::optional<config::DevicePlatform> platform;
};

}  // namespace corvalin::server
