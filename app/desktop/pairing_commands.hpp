#pragma once

// The pairing commands over the control server's shared state: `list_paired` (the stored
// pairings, keys in their stored order), `remove_paired` (a phone forgotten and its connections
// ended), `get_pending_pairing` (the request at the head of the queue) and `decide_pairing` (the
// user's answer handed to the waiting phone's connection). The server carries out the pairing.

#include "app/desktop/commands.hpp"
#include "core/server/shared_state.hpp"

namespace corvalin::desktop {

// The head request as the page reads it: request_id, device_name, peer_ip, expires_at,
// waiting_count, in this order.
shell::Json pending_pairing_json(const server::PendingPairingView& pending);

void add_pairing_commands(CommandTable& table);

}  // namespace corvalin::desktop
