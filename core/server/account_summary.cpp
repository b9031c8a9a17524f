/*
 * Gives the provider's written name; any provider other than Google yields "apple".
 */
#include "core/server/account_summary.hpp"

namespace corvalin::server {

std::string_view provider_name(Provider provider) { return provider == Provider::Google ? "google" : "apple"; }

}  // namespace corvalin::server
