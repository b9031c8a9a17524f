/*
 * Parses the adapter's line-based stream and folds each report into one stored payload.
 * StreamPayload::accept parses a line with parse_stream_line and ignores an empty first report. It
 * then merges the report through merge_stream_report and returns the stored object, which lives as
 * long as the StreamPayload.
 */
#include "core/media/macos/stream_line.hpp"

#include <utility>

#include "support/json_value.hpp"

namespace corvalin::media::macos {

using nlohmann::json;

std::string_view without_carriage_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<StreamReport> parse_stream_line(std::string_view line) {
  auto read = support::json::read_value(without_carriage_return(line));
  // An empty object {} is rejected before any member is looked at.
  if (!read || !read->is_object() || read->empty()) return std::nullopt;
  json& report = *read;
  auto type = report.find("type");
  if (type == report.end() || !type->is_string() || type->get_ref<const std::string&>() != "data") return std::nullopt;
  auto payload = report.find("payload");
  if (payload == report.end() || !payload->is_object()) return std::nullopt;
  auto diff = report.find("diff");
  StreamReport parsed;
  // diff is true only for a boolean true. A missing member or any other value makes the report
  // complete.
  parsed.diff = diff != report.end() && diff->is_boolean() && diff->get<bool>();
  parsed.payload = std::move(*payload);
  return parsed;
}

void merge_stream_report(json& stored, StreamReport report) {
  // A diff that arrives while the stored value is not an object replaces it whole, like a complete
  // report.
  if (!report.diff || !stored.is_object()) {
    stored = std::move(report.payload);
    return;
  }
  for (auto& [key, value] : report.payload.items()) {
    if (value.is_null()) {
      // For example, stored {"title":"A","artist":"B"} and the diff {"artist":null,"album":"C"}
      // give {"title":"A","album":"C"}. Erasing a key that is absent changes nothing.
      stored.erase(key);
    } else {
      stored[key] = std::move(value);
    }
  }
}

const json* StreamPayload::accept(std::string_view line) {
  std::optional<StreamReport> report = parse_stream_line(line);
  if (!report) return nullptr;
  // The first parsed report clears first_line_ even when it is ignored. Lines that do not parse
  // leave it set.
  const bool first = std::exchange(first_line_, false);
  if (first && report->payload.empty()) return nullptr;
  merge_stream_report(stored_, std::move(*report));
  return &stored_;
}

}  // namespace corvalin::media::macos
