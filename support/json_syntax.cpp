/*
 * Locates JSON tokens and, given where a reader stopped, names the first syntax error and the
 * offset to report. find_error skips white space and then, by State, checks for end of text, for a
 * colon and the value after it, or hands off to next_item, which checks a container's comma or
 * close before Scanner checks the key or value. Scanner checks only the one token it starts on:
 * literals, strings with their escapes and UTF-8, and numbers. An opening bracket or brace counts
 * as no error, because its contents belong to a later state. string_end, number_end and next_token
 * measure tokens in text already known to be well formed, and they do no checking.
 */
#include "support/json_syntax.hpp"

#include "support/text.hpp"

namespace corvalin::support::json::syntax {

namespace {

constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_a_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit, which hex4 reports as invalid_escape; for
// example 'B' gives 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks one token the way the strict reader does and reports its first fault. The offsets follow
// that reader: an error "on" a byte it has only looked at points just past it; an error "after"
// bytes it has taken points past the last one taken.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Dispatches on the first byte. For the literals the first letter is taken and ident checks the
  // rest, so "null" checks "ull" from at + 1.
  std::optional<Error> value(std::size_t at) const {
    if (at == text_.size()) return on(eof_value, at);
    switch (text_[at]) {
      case 'n': return ident(at + 1, "ull");
      case 't': return ident(at + 1, "rue");
      case 'f': return ident(at + 1, "alse");
      case '"': return string(at);
      case '[':
      case '{': return std::nullopt;
      default:
        if (text_[at] == '-' || is_digit(text_[at])) return number(at);
        return on(expected_value, at);
    }
  }

  std::optional<Error> key(std::size_t at) const {
    // Expects at to be inside the text; next_item checks for end of text before calling this.
    if (text_[at] == '"') return string(at);
    return on(key_must_be_a_string, at);
  }

  // Clamped so that an error at end of text reports the size, not one past it; for text of length
  // 5, at 5 gives 5 and at 2 gives 3.
  std::optional<Error> on(std::string_view message, std::size_t at) const {
    return Error{message, std::min(text_.size(), at + 1)};
  }
  static std::optional<Error> after(std::string_view message, std::size_t end) { return Error{message, end}; }

 private:
  // A wrong byte counts as taken: "nulx" from 0 calls ident(1, "ull"), matches u and l, then
  // reports expected ident at 4; "nu" reports EOF at 2.
  std::optional<Error> ident(std::size_t at, std::string_view rest) const {
    for (char expected : rest) {
      if (at == text_.size()) return after(eof_value, at);
      if (text_[at] != expected) return after(expected_ident, at + 1);
      ++at;
    }
    return std::nullopt;
  }

  // Escapes advance `at` through escape's out parameter. UTF-8 is checked once, over the raw bytes
  // between the quotes, only after the closing quote is found, so a bad sequence is reported just
  // past that quote.
  std::optional<Error> string(std::size_t start) const {
    std::size_t at = start + 1;
    while (true) {
      if (at == text_.size()) return after(eof_string, at);
      const char c = text_[at];
      if (c == '"') {
        // The checked bytes still hold their escapes unresolved.
        if (!is_valid_utf8(text_.substr(start + 1, at - start - 1))) return after(invalid_code_point, at + 1);
        return std::nullopt;
      }
      if (c == '\\') {
        // Passes `at` as the out parameter, so on success the loop resumes just past the escape.
        if (auto error = escape(at + 1, at)) return error;
        continue;
      }
      // The unsigned cast keeps bytes 0x80 and above, which are negative as signed char, from
      // counting as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return after(control_character, at + 1);
      ++at;
    }
  }

  // The escape whose letter is at `at`; on success `next` is past it.
  std::optional<Error> escape(std::size_t at, std::size_t& next) const {
    if (at == text_.size()) return after(eof_string, at);
    const char letter = text_[at++];
    switch (letter) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        next = at;
        return std::nullopt;
      case 'u':
        return unicode_escape(at, next);
      default:
        // The bad letter counts as taken: for a backslash at 9 followed by x, the index is 11.
        return after(invalid_escape, at);
    }
  }

