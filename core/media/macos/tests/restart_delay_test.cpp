/*
 * Checks restart_delay by replaying attempts from a one-second start. Each attempt that ends early
 * doubles the next wait until the wait is held at 30 s. A steady attempt waits 1 s and starts the
 * doubling again from there.
 */
#include "core/media/macos/supervisor.hpp"

#include <gtest/gtest.h>

namespace corvalin::media::macos {
namespace {

// Passes each returned next_backoff_s into the following call, so the list shows the waits taken
// one after another; for example, four early endings give 1, 2, 4, 8.
std::vector<int> waits(const std::vector<bool>& steady_attempts) {
  std::vector<int> result;
  int backoff_s = 1;
  for (bool steady : steady_attempts) {
    const RestartDelay delay = restart_delay(backoff_s, steady);
    result.push_back(delay.wait_s);
    backoff_s = delay.next_backoff_s;
  }
  return result;
}

TEST(RestartDelay, AttemptsThatEndEarlyWaitLongerUpToThirtySeconds) {
  EXPECT_EQ(waits(std::vector<bool>(9, false)), (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30, 30}));
}

TEST(RestartDelay, ASteadyRunStartsTheSequenceAgain) {
  EXPECT_EQ(waits({false, false, false, false, true, false, false}), (std::vector<int>{1, 2, 4, 8, 1, 2, 4}));
  EXPECT_EQ(waits({true, true, true}), (std::vector<int>{1, 1, 1}));
}

}  // namespace
}  // namespace corvalin::media::macos
