/*
 * Sorts a session into a player and a host application by comparing lower-cased copies of its app
 * name and id. Browser hosts are checked first, in a fixed order. A session whose name is the bare
 * browser name gets the "unknown" player. Otherwise the player comes from an exact match of the
 * whole name against the table. For example, name "Foo" with id "org.example.foo" matches nothing
 * and yields {"unknown", "native"}.
 */
#include "core/media/source.hpp"

#include <array>

#include "core/media/ascii.hpp"

namespace corvalin::media {
namespace {

// The player by the whole lower-cased name.
std::string player_for(const std::string& name, const std::string& id) {
  struct Entry {
    std::string_view name;
    std::string_view player;
  };
  // Matches whole names only, so a name with any extra word, such as a version, matches no entry
  // and yields "unknown".
  static constexpr std::array<Entry, 9> players = {{
      {"vlc", "vlc"},
      {"vlc media player", "vlc"},
      {"youtube", "youtube"},
      {"spotify", "spotify"},
      {"apple music", "apple_music"},
      {"amazon music", "amazon_music"},
      {"groove music", "groove_music"},
      {"youtube music", "youtube_music"},
      {"windows media player", "windows_media_player"},
  }};
  if (name == "music") {
    // "Music" is a common word; only Apple's own player counts.
    return (id == "com.apple.music" || id == "com.apple.itunes") ? "apple_music" : "unknown";
  }
  for (const Entry& entry : players) {
    if (name == entry.name) return std::string(entry.player);
  }
  return "unknown";
}

}  // namespace

MediaSource classify_media_source(std::string_view session_id, std::string_view app_name) {
  const std::string name = ascii_lower(app_name);
  const std::string id = ascii_lower(session_id);
  // Used when the session's name is the browser itself, so no player can be named.
  const auto host_only = [](std::string host) { return MediaSource{"unknown", std::move(host)}; };
  const auto hosted = [&](std::string host) { return MediaSource{player_for(name, id), std::move(host)}; };

  // Name checks come before id checks for each browser. A session named like the browser gets the
  // "unknown" player even if its id carries the browser's prefix.
  if (name == "chrome") return host_only("chrome");
  if (id.starts_with("com.google.chrome") || id.starts_with("chrome.")) return hosted("chrome");
  if (name == "edge") return host_only("edge");
  if (id.starts_with("msedge")) return hosted("edge");
  // This browser has no host-only case: its exact name or id alone leads to a player lookup.
  if (name == "firefox" || id == "org.mozilla.firefox") return hosted("firefox");
  if (name == "safari") return host_only("safari");
  if (id == "com.apple.safari") return hosted("safari");
  // Everything that matched no browser is a native application.
  return hosted("native");
}

}  // namespace corvalin::media
