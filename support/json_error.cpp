/*
 * Builds the readable messages for JSON read errors: a line and column position, phrases for wrong
 * types, values, lengths, fields and variants, and descriptions of the unexpected value found.
 * Each helper returns a plain concatenated string, so helpers can be nested, as unknown_variant
 * does with one_of. The unexpected helpers quote their value in backticks, or a string in escaped
 * double quotes.
 */
#include "support/json_error.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvalin::support::json {

std::string ReadError::to_string() const {
  // Without a position only the bare message is given.
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

Position position_of(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  const std::string_view before = text.substr(0, index);
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text[i] == '\n') ++line;
  }
  return {line, index - line_start};
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  // Names are backquoted and joined by count: none gives "nothing", two give "`a` or `b`", three
  // or more give "one of `a`, `b`, `c`".
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return quoted(names[0]);
    case 2:
      return quoted(names[0]) + " or " + quoted(names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
      }
      return out;
    }
  }
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(variant) + "`, there are no variants";
  return "unknown variant `" + std::string(variant) + "`, expected " + one_of(names);
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in scientific form, then the decimal point moved into place.
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double, for example 0.0015 as "1.5e-03".
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  int exponent = 0;
  // from_chars does not accept a leading "+", so it is skipped before the exponent is parsed.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // For "1.5e-03" the digits are "15" and point is -2, giving "0.0015"; "1.25e+01" gives point 2
  // and "12.5"; "1e+20" gives point 21, a one and twenty zeros.
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

namespace unexpected {

std::string unsigned_integer(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string signed_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string floating(double value) {
  std::string text = plain_decimal(value);
  // Whole finite values gain ".0", so 125 reads as `125.0`; NaN and the infinities stay as they
  // are.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

std::string boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes come back one at a time as themselves.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char first = byte(i);
  // The lead byte sets the length: under 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four; continuation bytes and anything else get zero and come back alone.
  std::size_t length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3 : (first >> 3) == 0x1E ? 4 : 0;
  if (length <= 1 || i + length > text.size()) {
    ++i;
    return first;
  }
  // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t cp = first & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    // A missing continuation byte makes the lead byte stand alone; the following bytes are read on
    // later calls.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return first;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return cp;
}

}  // namespace

std::string string(std::string_view value) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(value, i);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
          out += escaped;
        } else {
          out.append(value.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace unexpected

}  // namespace corvalin::support::json
