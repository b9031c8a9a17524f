#pragma once

// The log file: one compact JSON object per record on its own line, in a file that changes with
// the UTC date.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/log_filter.hpp"
#include "core/config/private_folder.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

namespace corvalin::desktop {

// Appends the record's line to `out`: "timestamp", "level", "fields" (the message first), "target",
// "span" and "spans" inside spans, "threadName" when named, "threadId", then a line feed. Texts
// that are not valid UTF-8 are written with U+FFFD in place of the invalid bytes.
void append_log_line(std::string& out, const log::Record& record);

// "2026-03-05" for a time on that UTC day.
std::string utc_date(std::chrono::system_clock::time_point time);

// Appends lines to "<folder>/<prefix>.<UTC date>", opened for appending inside the open folder,
// never through a link (created 0600; an existing file of the user's is made private, anything
// else is refused). The first line written on a later UTC day opens that day's file; when it
// cannot be opened the lines keep going to the open one. Thread-safe: each line is handed to the
// file in one write request.
class RollingFileWriter {
 public:
  // Opens the file of `now`'s date; the error is the system's text, or "not a file of this user".
  [[nodiscard]] static Result<std::shared_ptr<RollingFileWriter>, std::string> open(
      config::PrivateFolder folder, std::string prefix, std::chrono::system_clock::time_point now);

  // Writes `line` to the file of `time`'s date. Failures are dropped.
  void write(std::string_view line, std::chrono::system_clock::time_point time);

  std::filesystem::path current_path() const;

  struct File;

 private:
  RollingFileWriter(config::PrivateFolder folder, std::string prefix)
      : folder_(std::move(folder)), prefix_(std::move(prefix)) {}
  std::string name_for(std::chrono::system_clock::time_point time) const;
  Result<std::shared_ptr<File>, std::string> open_file(std::chrono::system_clock::time_point time) const;

  const config::PrivateFolder folder_;
  const std::string prefix_;
  mutable std::mutex mutex_;     // guards the switch to a new day's file
  std::shared_ptr<File> file_;   // kept alive by writers still using it
  std::chrono::sys_days day_{};
};

// The facade's sink for the log file: records the filter passes, formatted in a per-thread buffer
// and written by the thread that logs.
class JsonLinesSink final : public log::Sink {
 public:
  JsonLinesSink(LogFilter filter, std::shared_ptr<RollingFileWriter> writer)
      : filter_(std::move(filter)), writer_(std::move(writer)) {}
  void write(const log::Record& record) override;

 private:
  const LogFilter filter_;
  const std::shared_ptr<RollingFileWriter> writer_;
};

}  // namespace corvalin::desktop
