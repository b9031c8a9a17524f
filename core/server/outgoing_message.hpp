#pragma once

// One item of a connection's outgoing queue.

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

  using Variant = std::variant<Server, Disconnect, PairDecision>;

  Variant value;

  template <class Alternative>
    requires std::constructible_from<Variant, Alternative>
  OutgoingMessage(Alternative alternative) : value(std::move(alternative)) {}  // NOLINT: implicit by design

  bool operator==(const OutgoingMessage&) const = default;
};

}  // namespace corvalin::server
