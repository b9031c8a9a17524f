#pragma once

// The classification of a failed phone command's text, written only to the log.

#include <string_view>

namespace corvalin::server {

// "session_not_found", "no_active_session", "unsupported", "missing_argument", "task_panicked",
// "platform" or "other": the first rule that matches the text.
std::string_view error_code_for(std::string_view error_text);

}  // namespace corvalin::server
