// Feeds arbitrary frames to the phone message reader: it must answer every one with a message or
// an error text, and never crash, leak or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/server/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = corvalin::server::parse_client_message(text);
  if (!message && message.error().empty()) __builtin_trap();  // every refusal names its reason
  return 0;
}
