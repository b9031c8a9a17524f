#pragma once

// The media adapter's one-shot requests, run as child processes of perl: `get` (the session now
// playing) and the clients request (every now-playing client, through the framework's
// corvalin_get_clients and a small loader script). Also the reader of the stream's error output.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/media/macos/adapter_paths.hpp"
#include "core/media/model.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace corvalin::media::macos {

inline constexpr std::string_view default_perl_program = "/usr/bin/perl";

// How long a one-shot request (`get`, clients, a command) may run before it is ended.
inline constexpr std::chrono::milliseconds default_adapter_request_time_limit{5000};

// How the adapter's processes are started: the paths, the perl program, and variables added to
// their environment (empty on the Mac; on Linux they tell the adapter where the simulated Mac
// keeps its state).
struct AdapterLaunch {
  AdapterPaths paths;
  std::string perl_program = std::string(default_perl_program);
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds request_time_limit = default_adapter_request_time_limit;

  // perl, the script, the framework, then the request's own arguments.
  support::Command request(std::vector<std::string> arguments) const;
  // perl -e <loader script> <framework>.
  support::Command clients_request() const;
};

// The request arguments of `get` and `stream`.
std::vector<std::string> get_arguments();
std::vector<std::string> stream_arguments();

// The Perl program that loads the framework's library, installs its corvalin_get_clients as
// main::clients and calls it.
extern const std::string_view clients_loader_script;

// Runs a one-shot request (named `request` in the log) to its end within `request_time_limit`. One
// that takes longer is ended with everything it started, logged at WARN, and comes back with
// `timed_out` set: its caller treats it as a failed request.
[[nodiscard]] Result<support::Output, std::string> run_adapter_once(const AdapterLaunch& launch,
                                                                    const support::Command& command,
                                                                    std::string_view request);

// The object the adapter reports as now playing; an empty object when it printed anything else.
// Platform errors: "failed to run <perl>: <system text>" and "the macOS media adapter is not
// working on this system[: <its error output>]", the latter also when the request ran out of time.
[[nodiscard]] Result<nlohmann::json, MediaError> run_adapter_get(const AdapterLaunch& launch);

// Every now-playing client object, in the adapter's order; Unavailable on any failure, running out
// of time included.
[[nodiscard]] Result<std::vector<nlohmann::json>, MediaError> fetch_now_playing_clients(const AdapterLaunch& launch);

// Logs every line of the stream's error output at DEBUG until the pipe ends, a read fails or a
// line is not valid UTF-8; then closes the pipe. The body of one helper thread per stream process.
void read_adapter_output(int stderr_fd);

}  // namespace corvalin::media::macos
