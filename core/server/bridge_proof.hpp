#pragma once

// How the local Bluetooth bridge proves itself to the control server. A loopback peer and the path
// prove nothing: any local account, and a web page after DNS rebinding, reach 127.0.0.1. The agent
// makes a secret at each start (new_secret, core/server/secret.hpp) and hands it to the server and
// to the Bluetooth peripheral, whose bridges send it as a header of their upgrade request; only a
// loopback peer on the Bluetooth path presenting it is the bridge (judge_upgrade, listener.hpp).
// The secret never reaches a log.
//
// Constants only: the Bluetooth module includes this without linking the server.

#include <string_view>

namespace corvalin::server {

// The request path of the bridge's connection.
inline constexpr std::string_view bluetooth_path = "/bluetooth";
// The request header that carries the secret.
inline constexpr std::string_view bridge_secret_header = "Corvalin-Bridge-Secret";

}  // namespace corvalin::server
