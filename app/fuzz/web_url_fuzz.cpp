// Feeds arbitrary text to the http(s) address parser. An address it accepts must serialise to a
// text that parses again to the same address (the URL Standard's serialisation is stable), with
// a host free of the code points the standard forbids there; without its query and fragment, to
// the same address without them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/web_url.hpp"

namespace {

using corvalin::desktop::HttpUrl;

bool same(const HttpUrl& a, const HttpUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

bool is_forbidden_in_host(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte >= 0x7f || std::string_view("#%/<>?@\\^|").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = corvalin::desktop::parse_http_url(text);
  if (!url) return 0;
  for (char c : url->host) {
    if (is_forbidden_in_host(c)) __builtin_trap();
  }
  if (url->host.empty() || !url->path.starts_with('/')) __builtin_trap();
  const auto again = corvalin::desktop::parse_http_url(url->serialise());
  if (!again || !same(*url, *again) || again->has_username || again->has_password) __builtin_trap();
  const auto bare = corvalin::desktop::parse_http_url(url->serialise_origin_and_path());
  if (!bare || bare->query || bare->fragment || bare->path != url->path) __builtin_trap();
  return 0;
}
