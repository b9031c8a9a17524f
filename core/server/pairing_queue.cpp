/*
 * Keeps the pairing requests waiting for the desktop's decision, under the pending_pairings lock:
 * one request per connection and per device id, capped per peer group and in total. The entry at
 * position 0 gets the head wait and is announced with PairRequested; the others get the queue
 * wait. After each change renumber_pairings tells every entry that moved its place with
 * pair_pending, and prune_expired_pairings rejects entries whose monotonic deadline has passed.
 * run_pairing_expiry prunes while anything waits, woken by the pairings_queued counter, and
 * take_decided_pairing hands over the decided head.
 */
#include "core/server/pairing_queue.hpp"

#include <algorithm>
#include <utility>

#include "core/server/connection_slots.hpp"
#include "core/server/limits.hpp"
#include "support/ids.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {

namespace {

// expires_at is only reported to the phone; expiry itself is decided by the monotonic deadline.
std::uint64_t expires_at_after(const ServerShared& shared, std::chrono::milliseconds wait) {
  return shared.settings.clock->now_ms() + static_cast<std::uint64_t>(wait.count());
}

void tell_place(ServerShared& shared, const PendingPairing& entry) {
  shared.send_to_client(entry.connection_id, OutgoingMessage::Server{ServerMessage::PairPending{
                                                 .request_id = entry.request_id,
                                                 .expires_at = entry.expires_at,
                                                 .queue_position = entry.queue_position,
                                             }});
}

}  // namespace

Result<void, std::string_view> enqueue_pairing(ServerShared& shared, const ClientConnection& connection,
                                               std::string device_id, std::string device_name,
                                               std::optional<config::DevicePlatform> platform) {
  auto queue = shared.pending_pairings.lock();
  // Pruning first keeps an expired entry of this connection or device from being matched or
  // counted.
  prune_expired_pairings(shared, *queue);

  const auto same = std::find_if(queue->begin(), queue->end(), [&](const PendingPairing& entry) {
    return entry.connection_id == connection.connection_id || entry.device_id == device_id;
  });
  // The same connection with the same device is a repeat: it is told its current place and the
  // queue is unchanged. A match on only one of the two is refused with duplicate_request.
  if (same != queue->end()) {
    if (same->connection_id != connection.connection_id || same->device_id != device_id)
      return make_unexpected(duplicate_request);
    tell_place(shared, *same);
    return {};
  }
  // Requests are counted per peer_group of their address, not per exact address.
  const std::string peer = peer_group(connection.peer_ip);
  const auto from_peer = std::ranges::count_if(
      *queue, [&peer](const PendingPairing& entry) { return peer_group(entry.peer_ip) == peer; });
  if (static_cast<std::size_t>(from_peer) >= pairing_requests_per_peer_limit || queue->size() >= pairing_request_limit)
    return make_unexpected(duplicate_request);

  const auto& clock = *shared.settings.clock;
  // The queue wait set here is replaced by the head wait when renumbering moves the entry to
  // position 0.
  queue->push_back(PendingPairing{
      .request_id = support::uuid_v4(),
      .device_name = std::move(device_name),
      .peer_ip = connection.peer_ip,
      .device_id = std::move(device_id),
      .deadline = clock.monotonic() + shared.settings.pairing_queue_wait,
      .expires_at = expires_at_after(shared, shared.settings.pairing_queue_wait),
      .connection_id = connection.connection_id,
      .is_bluetooth = connection.is_bluetooth,
      .platform = platform,
  });
  renumber_pairings(shared, *queue);
  // Raising the counter wakes run_pairing_expiry if it is waiting on an empty queue.
  shared.pairings_queued.send(shared.pairings_queued.borrow() + 1);
  return {};
}

