#pragma once

// The computer's name as the system reports it, through small child programs.

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.hpp"

namespace corvalin::config {

// Where the programs that name the computer lie. The defaults are the macOS paths; other systems
// and tests give stand-ins.
struct Programs {
  std::string scutil = "/usr/sbin/scutil";
  std::string hostname = "/bin/hostname";
  // A program still running after this long is ended and gives nothing.
  std::chrono::milliseconds time_limit = std::chrono::seconds(5);
};

// Runs the program with the arguments (no shell) and gives the first line of its output, trimmed
// of white space, when it ran successfully within `time_limit` and that line is not empty.
// Blocks while it runs.
std::optional<std::string> run_command_first_line(const std::string& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds time_limit = Programs{}.time_limit);

// "scutil --get ComputerName", else "hostname -s", else "My Mac". Never empty.
std::string detect_computer_name(const Programs& programs = {});

// detect_computer_name's answer, kept for `max_age` on the clock's monotonic time: a burst of
// callers starts the programs once, and a rename of the computer shows once the kept name has
// grown older than that. Thread-safe.
class ComputerNameCache {
 public:
  ComputerNameCache(Programs programs, std::shared_ptr<const support::Clock> clock, std::chrono::milliseconds max_age)
      : programs_(std::move(programs)), clock_(std::move(clock)), max_age_(max_age) {}
  ComputerNameCache(const ComputerNameCache&) = delete;
  ComputerNameCache& operator=(const ComputerNameCache&) = delete;

  // The kept name while it is younger than max_age; nothing when it has to be read again.
  std::optional<std::string> fresh() const;
  // The kept name while it is fresh, else the name read now (blocks while the programs run). One
  // reading at a time: callers that come meanwhile wait and take its answer.
  std::string get();

 private:
  struct Kept {
    std::string name;
    std::chrono::steady_clock::time_point read_at;
  };

  const Programs programs_;
  const std::shared_ptr<const support::Clock> clock_;
  const std::chrono::milliseconds max_age_;
  mutable std::mutex kept_mutex_;
  std::optional<Kept> kept_;      // guarded by kept_mutex_
  std::mutex reading_mutex_;      // one reading at a time; taken before kept_mutex_
};

}  // namespace corvalin::config
