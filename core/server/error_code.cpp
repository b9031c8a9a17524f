#include "core/server/error_code.hpp"

namespace corvalin::server {

std::string_view error_code_for(std::string_view error_text) {
  // A prefix counts only when the text is at least as long as the prefix itself.
  auto begins = [&](std::string_view prefix) { return error_text.starts_with(prefix); };
  auto contains = [&](std::string_view part) { return error_text.find(part) != std::string_view::npos; };
  if (begins("session not found")) return "session_not_found";
  if (begins("no active session")) return "no_active_session";
  if (contains("not supported")) return "unsupported";
  if (contains("requires ")) return "missing_argument";
  if (contains("task panicked")) return "task_panicked";
  if (begins("platform error")) return "platform";
  return "other";
}

}  // namespace corvalin::server