  std::optional<Error> hex4(std::size_t& at, unsigned& value) const {
    // With fewer than four bytes left, EOF is reported at the text's end even if one of them is
    // not hex; otherwise each bad digit is reported past itself.
    if (at + 4 > text_.size()) return after(eof_string, text_.size());
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[at++]);
      if (digit < 0) return after(invalid_escape, at);
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return std::nullopt;
  }

  std::optional<Error> unicode_escape(std::size_t at, std::size_t& next) const {
    unsigned first = 0;
    if (auto error = hex4(at, first)) return error;
    // A trailing surrogate with no leading one is refused, with the index just past its four
    // digits.
    if (first >= 0xDC00 && first <= 0xDFFF) return after(lone_surrogate, at);
    if (first >= 0xD800 && first <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (at == text_.size()) return after(eof_string, at);
        if (text_[at++] != expected) return after(end_of_hex_escape, at);
      }
      unsigned second = 0;
      if (auto error = hex4(at, second)) return error;
      if (second < 0xDC00 || second > 0xDFFF) return after(lone_surrogate, at);
    }
    next = at;
    return std::nullopt;
  }

  // Checks sign, integer part, fraction and exponent in that order. Only '-' or a digit reach
  // here, so the first byte is safe to read.
  std::optional<Error> number(std::size_t at) const {
    if (text_[at] == '-') {
      ++at;
      if (at == text_.size()) return after(eof_value, at);
    }
    const char lead = text_[at++];
    if (lead == '0') {
      // Reports past the extra digit: "01" from 0 sees the '1' at 1 and gives index 2.
      if (at < text_.size() && is_digit(text_[at])) return on(invalid_number, at);
    } else if (is_digit(lead)) {
      while (at < text_.size() && is_digit(text_[at])) ++at;
    } else {
      // Reachable only after '-': "-x" takes the x and reports index 2.
      return after(invalid_number, at);
    }
    if (at < text_.size() && text_[at] == '.') {
      ++at;
      // "1." ends at 2, and the clamp in `on` keeps the index at 2.
      if (at == text_.size()) return on(eof_value, at);
      // "1.x" reports index 3, past the x.
      if (!is_digit(text_[at])) return on(invalid_number, at);
      while (at < text_.size() && is_digit(text_[at])) ++at;
    }
    if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
      ++at;
      if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
      if (at == text_.size()) return after(eof_value, at);
      // The byte after 'e' and its sign is taken even when wrong: "1e+x" reports index 4.
      if (!is_digit(text_[at++])) return after(invalid_number, at);
      while (at < text_.size() && is_digit(text_[at])) ++at;
    }
    // Well formed, yet refused: its value does not fit a double.
    return after(number_out_of_range, at);
  }

  // A view, so the text must outlive the Scanner; find_error keeps its Scanner local.
  std::string_view text_;
};

}  // namespace

// Returns `at` unchanged when it is already at or past the end.
std::size_t skip_whitespace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// Takes at most one separator: after "1" in "1 , ,2" it stops at the second comma. The text is
// already checked, so it does not test which separator suits the container.
std::size_t next_token(std::string_view text, std::size_t at) {
  at = skip_whitespace(text, at);
  if (at < text.size() && (text[at] == ':' || text[at] == ',')) at = skip_whitespace(text, at + 1);
  return at;
}

// Steps over two bytes after each backslash, so an escaped quote never ends the string. With no
// closing quote the result is capped at the size; for "a\"b" quoted from 0 it returns 6.
std::size_t string_end(std::string_view text, std::size_t start) {
  std::size_t at = start + 1;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return std::min(at + 1, text.size());
}

// Follows the number grammar without checking it; "-0.5e+3," from 0 returns 7, the comma.
std::size_t number_end(std::string_view text, std::size_t start) {
  std::size_t at = start;
  const auto digits = [&] {
    while (at < text.size() && is_digit(text[at])) ++at;
  };
  if (at < text.size() && text[at] == '-') ++at;
  // For "012" the result is 1, just past the zero.
  if (at < text.size() && text[at] == '0') {
    ++at;  // a leading zero is the whole integer part
  } else {
    digits();
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    digits();
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    digits();
  }
  return at;
}

namespace {

// What tells objects and arrays apart while their members are read.
struct Container {
  // The byte that closes the container; eof and comma_or_end are the messages for end of text and
  // for any other byte where an item should continue.
  char close;
  std::string_view eof;
  std::string_view comma_or_end;
  // Objects start each member with a key, so next_item checks for a string key instead of a value.
  bool keyed;
};
constexpr Container object{'}', eof_object, expected_object_comma_or_end, true};
constexpr Container array{']', eof_list, expected_list_comma_or_end, false};

// The next member (or element) of the container, or its end; `first` right after the opening.
std::optional<Error> next_item(const Scanner& scan, std::string_view text, std::size_t at, const Container& container,
                               bool first) {
  if (at == text.size()) return scan.on(container.eof, at);
  if (text[at] == container.close) return std::nullopt;
  if (!first) {
    // In ArrayNext, "[1 2]" at the 2 (index 3) reports expected `,` or `]` at 4.
    if (text[at] != ',') return scan.on(container.comma_or_end, at);
    at = skip_whitespace(text, at + 1);
    if (at == text.size()) return scan.on(eof_value, at);
    // "[1,]" reports trailing comma just past the bracket.
    if (text[at] == container.close) return scan.on(trailing_comma, at);
  }
  return container.keyed ? scan.key(at) : scan.value(at);
}

}  // namespace

std::optional<Error> find_error(std::string_view text, State state, std::size_t at) {
  const Scanner scan(text);
  // White space is skipped in every state, so `at` may point right at the end of the last good
  // token.
  at = skip_whitespace(text, at);
  switch (state) {
    case State::TopValue:
      return scan.value(at);
    case State::TopEnd:
      if (at == text.size()) return std::nullopt;
      // The first byte that is not white space after the value is reported.
      return scan.on(trailing_characters, at);
    case State::AfterKey:
      if (at == text.size()) return scan.on(eof_object, at);
      if (text[at] != ':') return scan.on(expected_colon, at);
      // White space may follow the colon; end of text after it gives EOF while parsing a value.
      return scan.value(skip_whitespace(text, at + 1));
    case State::ObjectFirst: return next_item(scan, text, at, object, true);
    case State::ObjectNext: return next_item(scan, text, at, object, false);
    case State::ArrayFirst: return next_item(scan, text, at, array, true);
    case State::ArrayNext: return next_item(scan, text, at, array, false);
  }
  // Reached only for a State outside its enumerators.
  return std::nullopt;
}

}  // namespace corvalin::support::json::syntax
