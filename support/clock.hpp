#pragma once

// Wall and monotonic time behind one injectable interface, so tests can move time by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvalin::support {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::uint64_t now_ms() const = 0;
  // For deadlines and elapsed times.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
};

// The process-wide real clock.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 1'700'000'000'000);
  std::uint64_t now_ms() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  // Moves both clocks forward (`by` is not negative).
  void advance(std::chrono::milliseconds by);
  // Sets the wall clock alone, which may jump either way; the monotonic clock stays.
  void set_now_ms(std::uint64_t ms);

 private:
  std::atomic<std::uint64_t> wall_ms_;
  std::atomic<std::int64_t> mono_ms_{0};
};

// Milliseconds since the Unix epoch by the system clock.
std::uint64_t unix_time_ms();

}  // namespace corvalin::support
