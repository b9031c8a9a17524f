#pragma once

// Finding the player behind a session id (a bundle identifier) for a command, two ways:
// - the client route: Apple Music through Apple Events, or a web player's play/pause button in
//   Google Chrome (and its installed web apps) through Accessibility, each found among the
//   adapter's now-playing clients and probed for its state;
// - the adapter route: the session the media adapter's `get` reports as now playing.
// Every resolution starts its child process and platform calls afresh and uses a fresh name cache.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/media/macos/adapter_process.hpp"
#include "core/media/macos/seams.hpp"
#include "core/media/model.hpp"
#include "support/result.hpp"

namespace corvalin::media::macos {

inline constexpr std::string_view chrome_bundle_id = "com.google.Chrome";
inline constexpr std::string_view chrome_app_prefix = "com.google.Chrome.app.";

// Google Chrome itself or one of its installed web apps.
bool is_chrome_player(std::string_view id);

// A client's "processIdentifier" when it is an integer that fits a signed 32-bit value.
std::optional<std::int32_t> read_process_id(const nlohmann::json& client);

struct ClientSession {
  MediaSession session;  // its status as the probe found it
  std::int32_t process_id = 0;
};

struct AdapterSession {
  MediaSession session;
  double playback_rate = 1.0;  // the adapter's "playbackRate"; 1.0 when it gives none
};

// The session on the client route, or nothing: Music only with Automation permitted (asked
// without prompting) and not stopped, Chrome only with Accessibility trusted and a recognised
// control. Any failure on the way gives nothing.
std::optional<ClientSession> resolve_client_session(const AdapterLaunch& launch, const MacMediaPlatform& platform,
                                                    std::string_view id);

// The adapter's now-playing session when it is the one with this id (byte for byte); the `get`
// request's error, or Unavailable when the adapter reports no session or another one.
[[nodiscard]] Result<AdapterSession, MediaError> resolve_adapter_session(const AdapterLaunch& launch,
                                                                         const MacMediaPlatform& platform,
                                                                         std::string_view id);

}  // namespace corvalin::media::macos
