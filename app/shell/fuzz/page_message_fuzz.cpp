// Feeds arbitrary texts, as the settings page (web content) could post them, to the decoder of
// the page bridge's messages. A call it accepts must carry an object as its arguments and encode
// back to a message that decodes to the same call; a text without the key is never answered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/shell/bridge.hpp"

namespace {

// A key of the length make_bridge_key gives; the corpus starts with messages that carry it.
constexpr std::string_view key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvalin::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = decode_page_message(text, key);
  if (!text.starts_with(std::string(key) + ":") && !std::holds_alternative<DroppedMessage>(decoded)) __builtin_trap();
  if (const auto* refused = std::get_if<RefusedMessage>(&decoded); refused != nullptr && refused->error.empty()) {
    __builtin_trap();
  }
  const auto* call = std::get_if<PageCall>(&decoded);
  if (call == nullptr) return 0;
  if (!call->args.is_object()) __builtin_trap();
  const auto again = decode_page_message(encode_page_call(key, call->id, call->command, call->args), key);
  const auto* same = std::get_if<PageCall>(&again);
  if (same == nullptr || same->id != call->id || same->command != call->command || same->args != call->args) {
    __builtin_trap();
  }
  return 0;
}
