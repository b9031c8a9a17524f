#pragma once

#include <string_view>

namespace corvalin::server {

// The log target of the control server.
inline constexpr std::string_view log_target = "corvalin_core::server";

}  // namespace corvalin::server
