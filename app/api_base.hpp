#pragma once

// Which web API the program talks to.

#include <optional>
#include <string>
#include <string_view>

namespace corvalin::desktop {

inline constexpr const char* api_url_variable = "CORVALIN_API_URL";

// The web API base address from CORVALIN_API_URL (read at every call), else from the built-in
// default origin: an absolute https address (http only for localhost, 127.0.0.1 and [::1]) in
// the URL Standard's serialised form, without user name, password, query, fragment or trailing
// "/". Nothing when the address is unusable; a set but unusable variable never falls back to the
// default.
std::optional<std::string> resolve_api_base_url();

// The same rules for a given value of the variable (nothing when unset or not valid UTF-8) and a
// given default origin.
std::optional<std::string> resolve_api_base_url(const std::optional<std::string>& variable, std::string_view default_origin);

}  // namespace corvalin::desktop
