/*
 * Chooses the web API base address from the environment variable, or else the built-in default
 * origin. It keeps the address only when it is https (or http to a loopback host) with no
 * credentials, query or fragment.
 */
#include "app/api_base.hpp"

#include <cstdlib>

#include "app/endpoints.hpp"
#include "app/web_url.hpp"
#include "support/text.hpp"

namespace corvalin::desktop {

std::optional<std::string> resolve_api_base_url() {
  const char* value = std::getenv(api_url_variable);
  return resolve_api_base_url(value == nullptr ? std::nullopt : std::optional<std::string>(value), default_api_origin);
}

std::optional<std::string> resolve_api_base_url(const std::optional<std::string>& variable,
                                                std::string_view default_origin) {
  // A variable that is set but is not valid UTF-8 counts as unset, so the default origin is parsed
  // instead.
  const std::string_view chosen =
      variable && support::is_valid_utf8(*variable) ? std::string_view(*variable) : default_origin;
  const auto url = parse_http_url(support::trim(chosen));
  if (!url || url->has_username || url->has_password || url->query || url->fragment) return std::nullopt;
  const bool local_host = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  if (url->scheme != "https" && !(url->scheme == "http" && local_host)) return std::nullopt;
  std::string address = url->serialise_origin_and_path();
  while (address.ends_with('/')) address.pop_back();
  return address;
}

}  // namespace corvalin::desktop
