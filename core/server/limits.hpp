#pragma once

// Every limit the control server puts on what faces the network, in one place. The defaults are
// the product's; tests shorten the times and lower the counts through ServerLimits.

#include <chrono>
#include <cstddef>

namespace corvalin::server {

// From TCP accept to the end of the WebSocket upgrade; a peer silent for longer is dropped.
inline constexpr std::chrono::seconds handshake_time_limit{30};
// The longest phone message; a longer one ends that connection (phones send far less).
inline constexpr std::size_t message_size_limit = 1024 * 1024;
// The longest one frame may take to go out; a phone that stops reading is dropped after it.
inline constexpr std::chrono::seconds send_time_limit{30};
// Connections not yet authenticated, in all and from one peer address (the per-peer cap leaves
// room for the local Bluetooth bridges; every loopback address counts as the one local peer, as
// any local account may use them all). When a cap is full, the
// oldest idle one (see below) of that peer, or of the peer holding the most, makes room.
inline constexpr std::size_t unauthenticated_connection_limit = 256;
inline constexpr std::size_t unauthenticated_per_peer_limit = 64;
// A connection that has neither logged in nor a pairing request waiting is idle; it ends after
// this long, so no stranger holds a place for good (a phone logs in or asks to pair at once).
inline constexpr std::chrono::seconds unauthenticated_idle_limit{120};
// Pairing requests that may wait at once from one peer address (every Bluetooth phone counts as
// the one peer "Bluetooth"), so one host cannot push an honest phone past its deadline.
inline constexpr std::size_t pairing_requests_per_peer_limit = 4;
// Pairing requests that may wait at once in all. Well below the unauthenticated cap, so that idle
// connections always remain to make room for a paired phone, however many addresses ask.
inline constexpr std::size_t pairing_request_limit = 64;
static_assert(pairing_request_limit <= unauthenticated_connection_limit / 4);
// Every connection, authenticated or not.
inline constexpr std::size_t connection_limit = 1024;
// The longest device id a pairing request may carry, in bytes.
inline constexpr std::size_t device_id_limit = 128;
// After a failed accept (out of file descriptors, ...): the pause before the next accept, and the
// shortest time between two WARN records of such failures.
inline constexpr std::chrono::milliseconds accept_error_pause{100};
inline constexpr std::chrono::seconds accept_warn_interval{1};
// Bytes of an upgrade request's head (request line and headers).
inline constexpr std::size_t upgrade_request_limit = 8 * 1024;

struct ServerLimits {
  std::chrono::milliseconds handshake_time = handshake_time_limit;
  std::size_t message_size = message_size_limit;
  std::chrono::milliseconds send_time = send_time_limit;
  std::size_t unauthenticated_connections = unauthenticated_connection_limit;
  std::size_t unauthenticated_per_peer = unauthenticated_per_peer_limit;
  std::chrono::milliseconds unauthenticated_idle_time = unauthenticated_idle_limit;
  std::size_t connections = connection_limit;
  std::chrono::milliseconds accept_pause = accept_error_pause;
  std::chrono::milliseconds accept_warn = accept_warn_interval;
};

}  // namespace corvalin::server