// Only entries whose position changed are updated and told, so a phone hears once per move.
// Example: with [A, B, C] and A removed, B reaches 0 and gets a fresh head deadline, PairRequested
// and pair_pending; C becomes 1 and gets pair_pending.
void renumber_pairings(ServerShared& shared, std::deque<PendingPairing>& queue) {
  for (std::size_t index = 0; index < queue.size(); ++index) {
    PendingPairing& entry = queue[index];
    if (entry.queue_position == index) continue;
    entry.queue_position = index;
    if (index == 0) {
      entry.deadline = shared.settings.clock->monotonic() + shared.settings.pairing_head_wait;
      entry.expires_at = expires_at_after(shared, shared.settings.pairing_head_wait);
      shared.agent_events.send(AgentEvent::PairRequested{
          .request_id = entry.request_id, .device_name = entry.device_name, .peer_ip = entry.peer_ip});
    }
    tell_place(shared, entry);
  }
}

void prune_expired_pairings(ServerShared& shared, std::deque<PendingPairing>& queue) {
  bool removed = false;
  for (auto entry = queue.begin(); entry != queue.end();) {
    if (shared.settings.clock->monotonic() < entry->deadline) {
      ++entry;
      continue;
    }
    // The head is rejected with "expired", any other entry with "queue_expired"; renumbering
    // happens once, after the loop, and only if something was removed.
    const std::string_view reason = entry->queue_position == 0 ? "expired" : "queue_expired";
    shared.send_to_client(entry->connection_id,
                          OutgoingMessage::Server{ServerMessage::PairRejected{.reason = std::string(reason)}});
    entry = queue.erase(entry);
    removed = true;
  }
  if (removed) renumber_pairings(shared, queue);
}

// The connection's own entries are dropped without a reply; renumbering unchanged positions sends
// nothing.
void withdraw_pairings(ServerShared& shared, std::uint64_t connection_id) {
  auto queue = shared.pending_pairings.lock();
  std::erase_if(*queue, [&](const PendingPairing& entry) { return entry.connection_id == connection_id; });
  prune_expired_pairings(shared, *queue);
  renumber_pairings(shared, *queue);
}

void expire_pairings(ServerShared& shared) {
  auto queue = shared.pending_pairings.lock();
  prune_expired_pairings(shared, *queue);
}

// Holds only a weak_ptr, locked afresh for each step, so the loop never keeps the shared record
// alive and ends once it is gone or the counter's sender closes.
support::Task<void> run_pairing_expiry(std::weak_ptr<ServerShared> weak_shared,
                                      support::WatchReceiver<std::uint64_t> queued) {
  for (;;) {
    bool waiting = false;
    {
      const auto shared = weak_shared.lock();  // not held across a wait: the record may go
      if (!shared) co_return;
      waiting = !shared->pending_pairings.lock()->empty();
    }
    if (!waiting) {
      auto woken = queued.changed();  // a request queued since the look returns at once
      if (!co_await std::move(woken)) co_return;
      continue;
    }
    co_await support::sleep_for(pairing_expiry_period);
    const auto shared = weak_shared.lock();
    if (!shared) co_return;
    expire_pairings(*shared);
  }
}

bool has_waiting_pairing(ServerShared& shared, std::uint64_t connection_id) {
  auto queue = shared.pending_pairings.lock();
  return std::ranges::any_of(*queue, [&](const PendingPairing& entry) { return entry.connection_id == connection_id; });
}

// Only the head can be decided, and only by its own connection with its request_id; pruning first
// means an expired head can no longer be taken.
std::optional<PendingPairing> take_decided_pairing(ServerShared& shared, std::uint64_t connection_id,
                                                   std::string_view request_id) {
  auto queue = shared.pending_pairings.lock();
  prune_expired_pairings(shared, *queue);
  if (queue->empty() || queue->front().connection_id != connection_id || queue->front().request_id != request_id)
    return std::nullopt;
  PendingPairing taken = std::move(queue->front());
  queue->pop_front();
  renumber_pairings(shared, *queue);
  return taken;
}

}  // namespace corvalin::server
