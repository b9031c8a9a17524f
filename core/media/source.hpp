#pragma once

// Which kind of player a session is, and which application hosts it, for the analytics of
// successful commands.

#include <string>
#include <string_view>

namespace corvalin::media {

struct MediaSource {
  // "youtube", "spotify", "vlc", "groove_music", "windows_media_player", "apple_music",
  // "amazon_music", "youtube_music" or "unknown".
  std::string player;
  // "chrome", "edge", "firefox", "safari", "native"; "unknown" only for a session that is not listed.
  std::string player_host;

  bool operator==(const MediaSource&) const = default;
};

// Classifies a session by its id (a bundle identifier on macOS) and its application's display
// name. Pure; never fails.
MediaSource classify_media_source(std::string_view session_id, std::string_view app_name);

}  // namespace corvalin::media
