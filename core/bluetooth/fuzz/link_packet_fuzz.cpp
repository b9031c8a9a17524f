// Plays arbitrary bytes as a phone's reads and writes against the link table: every request gets
// one of the link's ATT results, and the limits hold whatever the phone sends.
//
// Input: records of [op][len][bytes...]; op's low bits choose a write, a read at an offset, or a
// server reply of `len` bytes for the central op>>2 (one of four).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/bluetooth/gatt.hpp"
#include "core/bluetooth/link_table.hpp"

namespace {

using namespace corvalin;
using bluetooth::AttResult;

class NullBridge final : public bluetooth::BridgeEnd {
 public:
  bool send_line(std::string) override { return true; }
};

bool is_link_result(AttResult result) {
  return result == AttResult::Success || result == AttResult::RequestNotSupported ||
         result == AttResult::InvalidOffset || result == AttResult::UnlikelyError;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto uuids = *bluetooth::parse_gatt_uuids();
  const bluetooth::LinkLimits limits{.inbound_bytes = 256, .outbound_bytes = 512, .max_chunk = 480, .max_links = 2};
  bluetooth::LinkTable links(
      uuids.write_characteristic, uuids.read_characteristic, limits,
      [](const std::string&) { return std::make_unique<NullBridge>(); }, std::make_shared<support::ManualClock>());
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 2) {
    const std::uint8_t op = input[0];
    const std::size_t length = std::min<std::size_t>(input[1], input.size() - 2);
    const auto bytes = input.subspan(2, length);
    input = input.subspan(2 + length);
    const std::string central(1, static_cast<char>('a' + ((op >> 2) & 3)));
    switch (op & 3) {
      case 0:
      case 1: {
        const auto result = links.on_write(central, uuids.write_characteristic, bytes, 0);
        if (!is_link_result(result)) __builtin_trap();
        break;
      }
      case 2: {
        const auto answer = links.on_read(central, uuids.read_characteristic, length);
        if (!is_link_result(answer.result)) __builtin_trap();
        if (answer.value.size() > limits.max_chunk + 5) __builtin_trap();
        break;
      }
      default:
        links.on_reply(central, std::string(bytes.begin(), bytes.end()));
        break;
    }
    if (links.size() > limits.max_links) __builtin_trap();
    for (char c = 'a'; c <= 'd'; ++c) {
      const auto* link = links.find(std::string(1, c));
      if (link != nullptr && link->state.inbound_size() > limits.inbound_bytes) __builtin_trap();
    }
  }
  return 0;
}
