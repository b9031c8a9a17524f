#pragma once

// The task that serves one phone connection from the accepted socket to its end: the WebSocket
// handshake (with its time limit, the Bluetooth rule and the origin rule), registration in
// ServerShared, then one loop over the connection's queue, which carries the phone's frames (put
// there by the connection's reader), what the server sends it or decides for it, and, once the
// phone is logged in, the note that server broadcasts wait; and, however it ends, the teardown.
// A connection with nothing to do never wakes (pairing requests expire on the server's one timer,
// run_pairing_expiry). A connection that has neither logged in nor
// a pairing request waiting ends after limits.unauthenticated_idle_time, or sooner when its slot
// has to make room for another connection (connection_slots.hpp).

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/server/connection_slots.hpp"
#include "core/server/limits.hpp"
#include "core/server/shared_state.hpp"
#include "support/task.hpp"

namespace corvalin::server {

// Serves the accepted `stream` until the phone goes, the connection fails, or the phone is
// removed; `slot` is its place under the connection caps. Reads the peer address from the stream.
// Ends by itself; nobody awaits it.
support::Task<void> handle_connection(boost::asio::ip::tcp::socket stream, std::shared_ptr<ServerShared> shared,
                                      ConnectionSlots::Slot slot, ServerLimits limits = {});

}  // namespace corvalin::server
