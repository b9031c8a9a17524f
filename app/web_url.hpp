#pragma once

// Parsing and serialising http and https addresses as the WHATWG URL Standard does (the
// standard's basic URL parser without a base, for the two schemes the web API may use).
//
// Written here because libcurl's URL API does not give the standard's answers for these
// addresses: it keeps the host's case, takes "256.0.0.1" and "1.2.3.4.5" as hosts, refuses
// "https:host" and backslashes, leaves "%2e%2e" segments and percent-escapes in hosts as they are.
// The pieces that have a standard implementation come from one: IDNA (UTS #46) from ICU, the
// IPv6 text form from inet_pton.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalin::desktop {

struct HttpUrl {
  std::string scheme;  // "http" or "https"
  bool has_username = false;
  bool has_password = false;
  std::string host;                   // serialised: a lower-case ASCII domain, dotted IPv4 or "[v6]"
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;                   // serialised, starting with "/"
  std::optional<std::string> query;     // serialised, without its "?" (empty for a lone "?")
  std::optional<std::string> fragment;  // serialised, without its "#" (empty for a lone "#")

  // The address without user name, password, query and fragment.
  std::string serialise_origin_and_path() const;
  // The whole address as the standard serialises it, for one without user name and password
  // (which are only noted, not kept).
  std::string serialise() const;
};

// Nothing when the text does not parse. Addresses of any other scheme also give nothing.
// Credentials are only noted, not kept.
std::optional<HttpUrl> parse_http_url(std::string_view text);

}  // namespace corvalin::desktop
