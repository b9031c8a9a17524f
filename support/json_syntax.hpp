#pragma once

// The token-level view of JSON text that the strict reader needs beside nlohmann's parser: where
// each token starts and ends (nlohmann reports no places for its events), and, once nlohmann has
// refused the text, which syntax error the standard form names and where.

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvalin::support::json::syntax {

// Where the reader stands after the last token that was read successfully.
enum class State {
  TopValue,     // before the one value of the text
  TopEnd,       // after it: only white space may follow
  ObjectFirst,  // after "{": a key or "}"
  ObjectNext,   // after a member's value: "," or "}"
  AfterKey,     // after a key: ":" and the value
  ArrayFirst,   // after "[": a value or "]"
  ArrayNext,    // after an element: "," or "]"
};

struct Error {
  std::string_view message;  // e.g. "expected value", "EOF while parsing an object"
  std::size_t index;         // the offset to report, as position_of takes it
};

inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view recursion_limit_exceeded = "recursion limit exceeded";

// Space, tab, line feed and carriage return.
std::size_t skip_whitespace(std::string_view text, std::size_t at);

// The start of the token after one that ended at `at`, in text already checked up to it: white
// space, at most one ":" or ",", white space.
std::size_t next_token(std::string_view text, std::size_t at);

// One past the end of a well-formed string token starting at its opening quote.
std::size_t string_end(std::string_view text, std::size_t start);

// One past the end of a well-formed number token.
std::size_t number_end(std::string_view text, std::size_t start);

// The first syntax error at or after `at`, reading on from `state` up to the next token that
// would produce a value or key; nothing when the text is well formed there.
std::optional<Error> find_error(std::string_view text, State state, std::size_t at);

}  // namespace corvalin::support::json::syntax
