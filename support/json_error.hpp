#pragma once

// Reading errors of the strict JSON reader and the texts they carry.
//
// The texts follow one well-known form that our peers and our own files quote:
//   missing field `name`
//   duplicate field `type`
//   unknown variant `foo`, expected `android` or `ios`
//   invalid type: string "x", expected u16
//   invalid value: integer `70000`, expected u16
//   invalid length 2, expected struct PairedDevice with 6 elements
//   trailing characters at line 1 column 16
// An error found while the text itself is read carries its place (" at line L column C": the line
// from 1, the column counting the bytes of that line up to and including the offending one); an
// error found in buffered content after the text was read carries none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvalin::support::json {

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;

  bool operator==(const Position&) const = default;
};

struct ReadError {
  std::string message;               // the description alone
  std::optional<Position> position;  // where it was found, when read from text

  // The description, followed by " at line L column C" when the place is known.
  std::string to_string() const;

  bool operator==(const ReadError&) const = default;
};

// The place of the byte offset `index` in `text`: the line holding it, and as column the number of
// bytes of that line before it. Errors pass the offset just past the offending byte.
Position position_of(std::string_view text, std::size_t index);

// Descriptions in the standard forms.
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown variant `X`, expected " followed by one_of(names).
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// The expected part for a record read from an array: "struct X with 1 element", "... with 6 elements".
std::string with_elements(std::string_view expecting, std::size_t count);
// The expected part when an array holds more values than a record has fields: "6 elements in sequence".
std::string elements_in_sequence(std::size_t count);

// How a received value is named in "invalid type" and "invalid value" errors.
namespace unexpected {
std::string unsigned_integer(std::uint64_t value);  // integer `5`
std::string signed_integer(std::int64_t value);     // integer `-5`
std::string floating(double value);                 // floating point `50.0`
std::string string(std::string_view value);         // string "x" (quoted and escaped for reading)
std::string boolean(bool value);                    // boolean `true`
inline constexpr std::string_view null = "null";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view map = "map";
}  // namespace unexpected

// The shortest decimal text that reads back as `value`, without exponent ("100000000000000000000",
// "0.0000001", "-0"); "NaN", "inf" and "-inf" for values that are not finite.
std::string plain_decimal(double value);

}  // namespace corvalin::support::json
