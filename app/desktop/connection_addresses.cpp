/*
 * Finds the addresses a phone can reach this computer at. interface_addresses reads the system's
 * interface list, and the pure connection_addresses filters, sorts and deduplicates whatever list
 * it is given, so the filter can be fed any addresses.
 */
#include "app/desktop/connection_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace corvalin::desktop {

namespace ip = boost::asio::ip;

std::vector<std::string> connection_addresses(std::span<const ip::address> addresses) {
  std::vector<std::string> texts;
  for (const auto& address : addresses) {
    if (!address.is_v4()) continue;
    const auto bytes = address.to_v4().to_bytes();
    const bool loopback = bytes[0] == 127;
    const bool link_local = bytes[0] == 169 && bytes[1] == 254;
    if (loopback || link_local || address.to_v4().is_unspecified()) continue;
    texts.push_back(address.to_string());
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

std::vector<ip::address> interface_addresses() {
  std::vector<ip::address> addresses;
  ifaddrs* list = nullptr;
  // A failing interface query gives an empty list, not an error.
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Only IPv4 can be usable; the others are left out here already.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // s_addr is in network byte order; ntohl turns it into the host-order integer that address_v4
    // takes.
    addresses.push_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace corvalin::desktop
