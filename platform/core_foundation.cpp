/*
 * Converts between UTF-8 text and the UTF-16 code units a cf::String holds, and reads a CF number
 * as a signed 32-bit integer. Text going into a String first passes through support::utf8_lossy,
 * so the decoder here can assume well-formed input. Text coming out of a String is refused when a
 * surrogate is unpaired. get_c_string builds on to_utf8, and get_int32 accepts only values that
 * convert exactly.
 */
#include "platform/core_foundation.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "support/text.hpp"

namespace corvalin::platform::cf {

namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point's range picks 1 to 4 bytes: U+00E9 is below 0x800 and becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Decodes one scalar value of valid UTF-8 at `at`, moving past it.
char32_t next_scalar(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    at += 1;
    return lead;
  }
  // With valid input, a non-ASCII lead below 0xE0 starts a two-byte sequence. Continuation bytes
  // are read without a length check, so the text passed in must already be valid UTF-8.
  if (lead < 0xE0) {
    char32_t value = ((lead & 0x1F) << 6) | (byte(at + 1) & 0x3F);
    at += 2;
    return value;
  }
  if (lead < 0xF0) {
    char32_t value = ((lead & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F);
    at += 3;
    return value;
  }
  char32_t value = ((lead & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) | ((byte(at + 2) & 0x3F) << 6) |
                   (byte(at + 3) & 0x3F);
  at += 4;
  return value;
}

}  // namespace

String string_from_utf8(std::string_view text) {
  const std::string valid = support::utf8_lossy(text);
  String string;
  for (std::size_t at = 0; at < valid.size();) {
    const char32_t scalar = next_scalar(valid, at);
    // Scalars above U+FFFF become a surrogate pair: U+1F600 has offset 0xF600, which gives 0xD83D
    // and then 0xDE00.
    if (scalar < 0x10000) {
      string.utf16 += static_cast<char16_t>(scalar);
    } else {
      const char32_t offset = scalar - 0x10000;
      string.utf16 += static_cast<char16_t>(0xD800 + (offset >> 10));
      string.utf16 += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
    }
  }
  return string;
}

std::optional<std::string> to_utf8(const String& string) {
  std::string out;
  const std::u16string& units = string.utf16;
  for (std::size_t at = 0; at < units.size(); ++at) {
    const char16_t unit = units[at];
    if (is_high_surrogate(unit)) {
      // A high surrogate must be followed by a low one. The pair is joined back into one scalar:
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      if (at + 1 >= units.size() || !is_low_surrogate(units[at + 1])) return std::nullopt;
      const char32_t scalar = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[at + 1] - 0xDC00);
      append_utf8(out, scalar);
      ++at;
    } else if (is_low_surrogate(unit)) {
      return std::nullopt;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

bool get_c_string(const String& string, std::span<char> buffer) {
  const std::optional<std::string> text = to_utf8(string);
  // The buffer also needs room for the terminating zero, so a 5-byte text needs at least 6 bytes.
  // On failure the buffer is left untouched.
  if (!text || text->size() + 1 > buffer.size()) return false;
  std::memcpy(buffer.data(), text->data(), text->size());
  buffer[text->size()] = '\0';
  return true;
}

std::optional<std::int32_t> get_int32(const Number& number) {
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  if (const auto* integer = std::get_if<std::int64_t>(&number.value)) {
    // Integers are only range-checked: 2147483648 gives nothing.
    if (*integer < low || *integer > high) return std::nullopt;
    return static_cast<std::int32_t>(*integer);
  }
  const double real = std::get<double>(number.value);
  // A double must be finite, whole and within range: 3.0 gives 3, while 3.5, NaN and infinity give
  // nothing.
  if (!std::isfinite(real) || real != std::trunc(real) || real < low || real > high) return std::nullopt;
  return static_cast<std::int32_t>(real);
}

}  // namespace corvalin::platform::cf
