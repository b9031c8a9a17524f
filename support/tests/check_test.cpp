#include "support/check.hpp"

#include <gtest/gtest.h>

#include "support/log.hpp"

namespace corvalin::support {
namespace {

void fail_with_a_sink() {
  log::add_sink(std::make_shared<log::StderrSink>());
  CORVALIN_CHECK(1 + 1 == 3, "receiver taken twice");
}

TEST(CheckDeathTest, FailedCheckLogsAtErrorAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The record through the installed sink, with its target and the place of the check.
  EXPECT_DEATH(fail_with_a_sink(),
               "ERROR corvalin_core::support: receiver taken twice file=[^ ]*check_test\\.cpp line=[0-9]+");
  // Without any sink the reason still reaches standard error.
  EXPECT_DEATH(fatal("worker thread could not be created"), "fatal: worker thread could not be created");
}

TEST(Check, PassingCheckDoesNothing) {
  log::ScopedCapture capture;
  CORVALIN_CHECK(2 > 1, "never");
  EXPECT_TRUE(capture->records().empty());
}

}  // namespace
}  // namespace corvalin::support
