#pragma once

#include <string_view>

namespace corvalin::media::macos {

// Every record of the macOS backend goes to this target.
inline constexpr std::string_view log_target = "corvalin_core::media::macos";

}  // namespace corvalin::media::macos
