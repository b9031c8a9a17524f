#pragma once

// A plain DNS query to the mDNS responder of a network namespace (127.0.0.1:5353 from an
// ordinary port, which the responder answers by unicast), for the tests to see the records as
// they go on the wire.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace corvalin::discovery::testing {

inline constexpr std::uint16_t dns_type_a = 1;
inline constexpr std::uint16_t dns_type_txt = 16;
inline constexpr std::uint16_t dns_type_aaaa = 28;
inline constexpr std::uint16_t dns_type_any = 255;

struct DnsRecord {
  std::vector<std::string> name;  // labels
  std::uint16_t type = 0;
  std::string address;            // A and AAAA, as text
  std::vector<std::string> txt;   // TXT strings in wire order
};

// Asks from a thread that has entered the namespace at `netns_path`; the answer section of the
// first reply, or why none came.
[[nodiscard]] Result<std::vector<DnsRecord>, std::string> query_responder(const std::string& netns_path,
                                                                          const std::vector<std::string>& name,
                                                                          std::uint16_t type);

// Sends, from 127.0.0.2:5353 inside the namespace (an address the responder does not own), an
// mDNS response claiming `name` for a service on `target`:`port`: another responder on the
// network holding the same name.
[[nodiscard]] Result<void, std::string> announce_service_record(const std::string& netns_path,
                                                                const std::vector<std::string>& name,
                                                                const std::vector<std::string>& target,
                                                                std::uint16_t port);

// Runs `work` on a thread of its own that has entered the namespace at `netns_path` (setns moves
// only the calling thread; threads it starts stay there) and waits for it.
[[nodiscard]] Result<void, std::string> run_inside(const std::string& netns_path, const std::function<void()>& work);

// An unconnected TCP socket of the namespace (a socket stays in the namespace it was made in),
// for a phone to connect from there. The caller owns it.
[[nodiscard]] Result<int, std::string> tcp_socket_inside(const std::string& netns_path);

}  // namespace corvalin::discovery::testing
