#pragma once

// The maker's servers this program talks to, fixed at build time (CORVALIN_API_ORIGIN,
// CORVALIN_UPDATE_MANIFEST_URL and the sign-in providers' hosts in CMake). Debug builds point them at this machine, so that an
// untouched run never sends anything elsewhere.

#include <string_view>

namespace corvalin::desktop {

// The web API's default origin (used when CORVALIN_API_URL is not set).
inline constexpr std::string_view default_api_origin = CORVALIN_API_ORIGIN;
// The release manifest of the update host.
inline constexpr std::string_view update_manifest_url = CORVALIN_UPDATE_MANIFEST_URL;
// The hosts on which the web API's sign-in addresses must lie, one per provider.
inline constexpr std::string_view google_sign_in_host = CORVALIN_GOOGLE_SIGN_IN_HOST;
inline constexpr std::string_view apple_sign_in_host = CORVALIN_APPLE_SIGN_IN_HOST;

}  // namespace corvalin::desktop
