/*
 * Keeps sent frames in order under one mutex, or refuses every send with the error chosen by
 * fail_with.
 */
#include "core/server/testing/recording_sink.hpp"

namespace corvalin::server::testing {

support::Task<SendResult> RecordingSink::send_text(std::string text) {
  std::lock_guard lock(mutex_);
  // The check and the push share one lock, so no frame is kept once fail_with has returned.
  if (failure_) co_return make_unexpected(*failure_);
  frames_.push_back(std::move(text));
  co_return SendResult{};
}

void RecordingSink::fail_with(boost::system::error_code error) {
  std::lock_guard lock(mutex_);
  failure_ = error;
}

std::vector<std::string> RecordingSink::frames() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a test can read it while sends go on.
  return frames_;
}

}  // namespace corvalin::server::testing
