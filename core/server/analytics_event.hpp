#pragma once

// What the control server reports about phones on `analytics_events`, for the desktop's telemetry.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/config/config.hpp"
#include "core/server/wire.hpp"

namespace corvalin::server {

// A pseudonymous description of a phone: its device id appears only hashed.
struct MobileIdentity {
  std::string mobile_id;           // 64 lower-case hexadecimal digits
  std::string mobile_os_version;   // at most 80 characters
  std::string mobile_app_version;  // at most 50 characters
  std::string mobile_model;        // at most 100 characters: the phone's name
  config::DevicePlatform mobile_platform = config::DevicePlatform::Android;

  bool operator==(const MobileIdentity&) const = default;
};

struct AnalyticsEvent {
  // A phone authenticated; new_pairing when it was the user's approval of a pairing request.
  struct MobileConnected {
    bool new_pairing = false;
    bool operator==(const MobileConnected&) const = default;
  };
  // A phone's command or play-session request succeeded.
  struct ControlSucceeded {
    CommandAction command = CommandAction::Play;
    std::string player;
    std::string player_host;
    std::optional<std::int64_t> delta_ms;  // for a skip only
    std::string result;                    // "accepted" or "confirmed"
    bool operator==(const ControlSucceeded&) const = default;
  };

  std::string event_id;        // a fresh UUID v4
  std::uint64_t occurred_at = 0;  // ms since the Unix epoch
  MobileIdentity identity;
  std::variant<MobileConnected, ControlSucceeded> kind;

  bool operator==(const AnalyticsEvent&) const = default;
};

}  // namespace corvalin::server
