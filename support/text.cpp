#include "support/text.hpp"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

namespace corvalin::support {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// One step of strict UTF-8 decoding (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Decoded {
  std::int32_t code_point;  // -1 for an invalid sequence
  std::size_t length;       // bytes taken; for an invalid sequence its maximal subpart (at least 1)
};

// Decodes at `pos` (< text.size()). ICU's U8_NEXT does the same but counts in 32-bit offsets.
Decoded decode_at(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  std::int32_t code_point = 0;
  // The allowed range of the second byte depends on the lead (Unicode Table 3-7).
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return {-1, 1};
  }

  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t min = i == 1 ? second_min : 0x80;
    std::uint8_t max = i == 1 ? second_max : 0xBF;
    if (pos + i >= text.size() || byte(pos + i) < min || byte(pos + i) > max) return {-1, i};
    code_point = (code_point << 6) | (byte(pos + i) & 0x3F);
  }
  return {code_point, length};
}

// Characters that break a line or show as nothing at all (so that two names look alike), in the
// way Unicode marks them: controls, the line and paragraph separators, the default-ignorable code
// points (the bidirectional formatting characters among them), the interlinear annotation marks
// and the noncharacters. U+200D and U+FE0E/U+FE0F stay: emoji sequences are made with them.
bool is_unsafe_to_show(std::int32_t code_point) {
  const auto within = [code_point](std::int32_t first, std::int32_t last) {
    return code_point >= first && code_point <= last;
  };
  if (code_point < 0) return true;  // an invalid sequence
  if (code_point == 0x200D || code_point == 0xFE0E || code_point == 0xFE0F) return false;
  return code_point < 0x20 || within(0x7F, 0x9F) || within(0x2028, 0x2029) || within(0xFFF9, 0xFFFB) ||
         u_hasBinaryProperty(code_point, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         u_hasBinaryProperty(code_point, UCHAR_NONCHARACTER_CODE_POINT);
}

bool is_white_space(std::int32_t code_point) {
  return code_point >= 0 && u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE);
}

// The text with U+FFFD in place of every decoded step (a scalar value, or -1 for an invalid
// sequence) that `replaced` picks.
template <class Predicate>
std::string replace_where(std::string_view text, Predicate replaced) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Decoded step = decode_at(text, pos);
    if (replaced(step.code_point)) {
      out += replacement_character;
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

template <class Map>
std::string case_map(std::string_view text, Map map) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale ("") gives the locale-independent full mappings.
  map("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    Decoded step = decode_at(bytes, pos);
    if (step.code_point < 0) return false;
    pos += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  return replace_where(bytes, [](std::int32_t code_point) { return code_point < 0; });
}

std::string replace_control_characters(std::string_view text) {
  return replace_where(text, is_unsafe_to_show);  // an invalid sequence (-1) too
}

std::string_view trim(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    Decoded step = decode_at(text, pos);
    if (!is_white_space(step.code_point)) break;
    pos += step.length;
  }
  std::size_t begin = pos;
  std::size_t end = pos;
  while (pos < text.size()) {
    Decoded step = decode_at(text, pos);
    pos += step.length;
    if (!is_white_space(step.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  return case_map(text, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::string to_upper(std::string_view text) {
  return case_map(text, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
  return count;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) pos += decode_at(text, pos).length;
  return text.substr(0, pos);
}

}  // namespace corvalin::support
