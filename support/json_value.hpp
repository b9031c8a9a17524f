#pragma once

// Reading a whole text from outside as one JSON value into nlohmann's document form.
//
// nlohmann's own parser is lenient at the edges: it skips a leading byte-order mark, takes a NUL
// byte for the end of the text (so `[{"a":1}]` followed by NUL and anything reads as that array),
// and nests without limit. Here the text is first checked by the strict reader, so white space
// (space, tab, line feed, carriage return) may stand around the value and nothing else, and
// containers nest less than max_depth deep; only then does nlohmann build the document.

#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_error.hpp"
#include "support/result.hpp"

namespace corvalin::support::json {

// The text's one value; a text that is not exactly one value gives the strict reader's error, with
// its place ("trailing characters at line 1 column 10").
[[nodiscard]] Result<nlohmann::json, ReadError> read_value(std::string_view text);
// The same, each object keeping its keys in the order the text gives them.
[[nodiscard]] Result<nlohmann::ordered_json, ReadError> read_ordered_value(std::string_view text);

}  // namespace corvalin::support::json
