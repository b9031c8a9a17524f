#pragma once

// The addresses a phone on the local network can reach this computer at: its IPv4 addresses
// without loopback (127.x.x.x), link-local (169.254.x.x) and 0.0.0.0, as dotted decimal text,
// sorted by their text and listed once each.

#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace corvalin::desktop {

// Pure: the usable addresses among `addresses`, in that form.
std::vector<std::string> connection_addresses(std::span<const boost::asio::ip::address> addresses);

// The IPv4 addresses of every network interface, up or down, as the system lists them
// (getifaddrs); empty when the list cannot be had.
std::vector<boost::asio::ip::address> interface_addresses();

}  // namespace corvalin::desktop
