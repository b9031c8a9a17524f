/*
 * Checks the two clocks. ManualClock keeps a wall time in milliseconds and a monotonic time, and
 * moves only when told, while system_clock() hands out one shared clock that follows the real
 * clocks.
 */
#include "support/clock.hpp"

#include <gtest/gtest.h>

namespace corvalin::support {
namespace {

using namespace std::chrono_literals;

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(5'000);
  auto start = clock.monotonic();
  EXPECT_EQ(clock.now_ms(), 5'000u);
  EXPECT_EQ(clock.monotonic(), start);

  // advance moves both clocks: 5000 + 1500 gives 6500ms of wall time and 1500ms of monotonic time.
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_ms(), 6'500u);
  EXPECT_EQ(clock.monotonic() - start, 1500ms);

  // Setting the wall clock (even back) leaves the monotonic clock alone.
  clock.set_now_ms(1'000);
  EXPECT_EQ(clock.now_ms(), 1'000u);
  EXPECT_EQ(clock.monotonic() - start, 1500ms);
}

TEST(Clock, ManualClockDefaultsToAFixedWallTime) {
  ManualClock clock;
  EXPECT_EQ(clock.now_ms(), 1'700'000'000'000u);
}

TEST(Clock, SystemClockFollowsTheRealClocks) {
  auto clock = system_clock();
  ASSERT_NE(clock, nullptr);
  // Each call returns the same pointer.
  EXPECT_EQ(clock, system_clock());

  // Bracketing `now_ms` between two unix_time_ms reads shows the clock follows the real time.
  std::uint64_t before = unix_time_ms();
  std::uint64_t now = clock->now_ms();
  std::uint64_t after = unix_time_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1'600'000'000'000u);

  auto steady_before = std::chrono::steady_clock::now();
  auto monotonic = clock->monotonic();
  EXPECT_LE(steady_before, monotonic);
  EXPECT_LE(monotonic, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace corvalin::support
