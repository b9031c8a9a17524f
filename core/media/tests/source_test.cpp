/*
 * Table test for classify_media_source. It turns an (id, name) pair into a player and a
 * player_host, and checks both fields for each case under a trace naming the pair.
 */
#include "core/media/source.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvalin::media {
namespace {

TEST(ClassifyMediaSourceTest, Table) {
  struct Case {
    std::string id;
    std::string name;
    std::string player;
    std::string host;
  };
  const std::vector<Case> cases = {
      // Apple Music only under Apple's own ids.
      {"com.apple.Music", "Music", "apple_music", "native"},
      {"com.apple.iTunes", "MUSIC", "apple_music", "native"},
      {"com.example.music", "Music", "unknown", "native"},
      {"com.apple.Music", "Apple Music", "apple_music", "native"},
      {"com.spotify.client", "Spotify", "spotify", "native"},
      // Chrome and its web apps.
      {"com.google.Chrome", "Google Chrome", "unknown", "chrome"},
      {"com.google.Chrome", "YouTube", "youtube", "chrome"},
      {"com.google.Chrome.app.abcdef", "YouTube Music", "youtube_music", "chrome"},
      {"com.google.chrome.canary", "Spotify", "spotify", "chrome"},
      {"chrome.player", "Amazon Music", "amazon_music", "chrome"},
      {"chrome", "YouTube", "youtube", "native"},  // "chrome." needs its dot
      {"anything", "Chrome", "unknown", "chrome"},
      {"com.google.Chrome", "chrome", "unknown", "chrome"},
      // Edge.
      {"anything", "Edge", "unknown", "edge"},
      {"msedge.player", "YouTube", "youtube", "edge"},
      {"MSEdge", "Spotify", "spotify", "edge"},
      {"com.microsoft.edgemac", "Microsoft Edge", "unknown", "native"},
      // Firefox: by name the player table still runs, but no player is called Firefox.
      {"anything", "Firefox", "unknown", "firefox"},
      {"org.mozilla.firefox", "Spotify", "spotify", "firefox"},
      {"org.mozilla.firefox.beta", "Spotify", "spotify", "native"},
      // Safari.
      {"com.apple.Safari", "Safari", "unknown", "safari"},
      {"com.apple.Safari", "YouTube", "youtube", "safari"},
      {"anything", "safari", "unknown", "safari"},
      {"com.apple.SafariTechnologyPreview", "YouTube", "youtube", "native"},
      // Every player name, whole names only.
      {"org.videolan.vlc", "VLC", "vlc", "native"},
      {"org.videolan.vlc", "VLC media player", "vlc", "native"},
      {"x", "Groove Music", "groove_music", "native"},
      {"x", "Windows Media Player", "windows_media_player", "native"},
      {"x", "YouTube Music - Google Chrome", "unknown", "native"},
      {"x", " YouTube", "unknown", "native"},
      {"x", "Spotify Premium", "unknown", "native"},
      {"", "", "unknown", "native"},
      // Only ASCII letters are folded.
      {"x", "SPOTİFY", "unknown", "native"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.name);
    // Both id and name go in: the id settles the host in most cases, while the name alone can
    // still pick a browser host or a player.
    const MediaSource source = classify_media_source(c.id, c.name);
    EXPECT_EQ(source.player, c.player);
    EXPECT_EQ(source.player_host, c.host);
  }
}

}  // namespace
}  // namespace corvalin::media
