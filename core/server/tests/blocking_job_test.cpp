/*
 * Runs `run_blocking` jobs on a two-thread runtime. One case checks that the job's captures are
 * released once it finishes; the other checks that an escaped exception becomes an error whose
 * reason carries the exception's text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/server/blocking_job.hpp"
#include "core/support/runtime.hpp"

namespace corvalin::server {
namespace {

TEST(BlockingJobTest, AJobKeepsItsCapturesAndReportsWhatEscapedIt) {
  support::Runtime runtime(2);
  const auto owned = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a long enough text", "b"});
  const auto joined = runtime.block_on(run_blocking([owned, suffix = std::string(40, 'x')] {
    return (*owned)[0] + suffix;
  }));
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "a long enough text" + std::string(40, 'x'));
  EXPECT_EQ(owned.use_count(), 1);  // the job's copy is gone, once

  // The error's reason is a fixed prefix followed by the exception's `what()` text.
  const auto failed = runtime.block_on(run_blocking([]() -> int { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "did not run to its end: disk gone");
}

}  // namespace
}  // namespace corvalin::server
