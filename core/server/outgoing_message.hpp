#pragma once

// One item of a connection's queue: what the server sends to the phone or decides for it, and,
// from inside the connection, what its reader received and the note that broadcasts wait. The
// connection task waits on this queue alone.

#include <concepts>
#include <string>
#include <variant>

#include "core/server/wire.hpp"

namespace corvalin::server {

struct OutgoingMessage {
  // Sent to the phone as is.
  struct Server {
    ServerMessage message;
    bool operator==(const Server&) const = default;
  };
  // Ends the connection.
  struct Disconnect {
    bool operator==(const Disconnect&) const = default;
  };
  // The desktop's decision on the connection's pending pairing request.
  struct PairDecision {
    std::string request_id;
    bool allow = false;
    bool operator==(const PairDecision&) const = default;
  };

  // Broadcast messages wait in the connection's receiver (server_broadcast.hpp).
  struct BroadcastWaiting {
    bool operator==(const BroadcastWaiting&) const = default;
  };
  // What the connection's reader took from the socket: a text frame, or the connection's end.
  struct Received {
    enum class Kind { Text, Ended, Failed } kind = Kind::Ended;
    std::string text;  // the frame, or the error's text for Failed
    bool operator==(const Received&) const = default;
  };

  using Variant = std::variant<Server, Disconnect, PairDecision, BroadcastWaiting, Received>;

  Variant value;

  template <class Alternative>
    requires std::constructible_from<Variant, Alternative>
  OutgoingMessage(Alternative alternative) : value(std::move(alternative)) {}  // NOLINT: implicit by design

  bool operator==(const OutgoingMessage&) const = default;
};

}  // namespace corvalin::server
