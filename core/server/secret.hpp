#pragma once

// The control server's secrets (pairing tokens, the Bluetooth bridge's per-start secret): 32 bytes
// from the secure random source as 64 lower-case hexadecimal digits, compared in constant time.

#include <string>
#include <string_view>

namespace corvalin::server {

std::string new_secret();

// Whether `presented` equals `expected`, in a time that depends on their lengths only. An empty
// `expected` matches nothing.
bool same_secret(std::string_view expected, std::string_view presented);

}  // namespace corvalin::server
