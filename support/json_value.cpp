#include "support/json_value.hpp"

#include "support/json_reader.hpp"

namespace corvalin::support::json {

namespace {

template <class Document>
Result<Document, ReadError> read_document(std::string_view text) {
  SkipSink any_value;
  if (Status checked = read_text(text, any_value); !checked) return make_unexpected(std::move(checked.error()));
  Document value = Document::parse(text, nullptr, /*allow_exceptions=*/false);
  // The strict reader takes nothing nlohmann refuses; should they ever disagree, the text is refused.
  if (value.is_discarded()) return make_unexpected(ReadError{"expected value", std::nullopt});
  return value;
}

}  // namespace

Result<nlohmann::json, ReadError> read_value(std::string_view text) { return read_document<nlohmann::json>(text); }

Result<nlohmann::ordered_json, ReadError> read_ordered_value(std::string_view text) {
  return read_document<nlohmann::ordered_json>(text);
}

}  // namespace corvalin::support::json
