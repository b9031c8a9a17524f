#include "support/json_value.hpp"

#include "support/json_reader.hpp"

namespace corvalin::support::json {

Result<nlohmann::json, ReadError> read_value(std::string_view text) {
  SkipSink any_value;
  if (Status checked = read_text(text, any_value); !checked) return make_unexpected(std::move(checked.error()));
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The strict reader takes nothing nlohmann refuses; should they ever disagree, the text is refused.
  if (value.is_discarded()) return make_unexpected(ReadError{"expected value", std::nullopt});
  return value;
}

}  // namespace corvalin::support::json
