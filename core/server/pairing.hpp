#pragma once

// Pairing approval and token authentication. A phone is trusted by the token it received once,
// when the user allowed its pairing request; only the token's hash is stored. A device id is
// never enough: it is sent in the clear, so every pairing, of a known device too, waits for the
// user's approval.

#include <memory>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "core/server/client_connection.hpp"
#include "core/server/message_sink.hpp"
#include "core/server/pending_pairing.hpp"
#include "core/server/shared_state.hpp"
#include "support/task.hpp"

namespace corvalin::server {

// Carries out the user's approval of `request`, on the connection that asked: stores the phone
// with the hash of a new token (config.json is written on the blocking pool, under the config
// lock), authenticates the connection, sends "pair_ok" with the token, reports PairCompleted and
// the analytics event, then sends the initial snapshot. When the save fails: WARN, "pair_rejected"
// "save_failed", and the settings and the connection stay as they were. Runs in the connection's
// task, which keeps `connection` and `sink` alive until it returns.
support::Task<void> approve_pairing(PendingPairing request, std::shared_ptr<ServerShared> shared,
                                    ClientConnection& connection, MessageSink& sink);

// The paired phone the token belongs to, or nothing: no token, no matching hash, or a Bluetooth
// connection of a phone not approved for Bluetooth. The token's hash is compared with every
// stored hash in constant time; the first match in list order wins. Changes nothing.
std::optional<config::PairedDevice> authenticate_token(const std::optional<std::string>& token, ServerShared& shared,
                                                       bool is_bluetooth);

}  // namespace corvalin::server
