#pragma once

// The pairing queue: phones asking to pair wait first in, first out for the user's decision. Only
// the head is shown to the user and has the short deadline (pairing_head_wait, 120 s); the others
// wait with the long one (pairing_queue_wait, 300 s) and are told their place. After every
// operation the entries are numbered 0, 1, 2, ... in order and every phone knows its number.
//
// The queue lives in ServerShared::pending_pairings. Functions taking the queue itself run with
// that lock held by the caller; the others take it themselves. Messages to phones go through
// send_to_client, so the clients lock is taken inside the pairing lock (the lock order).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/server/client_connection.hpp"
#include "core/server/pending_pairing.hpp"
#include "core/server/shared_state.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::server {

// The error of a request that clashes with another one waiting.
inline constexpr std::string_view duplicate_request = "duplicate_request";

// Queues the connection's request for `device_id` at the back (with the long deadline) and
// numbers the queue. The same connection asking again for the same device is told its place
// again; the same connection asking for another device, the same device from another connection,
// a request from a peer that already has pairing_requests_per_peer_limit requests waiting (every
// loopback address counting as one peer, peer_group), or any request while pairing_request_limit
// wait, fails with duplicate_request and changes nothing.
[[nodiscard]] Result<void, std::string_view> enqueue_pairing(ServerShared& shared, const ClientConnection& connection,
                                                             std::string device_id, std::string device_name,
                                                             std::optional<config::DevicePlatform> platform);

// Numbers the entries from the head. An entry that moved is told its new place; an entry that has
// just become the head first gets the short deadline and is announced to the desktop.
void renumber_pairings(ServerShared& shared, std::deque<PendingPairing>& queue);

// Removes every entry whose deadline has come: "expired" for the head, "queue_expired" for one
// behind it; then renumbers.
void prune_expired_pairings(ServerShared& shared, std::deque<PendingPairing>& queue);

// Silently removes the connection's requests (it ended, or its request was decided), then expires
// and renumbers.
void withdraw_pairings(ServerShared& shared, std::uint64_t connection_id);

// Expires overdue requests of every connection.
void expire_pairings(ServerShared& shared);

// How often the server expires requests while one waits: none is removed later than this after
// its deadline.
inline constexpr std::chrono::milliseconds pairing_expiry_period{250};

// The server's one expiry timer: while the queue holds a request, expire_pairings every
// pairing_expiry_period; while it is empty, sleeps until `queued` (ServerShared::pairings_queued)
// changes. Ends when the record is gone or the runtime stops.
support::Task<void> run_pairing_expiry(std::weak_ptr<ServerShared> shared, support::WatchReceiver<std::uint64_t> queued);

// Whether the connection has a request waiting.
bool has_waiting_pairing(ServerShared& shared, std::uint64_t connection_id);

// Takes the head out of the queue when it is this connection's request `request_id`, and
// promotes the next one; nothing when the request expired or is no longer the head.
std::optional<PendingPairing> take_decided_pairing(ServerShared& shared, std::uint64_t connection_id,
                                                   std::string_view request_id);

}  // namespace corvalin::server
