#pragma once

// Every limit and time of the Bluetooth link in one place. The defaults are the product's; tests
// shorten the times.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvalin::bluetooth {

using namespace std::chrono_literals;

// Per central.
struct LinkLimits {
  std::size_t inbound_bytes = 65'536;         // written bytes not yet ending in a newline
  std::size_t outbound_bytes = 16'777'216;    // server bytes not yet framed
  std::size_t max_chunk = 480;                // payload bytes in one data frame
  std::size_t max_links = 8;                  // centrals with a link at once
  std::chrono::seconds idle_limit = 90s;      // a link unused this long goes at the sweep
};

struct BridgeLimits {
  std::chrono::milliseconds connect_limit = 10s;  // TCP connect and WebSocket handshake together
  std::size_t read_message_bytes = 16'777'216;    // largest server message taken
};

struct PeripheralSettings {
  std::chrono::milliseconds lock_limit = 5s;             // waiting for a running loop to let go
  std::chrono::milliseconds power_wait = 5s;             // waiting for the radio to come on
  std::chrono::milliseconds advertising_recheck = 200ms;  // between checks that advertising runs
  int advertising_rechecks = 10;
  std::chrono::milliseconds shutdown_wait = 3s;          // for the loop to end after a stop
  std::chrono::milliseconds sweep_interval = 30s;        // idle links are looked for this often
  std::size_t event_capacity = 256;                      // the layer's event channel
  LinkLimits link;
  BridgeLimits bridge;
};

}  // namespace corvalin::bluetooth
