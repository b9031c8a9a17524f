// The play-session transition against the simulated Mac: the real macOS backend, the adapter
// stand-in run through perl, Music through Apple Events and a web player through Accessibility.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/catalog.hpp"
#include "core/media/macos/adapter_paths.hpp"
#include "core/media/macos/simulated_mac.hpp"
#include "core/server/transition.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::server {
namespace {

using media::MediaSession;
using media::PlaybackStatus;

std::optional<MediaSession> listed(media::MediaBackend& catalog, std::string_view id) {
  for (MediaSession& session : catalog.list_sessions())
    if (session.id == id) return session;
  return std::nullopt;
}

TEST(TransitionOnTheSimulatedMac, PausesThePlayingPlayersThenPlaysMusic) {
  auto world = platform::sim::load_world(std::filesystem::path(CORVALIN_SOURCE_DIR) / "tools/worlds/default.json");
  ASSERT_TRUE(world) << world.error();
  auto paths = media::macos::find_adapter();
  ASSERT_TRUE(paths) << paths.error();
  auto backend = media::macos::create_simulated_backend(**world, *paths, CORVALIN_OSASCRIPT_STAND_IN);
  ASSERT_TRUE(backend) << backend.error().to_string();
  media::PlayerCatalog catalog(std::shared_ptr<media::MediaBackend>(std::move(*backend)), std::chrono::milliseconds(50));

  // Spotify (through the adapter) and a YouTube tab (through its page's button) play; Music waits.
  const auto spotify = listed(catalog, "com.spotify.client");
  const auto chrome = listed(catalog, "com.google.Chrome");
  const auto music = listed(catalog, "com.apple.Music");
  ASSERT_TRUE(spotify && chrome && music);
  ASSERT_EQ(spotify->status, PlaybackStatus::Playing);
  ASSERT_EQ(chrome->status, PlaybackStatus::Playing);
  ASSERT_EQ(music->status, PlaybackStatus::Paused);

  const auto result = run_playback_transition(catalog, log::Span("selected_playback"), music->id,
                                              TransitionMode::Pause, {spotify->id, chrome->id});
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(listed(catalog, "com.spotify.client")->status, PlaybackStatus::Paused);
  EXPECT_EQ(listed(catalog, "com.google.Chrome")->status, PlaybackStatus::Paused);
  EXPECT_EQ(listed(catalog, "com.apple.Music")->status, PlaybackStatus::Playing);
}

}  // namespace
}  // namespace corvalin::server
