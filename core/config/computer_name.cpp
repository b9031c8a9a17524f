/*
 * Finds the computer's name by running scutil, then hostname, as child programs without a shell,
 * and keeps the answer in ComputerNameCache so that a burst of callers shares one reading until it
 * has aged.
 */
#include "core/config/computer_name.hpp"

#include "support/process.hpp"
#include "support/text.hpp"

namespace corvalin::config {

std::optional<std::string> run_command_first_line(const std::string& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds time_limit) {
  const auto output = support::run(support::Command{.program = program, .args = args}, time_limit);
  if (!output || output->timed_out || !output->status.success()) return std::nullopt;
  const std::string text = support::utf8_lossy(output->stdout_bytes);
  std::string_view line = text;
  // When there is no line feed, find gives npos and substr keeps the whole text; "Mac\r\n" becomes
  // "Mac\r" here.
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = support::trim(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::string detect_computer_name(const Programs& programs) {
  if (auto name = run_command_first_line(programs.scutil, {"--get", "ComputerName"}, programs.time_limit)) return *name;
  if (auto name = run_command_first_line(programs.hostname, {"-s"}, programs.time_limit)) return *name;
  return "My Mac";
}

std::optional<std::string> ComputerNameCache::fresh() const {
  const std::lock_guard lock(kept_mutex_);
  // An age equal to max_age already counts as stale, so a max_age of zero makes every get() read
  // again.
  if (!kept_ || clock_->monotonic() - kept_->read_at >= max_age_) return std::nullopt;
  return kept_->name;
}

std::string ComputerNameCache::get() {
  const std::lock_guard reading(reading_mutex_);
  if (auto name = fresh()) return *name;  // read while this caller waited
  // The time is taken before the programs run, so the reading's own duration counts towards the
  // age: a 5-second run with a max_age of 60 s leaves the name fresh for 55 s more.
  const auto started = clock_->monotonic();
  std::string name = detect_computer_name(programs_);
  // Taken only after the programs have finished, so fresh() callers never wait for them.
  const std::lock_guard lock(kept_mutex_);
  kept_ = Kept{.name = name, .read_at = started};
  return name;
}

}  // namespace corvalin::config
