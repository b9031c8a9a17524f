/*
 * Non-template parts of typed reading: matching a string event against a list of names, and the
 * sinks for booleans and strings. Each refuses any other kind of event with an "invalid type"
 * error naming what it expected.
 */
#include "support/json_record.hpp"

namespace corvalin::support::json {

Result<std::size_t, ReadError> read_name(Reader& reader, const Event& event, std::span<const std::string_view> names,
                                         std::string_view expecting) {
  if (event.kind != Kind::String) return make_unexpected(reader.invalid_type(event, expecting));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *event.text) return i;
  }
  // No name matched, so the error is placed just past the string and lists every name in the form
  // one_of gives.
  return make_unexpected(reader.after(event, unknown_variant(*event.text, names)));
}

Status BoolSink::begin(Reader& reader, Event& event) {
  if (event.kind != Kind::Bool) return make_unexpected(reader.invalid_type(event, "a boolean"));
  out_ = event.boolean;
  return {};
}

Status StringSink::begin(Reader& reader, Event& event) {
  if (event.kind != Kind::String) return make_unexpected(reader.invalid_type(event, "a string"));
  out_ = std::move(*event.text);
  return {};
}

}  // namespace corvalin::support::json
