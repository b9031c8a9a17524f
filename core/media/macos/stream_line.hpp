#pragma once

// The media adapter's stream: one JSON object per line, {"type": "data", "diff": bool,
// "payload": {...}}. A report with "diff" true holds only the members that changed (null: removed);
// otherwise it is the complete state. Pure: no I/O, so it can be fuzzed alone.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvalin::media::macos {

struct StreamReport {
  bool diff = false;
  nlohmann::json payload;  // an object
};

// The line without the carriage return that may stand before its line feed.
std::string_view without_carriage_return(std::string_view line);

// The report a line holds; nothing for a line that is not JSON, not a non-empty object, whose
// "type" is not "data" or whose "payload" is not an object.
std::optional<StreamReport> parse_stream_line(std::string_view line);

// Applies a report to the stored payload (an object): a diff inserts or replaces each member and
// removes those whose value is null; a complete report replaces everything.
void merge_stream_report(nlohmann::json& stored, StreamReport report);

// The stored payload of one stream process, which starts empty. Its first report is ignored when
// its payload is empty (the adapter opens with one while it has not looked yet).
class StreamPayload {
 public:
  // Handles one line (without its line feed). The stored payload when the line was a report that
  // should be applied now, else nothing.
  const nlohmann::json* accept(std::string_view line);

  const nlohmann::json& stored() const { return stored_; }

 private:
  nlohmann::json stored_ = nlohmann::json::object();
  bool first_line_ = true;
};

}  // namespace corvalin::media::macos
