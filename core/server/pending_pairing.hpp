#pragma once

// One pairing request waiting in the queue for the user's decision.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/config/config.hpp"

namespace corvalin::server {

struct PendingPairing {
  // The largest position: the entry has not been numbered yet.
  static constexpr std::size_t unnumbered = std::numeric_limits<std::size_t>::max();

  std::string request_id;   // a fresh UUID v4
  std::string device_name;
  std::string peer_ip;      // the asking connection's peer label
  std::string device_id;
  std::chrono::steady_clock::time_point deadline;  // on the injected monotonic clock
  std::uint64_t expires_at = 0;  // the same moment in ms since the Unix epoch; only reported
  std::uint64_t connection_id = 0;
  std::size_t queue_position = unnumbered;  // 0: the head, shown to the user
  bool is_bluetooth = false;
  bool decided = false;  // the desktop's decision was handed to the connection
  std::optional<config::DevicePlatform> platform;
};

}  // namespace corvalin::server
