/*
 * Sets up the desktop's diagnostics log. init_logging finds the log folder, opens it as a private
 * folder that refuses shared ones, and prunes old prefixed files. It then opens the day's rolling
 * file and installs a JSON-lines sink filtered by CORVALIN_LOG. Only the first call adds the sink
 * and sets the facade's max level; a later call still prunes, opens a writer it then discards, and
 * writes the start record. The clock overload lets the cutoff and the file's day follow a supplied
 * time.
 */
#include "app/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "app/json_log.hpp"
#include "app/log_filter.hpp"
#include "core/config/private_folder.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace corvalin::desktop {

namespace {

using std::chrono::system_clock;

// The stat's modification time with its nanoseconds, as a system_clock point; the field's name
// differs between macOS and Linux.
system_clock::time_point modification_time(const struct stat& status) {
#ifdef __APPLE__
  const auto& time = status.st_mtimespec;
#else
  const auto& time = status.st_mtim;
#endif
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

// Written once by init_logging; the version of the core's playback trace records.
constexpr std::int64_t playback_trace_version = 1;

// Keeps a repeated init_logging from adding a second sink or resetting the max level.
std::atomic<bool> logger_installed{false};

}  // namespace

void prune_old_logs(const config::PrivateFolder& folder, system_clock::time_point cutoff) {
  const std::string prefix = std::string(log_file_prefix) + ".";
  for (const std::string& name : folder.entry_names()) {
    struct stat status {};
    // An entry that cannot be stat'ed, for example one removed meanwhile, is skipped.
    if (::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Strictly earlier: a file stamped exactly at the cutoff is kept.
    if (!(modification_time(status) < cutoff)) continue;
    if (!support::utf8_lossy(name).starts_with(prefix)) continue;
    // With AT_SYMLINK_NOFOLLOW a link reports itself, so a link to a folder is not S_ISDIR and is
    // unlinked as a link.
    if (S_ISDIR(status.st_mode)) continue;
    ::unlinkat(folder.fd(), name.c_str(), 0);  // a link itself; fails harmlessly on anything else
  }
}

std::optional<system_clock::time_point> retention_cutoff(system_clock::time_point now) {
  const auto retention = std::chrono::duration_cast<system_clock::duration>(log_retention);
  // Subtracting 604800 s from a time less than a week above the clock's minimum would overflow, so
  // there is no cutoff and no pruning then.
  if (now.time_since_epoch() < system_clock::duration::min() + retention) return std::nullopt;
  return now - retention;
}

void init_logging() { init_logging(*support::system_clock()); }

void init_logging(const support::Clock& clock) {
  const auto path = log_folder();
  if (!path) return;
  // Another account's folder, or one others may write into, is no place for our records.
  auto folder = config::PrivateFolder::open(*path, config::SharedFolder::Refused);
  if (!folder) return;

  // now_ms counts milliseconds since the epoch; the same point drives both the pruning cutoff and
  // the writer's day.
  const system_clock::time_point now{std::chrono::milliseconds(clock.now_ms())};
  if (auto cutoff = retention_cutoff(now)) prune_old_logs(*folder, *cutoff);

  auto writer = RollingFileWriter::open(std::move(*folder), std::string(log_file_prefix), now);
  if (!writer) {
    std::fprintf(stderr, "initializing rolling file appender failed: %s\n", writer.error().c_str());
    // The folder is usable but the day's file is not, so the process ends rather than running
    // without its log.
    std::exit(1);
  }

  auto filter = LogFilter::from_environment();
  // Read before the filter is moved into the sink.
  const auto most_verbose = filter.max_level();
  if (!logger_installed.exchange(true)) {
    log::add_sink(std::make_shared<JsonLinesSink>(std::move(filter), std::move(*writer)));
    // The facade cannot turn everything off; the sink's filter drops what "off" hides.
    log::set_max_level(most_verbose.value_or(log::Level::Error));
  }

  log::info(logging_target, "desktop diagnostics initialized",
            {{"component", "desktop"},
             {"process_id", static_cast<std::uint32_t>(::getpid())},
             {"windows_trace", false},
             {"build_revision", "unspecified"},
             {"debug_build", false},
             {"playback_trace_version", playback_trace_version}});
}

}  // namespace corvalin::desktop
