/*
 * Supplies the real wall and steady clocks through one shared instance, and a manual clock whose
 * two atomic counters move only when told, so tests can step time by hand.
 */
#include "support/clock.hpp"

#include "support/check.hpp"

namespace corvalin::support {

std::uint64_t SystemClock::now_ms() const { return unix_time_ms(); }

std::chrono::steady_clock::time_point SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<const Clock> system_clock() {
  // A function-local static, so it is built once on the first call, even when first calls race,
  // and every caller then shares that one instance.
  static const std::shared_ptr<const Clock> instance = std::make_shared<SystemClock>();
  return instance;
}

ManualClock::ManualClock(std::uint64_t start_ms) : wall_ms_(start_ms) {}

std::uint64_t ManualClock::now_ms() const { return wall_ms_.load(); }

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  // Starts at the steady clock's epoch and moves only through advance, never through set_now_ms.
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_.load()));
}

void ManualClock::advance(std::chrono::milliseconds by) {
  CORVALIN_CHECK(by.count() >= 0, "a manual clock cannot move back");
  wall_ms_.fetch_add(static_cast<std::uint64_t>(by.count()));
  mono_ms_.fetch_add(by.count());
}

void ManualClock::set_now_ms(std::uint64_t ms) { wall_ms_.store(ms); }

std::uint64_t unix_time_ms() {
  using namespace std::chrono;
  auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 reads as zero rather than wrapping to a huge unsigned value.
  return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

}  // namespace corvalin::support
