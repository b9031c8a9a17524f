/*
 * Checks a DNS-SD service description and forms its full name, the instance name and the service
 * type joined by a dot. check_description stops at the first problem and answers its text; an
 * empty result means every check passed.
 */
#include "platform/dns_sd_responder.hpp"

#include <algorithm>

namespace corvalin::platform {

namespace {

// A DNS label holds at most 63 bytes, and a TXT entry at most 255, because each length is stored
// in one byte.
constexpr std::size_t max_label_bytes = 63;
constexpr std::size_t max_txt_entry_bytes = 255;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_txt_key(std::string_view key) {
  // A key is non-empty printable ASCII from 0x20 to 0x7E without '=', since '=' separates the key
  // from its value.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7e && c != '=';
  });
}

}  // namespace

std::string full_name_of(const ServiceDescription& description) {
  return description.instance_name + "." + description.service_type;
}

Result<void, std::string> check_description(const ServiceDescription& description) {
  if (description.instance_name.empty()) return make_unexpected(std::string("the service instance name is empty"));
  if (description.instance_name.size() > max_label_bytes)
    return make_unexpected(std::string("the service instance name is longer than 63 bytes"));
  if (!ends_with(description.service_type, "._tcp.local.") && !ends_with(description.service_type, "._udp.local."))
    return make_unexpected("invalid service type: " + description.service_type);
  const std::string_view host = description.host_name;
  const auto first_dot = host.find('.');
  // A name ending in ".local." always contains a dot, so first_dot is never npos when it is used
  // below. A first dot at 0 means an empty first label, as in ".local.".
  if (!ends_with(host, ".local.") || first_dot == 0)
    return make_unexpected("invalid host name: " + description.host_name);
  // For "mac.local." the first dot sits at 3, so the first label is 3 bytes long.
  if (first_dot > max_label_bytes)
    return make_unexpected(std::string("the host name's first label is longer than 63 bytes"));
  for (const auto& entry : description.txt) {
    if (!is_txt_key(entry.key)) return make_unexpected("invalid TXT key: " + entry.key);
    // An entry is stored as key=value: key "k" with a 253-byte value totals 255 bytes and passes,
    // while a 254-byte value fails.
    if (entry.key.size() + 1 + entry.value.size() > max_txt_entry_bytes)
      return make_unexpected("the TXT entry " + entry.key + " is longer than 255 bytes");
  }
  return {};
}

}  // namespace corvalin::platform
