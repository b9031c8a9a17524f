/*
 * Converts 128-bit UUIDs between their 16 bytes and the dashed 36-character text form. Parsing
 * checks the length, the dash positions and every digit, and fills the bytes two hexadecimal
 * digits at a time, high half first. Formatting writes lower-case digits and puts a dash before
 * bytes 4, 6, 8 and 10.
 */
#include "platform/bluetooth_peripheral.hpp"

namespace corvalin::platform {

namespace {

constexpr std::size_t uuid_text_length = 36;

// The dashes split the text into groups of 8, 4, 4, 4 and 12 digits.
bool is_dash_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Uuid, std::string> parse_uuid(std::string_view text) {
  const auto refuse = [&] { return make_unexpected("invalid UUID: " + std::string(text)); };
  if (text.size() != uuid_text_length) return refuse();
  Uuid uuid{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_dash_position(i)) {
      if (text[i] != '-') return refuse();
      continue;
    }
    const int digit = hex_digit(text[i]);
    if (digit < 0) return refuse();
    // An even nibble count fills a byte's high half and an odd one its low half; the array starts
    // zeroed, so OR works: "ab" gives 0xA0, then 0xAB.
    uuid[nibble / 2] = static_cast<std::uint8_t>(uuid[nibble / 2] | (nibble % 2 == 0 ? digit << 4 : digit));
    ++nibble;
  }
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(uuid_text_length);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the positions
    // parse_uuid expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[uuid[i] >> 4];
    text += digits[uuid[i] & 0x0F];
  }
  return text;
}

}  // namespace corvalin::platform
