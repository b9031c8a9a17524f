/*
 * Turns texts, booleans, integers and 32-bit floats into compact JSON text appended to a caller's
 * buffer. Strings pass through write_string, which replaces invalid UTF-8 with a lossy copy before
 * escaping; floats pass through write_float32, which lays out std::to_chars' scientific digits
 * again. ObjectWriter and ArrayWriter each keep a first_ flag so that a comma goes before every
 * member or element but the first, appending after whatever the buffer already holds.
 */
#include "core/server/object_writer.hpp"

#include <charconv>
#include <cmath>

#include "support/text.hpp"

namespace corvalin::server {

namespace {

// Unescaped bytes are copied in runs, not one by one: run marks the first byte not yet copied, and
// each byte that needs escaping first flushes the run before it. For a"b: "a" is appended, then
// \", then run is 2 and the final append adds "b". Bytes 0x80 and up pass through unchanged.
void write_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // the start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  if (support::is_valid_utf8(text)) {
    write_escaped(out, text);
  } else {
    write_escaped(out, support::utf8_lossy(text));
  }
}

// The shortest digits that read back as the value (std::to_chars), laid out the usual way: plain
// decimal from 1e-6 up to 1e13, an exponent beyond ("1e-7", "1.5e20").
void write_float32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  // Scientific form gives the shortest round-trip digits with one digit before the point, so
  // digits and exponent can be split apart and placed again below.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));  // "-d.ddde+XX"
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  const auto length = static_cast<int>(digits.size());
  // Worked: 0.5 is "5e-01", digits "5", point 0, giving "0.5"; 1.0 is "1e+00", point 1 equals
  // length 1, giving "1.0"; 22531205000 gives digits "22531205", point 11, so "22531205" plus
  // "000" plus ".0".
  const int point = exponent + 1;  // where the decimal point falls among the digits
  if (point >= length && point <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 13) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -6 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // For 1.5e20 the digits are "15" and the exponent 20, giving "1.5e20"; std::to_string adds no
    // plus sign or leading zeros.
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

void ObjectWriter::name(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  write_string(out_, name);
  out_ += ':';
}

void ObjectWriter::text(std::string_view name, std::string_view value) {
  this->name(name);
  write_string(out_, value);
}

void ObjectWriter::boolean(std::string_view name, bool value) {
  this->name(name);
  out_ += value ? "true" : "false";
}

void ObjectWriter::integer(std::string_view name, std::uint64_t value) {
  this->name(name);
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void ObjectWriter::float32(std::string_view name, float value) {
  this->name(name);
  write_float32(out_, value);
}

void ObjectWriter::null(std::string_view name) {
  this->name(name);
  out_ += "null";
}

void ArrayWriter::separate() {
  if (!first_) out_ += ',';
  first_ = false;
}

void ArrayWriter::text(std::string_view value) {
  separate();
  write_string(out_, value);
}

}  // namespace corvalin::server
