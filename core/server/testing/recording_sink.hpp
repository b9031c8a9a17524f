#pragma once

// A MessageSink for tests: keeps every frame it is given, or fails sends with an error the test
// chose. Thread-safe, so a test may read the frames while a connection runs.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/server/message_sink.hpp"

namespace corvalin::server::testing {

class RecordingSink final : public MessageSink {
 public:
  support::Task<SendResult> send_text(std::string text) override;

  // From now on every send fails with `error` and keeps nothing; nothing restores success.
  void fail_with(boost::system::error_code error);

  std::vector<std::string> frames() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  std::optional<boost::system::error_code> failure_;
};

}  // namespace corvalin::server::testing
