#pragma once

// Whether the control port still takes phones, seen from a client on 127.0.0.1.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <thread>

namespace corvalin::agent::test {

// Whether the system accepts a TCP connection to the port on 127.0.0.1.
inline bool accepts_connections(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
  return !error;
}

// Waits until connections to the port are refused (the accept loop closes its listener shortly
// after the shutdown signal); false when they are still accepted at the deadline.
inline bool refused_soon(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (accepts_connections(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvalin::agent::test
