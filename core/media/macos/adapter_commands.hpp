#pragma once

// The adapter route of a command: which request line the media adapter gets for each command
// ("send" with a digit, "seek" with microseconds, "shuffle", "repeat"), the arithmetic of seek and
// skip, and running the request. The adapter acts on the session the system reports as now
// playing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/media/macos/adapter_process.hpp"
#include "core/media/macos/session_resolution.hpp"
#include "core/media/model.hpp"
#include "support/result.hpp"

namespace corvalin::media::macos {

// "seek" and the position in microseconds, decimal; a position past a known duration is the
// duration. The microseconds saturate at the unsigned 64-bit maximum.
std::vector<std::string> adapter_seek_args(std::uint64_t position_ms, std::optional<std::uint64_t> duration_ms);

// Where a skip by `delta_ms` lands (never below 0): the session's position, extrapolated to
// `now_ms` (milliseconds since the Unix epoch) while it plays at its rate (one that is not above
// 0 counts as 1.0), plus the delta; every step saturates.
std::uint64_t skip_target(const AdapterSession& adapter, std::int64_t delta_ms, std::uint64_t now_ms);

// The request arguments for the command on the adapter's session; Unsupported for SetVolume and
// SetMute.
[[nodiscard]] Result<std::vector<std::string>, MediaError> adapter_request(const MediaCommand& command,
                                                                           const AdapterSession& adapter,
                                                                           std::uint64_t now_ms);

// Runs the request and waits for it, at most the launch's request time limit. Platform errors:
// "failed to run the media adapter: <system text>", the adapter's trimmed error output, or "media
// adapter exited with <status>" (a request that ran out of time is one that ended unsuccessfully).
[[nodiscard]] Result<void, MediaError> run_adapter_request(const AdapterLaunch& launch,
                                                           std::vector<std::string> arguments);

}  // namespace corvalin::media::macos
