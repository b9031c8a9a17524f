#pragma once

// The desktop's diagnostics log: a folder of daily JSON-lines files, pruned at start.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/config/private_folder.hpp"
#include "support/clock.hpp"

namespace corvalin::desktop {

inline constexpr std::string_view logging_target = "corvalin_desktop_lib::logging";
inline constexpr std::string_view log_file_prefix = "corvalin.log";
inline constexpr std::chrono::seconds log_retention{604800};

// The log folder: "logs" beside config.json on macOS; on Linux the XDG state folder
// ($XDG_STATE_HOME, else ~/.local/state) + "Corvalin/logs", or "logs" beside config.json when
// there is no home folder. Nothing when there is no such folder. Pure: touches no file.
std::optional<std::filesystem::path> log_folder();

// Deletes the entries of `folder` (through its descriptor) named "corvalin.log." + something whose own modification time
// (links not followed) is strictly earlier than `cutoff`. A link is removed itself, never its
// target; folders are never removed. Every error is ignored.
void prune_old_logs(const config::PrivateFolder& folder, std::chrono::system_clock::time_point cutoff);

// `now` minus the retention, or nothing when that time cannot be represented.
std::optional<std::chrono::system_clock::time_point> retention_cutoff(std::chrono::system_clock::time_point now);

// Called once, first, on the main thread: creates the log folder and its missing parents (0700),
// prunes week-old files, installs the daily JSON-lines file as the only sink with the filter from
// CORVALIN_LOG, and writes "desktop diagnostics initialized". Without a usable folder (it cannot
// be created, it belongs to another user or others may write into it) the process runs without
// logging; when the day's file cannot be opened (a link in its place among the reasons) the
// process stops with "initializing rolling file appender failed: <error>".
void init_logging();
void init_logging(const support::Clock& clock);

}  // namespace corvalin::desktop
