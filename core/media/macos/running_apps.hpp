#pragma once

// The running applications with their window titles: a JavaScript for Automation script run
// through osascript lists the applications that have a bundle identifier (name, process id,
// launch time), and the window server's list gives each process the title of its first named
// window. The player catalog reads this every second to tie sessions to running application
// instances.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/media/macos/seams.hpp"
#include "core/media/model.hpp"
#include "platform/window_list.hpp"

namespace corvalin::media::macos {

inline constexpr std::string_view default_osascript_program = "/usr/bin/osascript";

// How long one listing may wait for osascript before it is ended.
inline constexpr std::chrono::milliseconds default_osascript_time_limit{5000};

// Room for one window name converted to UTF-8 with its terminating zero; a longer name is not used.
inline constexpr std::size_t window_name_buffer_bytes = 4096;

// Prints the running applications that have a bundle identifier as a JSON array of
// {"id", "name", "pid", "started"}, in the system's order; "started" is the launch time in seconds
// since the Unix epoch, 0 when the system gives none.
extern const std::string_view running_apps_script;

struct RunningAppsSettings {
  std::string osascript_program = std::string(default_osascript_program);
  // Added to osascript's environment (on Linux: where the simulated Mac keeps its applications).
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds osascript_time_limit = default_osascript_time_limit;
};

// Process id to the title of its first named window, in the window server's order. Empty when the
// list is unavailable.
using WindowTitles = std::map<std::int32_t, std::string>;
WindowTitles window_titles(const platform::WindowList& windows);

// The script's output as one JSON array (white space around it allowed, nothing else); nothing
// when it is anything else.
std::optional<nlohmann::json> parse_running_apps_output(std::string_view output);

// One record per usable element of the array, in its order: an object whose "pid" is a
// non-negative integer, whose "id" and "name" are strings and which has a "started" member.
std::vector<RunningApp> running_apps_from(const nlohmann::json& array, const WindowTitles& titles);

// Runs the script and reads the window list. Never fails: an osascript that cannot run, fails,
// prints anything but a JSON array or runs out of time gives an empty list; one that runs out of
// time is ended with everything it started and logged at WARN. Blocks on the calling thread; several
// calls may run at once.
std::vector<RunningApp> list_running_apps(const RunningAppsSettings& settings, const platform::WindowList& windows);

// The RunningAppsSource of the macOS backend over these.
std::shared_ptr<RunningAppsSource> system_running_apps(std::shared_ptr<const platform::WindowList> windows,
                                                       RunningAppsSettings settings = {});

}  // namespace corvalin::media::macos
