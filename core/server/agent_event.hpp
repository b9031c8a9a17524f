#pragma once

// What the core reports to the desktop on `agent_events`.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/config.hpp"

namespace corvalin::server {

struct AgentEvent {
  // A pairing request became the head of the queue: the desktop shows it.
  struct PairRequested {
    std::string request_id;
    std::string device_name;
    std::string peer_ip;  // the phone's address, or "Bluetooth"
    bool operator==(const PairRequested&) const = default;
  };
  // A pairing the user allowed has been stored.
  struct PairCompleted {
    std::string device_name;
    std::optional<config::DevicePlatform> platform;
    bool operator==(const PairCompleted&) const = default;
  };
  // A phone logged in with its token.
  struct ClientConnected {
    std::string device_name;
    std::optional<config::DevicePlatform> platform;
    bool operator==(const ClientConnected&) const = default;
  };
  // A connection that carried a device name ended.
  struct ClientDisconnected {
    std::string device_name;
    bool operator==(const ClientDisconnected&) const = default;
  };

  using Variant = std::variant<PairRequested, PairCompleted, ClientConnected, ClientDisconnected>;

  Variant value;

  template <class Alternative>
    requires std::constructible_from<Variant, Alternative>
  AgentEvent(Alternative alternative) : value(std::move(alternative)) {}  // NOLINT: implicit by design

  // "pair_requested", "pair_completed", "client_connected", "client_disconnected": the event's
  // "type" for the settings page.
  std::string_view type() const;

  bool operator==(const AgentEvent&) const = default;
};

}  // namespace corvalin::server
