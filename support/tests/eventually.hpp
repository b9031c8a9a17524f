#pragma once

// Waiting in a test for what another thread or process brings about: `done` is asked again every
// `pause` until it holds or `limit` has passed (a bound that only ends a hung run).

#include <chrono>
#include <functional>
#include <thread>

namespace corvalin::support::testing {

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace corvalin::support::testing
