#pragma once

// The front door of the control server: bind_and_serve binds the control port on every IPv4
// interface and starts accept_loop, which gives every accepted socket its own connection task
// until server_shutdown changes. Also the handshake rules: the one that marks the local Bluetooth
// bridge's connection (by its per-start secret, bridge_proof.hpp), and the one that refuses
// upgrades coming from a web page.
//
// No Beast here: the WebSocket itself lives in the connection's files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>

#include "core/server/bridge_proof.hpp"
#include "core/server/limits.hpp"
#include "core/server/shared_state.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/task.hpp"

namespace corvalin::server {

// The listen backlog.
inline constexpr int listen_backlog = 128;

// What a successful bind_and_serve hands its caller (the agent keeps all three).
struct ServingListener {
  boost::asio::ip::tcp::endpoint local_address;  // its port is the chosen one when 0 was asked
  // Sending true, or dropping the sender, stops accept_loop; connections already open go on.
  support::WatchSender<bool> server_shutdown{false};
  support::JoinHandle<void> accept_loop;
};

// Binds 0.0.0.0:`port` (0: the system chooses; address reuse on, backlog 128), creates
// server_shutdown and spawns accept_loop, with the pairing expiry timer (run_pairing_expiry), on
// the calling task's runtime. On failure the operating
// system's error, unchanged (std::errc::address_in_use can be told apart), and nothing is left
// running. Raises the process's soft open-file limit to its hard limit first.
support::Task<Result<ServingListener, std::error_code>> bind_and_serve(std::shared_ptr<ServerShared> shared,
                                                                       std::uint16_t port, ServerLimits limits = {});

// Accepts until `server_shutdown` reports a change (a value, or its sender gone), then closes the
// listener and ends; each accepted socket gets its own handle_connection task, nobody waits for
// it. A connection over the caps of `limits` is closed right after accept, unless an idle one
// makes room for it (connection_slots.hpp). A failed accept is
// logged (WARN "accept failed: {}", at most once per limits.accept_warn) and the next accept
// waits limits.accept_pause.
support::Task<void> accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<ServerShared> shared,
                                support::WatchReceiver<bool> server_shutdown, ServerLimits limits = {});

// ---- The handshake rules (pure) ------------------------------------------------------------

// 127.0.0.0/8, or exactly ::1 (an IPv4-mapped 127.x address counts too).
bool is_loopback_peer(const boost::asio::ip::address& address);

// What the handshake rules read of an upgrade request.
struct UpgradeRequest {
  std::string_view target;
  std::string_view host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> bridge_secret;  // the bridge_secret_header's value
};

// How an upgrade goes on.
enum class Upgrade {
  Ordinary,  // a phone's connection
  Bridge,    // the local Bluetooth bridge's connection
  Refused,   // answered 403
};

// The handshake rules, in order: a request whose Origin names another site (origin_allowed), or
// any request on the Bluetooth path with an Origin (the bridge sends none), is refused; a loopback
// peer on the Bluetooth path presenting `bridge_secret` (compared in constant time; an empty one
// proves nothing) is the bridge; every other request is an ordinary connection.
Upgrade judge_upgrade(const UpgradeRequest& request, bool loopback_peer, std::string_view bridge_secret);

// Whether the request target is the Bluetooth path: exactly "/bluetooth" once its query is cut
// off, byte for byte (an empty path is "/").
bool is_bluetooth_path(std::string_view target);

// Whether an upgrade request may go on as far as its origin goes: no Origin header (native phones,
// the Bluetooth bridge), or an Origin naming the same host and port as Host where that host is an
// IP literal, "localhost" or a ".local" name. "null" and any other site are refused, so no web
// page of another site can drive the agent, not even one whose name it made lead here (DNS
// rebinding: Host and Origin then agree).
bool origin_allowed(std::optional<std::string_view> origin, std::string_view host);

// Raises the soft limit of open files to the hard limit (best effort).
void raise_open_file_limit();

}  // namespace corvalin::server
