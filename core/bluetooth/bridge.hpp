#pragma once

// The bridge: one WebSocket client of the local control server per central, so the control
// protocol exists once. Each complete line the phone writes goes to the server as one text
// message; each text message the server sends comes back to the peripheral loop as a
// BridgeReply tagged with the central's identifier. The bridge reads and changes nothing.
//
// The server knows a bridge by the path "/bluetooth" from a loopback address together with the
// agent's per-start secret, which the bridge sends as a header of its upgrade request (and which it
// never logs). The connect and the handshake share a time limit, and a server message may be at most `read_message_bytes` long.
// Every failure ends the bridge silently; it is never restarted (the phone sends Reset, or the
// idle sweep takes the link). Pings are answered by the WebSocket client; binary messages and
// pongs are ignored.

#include <cstdint>
#include <memory>
#include <string>

#include "core/bluetooth/limits.hpp"
#include "core/bluetooth/link_table.hpp"
#include "support/channel.hpp"
#include "support/task.hpp"

namespace corvalin::bluetooth {

struct BridgeReply {
  std::string central;
  std::string message;
};

using ReplySender = support::Sender<BridgeReply>;
using ReplyReceiver = support::Receiver<BridgeReply>;

// "ws://127.0.0.1:{port}/bluetooth"
std::string bridge_url(std::uint16_t port);

// Starts the bridge task on `executor` and returns the link's end of it: dropping that end
// cancels the task (a connect or send in progress is abandoned) and closes its connection.
// `secret` is the control server's bridge secret.
std::unique_ptr<BridgeEnd> spawn_bridge(support::asio::any_io_executor executor, std::string central,
                                        std::uint16_t port, std::string secret, ReplySender replies,
                                        BridgeLimits limits = {});

// The task body: connects, then relays until either side ends.
support::Task<void> run_bridge(std::string central, std::uint16_t port, std::string secret,
                               support::Receiver<std::string> lines, ReplySender replies, BridgeLimits limits);

}  // namespace corvalin::bluetooth
