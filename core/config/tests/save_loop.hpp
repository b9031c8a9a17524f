#pragma once

// The two records the save loop writes in turn: a small one and a large one.

#include <string>

#include "core/config/config.hpp"

namespace corvalin::config::testing {

inline Config loop_config(bool large) {
  Config config;
  config.device_id = large ? "large" : "small";
  config.telemetry_installation_id = "telemetry";
  config.computer_name = "Studio";
  if (large) {
    for (int i = 0; i < 400; ++i) {
      config.paired_devices.push_back({.device_id = "phone-" + std::to_string(i),
                                       .name = "Phone " + std::to_string(i),
                                       .token_hash = std::string(64, 'f'),
                                       .paired_at = 1'700'000'000'000u + static_cast<unsigned>(i)});
    }
  }
  return config;
}

}  // namespace corvalin::config::testing
