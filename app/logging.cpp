#include "app/logging.hpp"

#include <dirent.h>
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
#include "support/log.hpp"
#include "support/text.hpp"

namespace corvalin::desktop {

namespace {

using std::chrono::system_clock;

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

std::atomic<bool> logger_installed{false};

}  // namespace

void prune_old_logs(const std::filesystem::path& folder, system_clock::time_point cutoff) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return;
  const int folder_fd = ::dirfd(listing.get());
  const std::string prefix = std::string(log_file_prefix) + ".";
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!(modification_time(status) < cutoff)) continue;
    if (!support::utf8_lossy(name).starts_with(prefix)) continue;
    if (S_ISDIR(status.st_mode)) continue;
    ::unlinkat(folder_fd, entry->d_name, 0);  // a link itself; fails harmlessly on anything else
  }
}

std::optional<system_clock::time_point> retention_cutoff(system_clock::time_point now) {
  const auto retention = std::chrono::duration_cast<system_clock::duration>(log_retention);
  if (now.time_since_epoch() < system_clock::duration::min() + retention) return std::nullopt;
  return now - retention;
}

bool create_log_folder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  if ((status.st_mode & 077) != 0 && status.st_uid == ::getuid()) ::chmod(folder.c_str(), status.st_mode & 0700);
  return true;
}

void init_logging() { init_logging(*support::system_clock()); }

void init_logging(const support::Clock& clock) {
  const auto folder = log_folder();
  if (!folder || !create_log_folder(*folder)) return;

  const system_clock::time_point now{std::chrono::milliseconds(clock.now_ms())};
  if (auto cutoff = retention_cutoff(now)) prune_old_logs(*folder, *cutoff);

  auto writer = RollingFileWriter::open(*folder, std::string(log_file_prefix), now);
  if (!writer) {
    std::fprintf(stderr, "initializing rolling file appender failed: %s\n", writer.error().c_str());
    std::exit(1);
  }

  auto filter = LogFilter::from_environment();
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
