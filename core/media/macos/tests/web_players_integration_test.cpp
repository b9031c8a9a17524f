// Web players in Chrome through the macOS backend: the real Accessibility search over the simulated
// Mac's element tree, the adapter's clients list and the adapter for Linux.

#include <thread>

#include <gtest/gtest.h>

#include "core/media/catalog.hpp"
#include "core/media/macos/simulated_mac.hpp"
#include "core/media/macos/accessibility.hpp"
#include "core/media/macos/running_apps.hpp"
#include "core/media/macos/tests/adapter_sandbox.hpp"
#include "platform/sim/accessibility.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::media::macos {
namespace {

using nlohmann::json;
using platform::sim::chrome_window;
using platform::sim::other_page;
using platform::sim::SimAccessibility;
using platform::sim::youtube_page;
using testing::spotify_item;

constexpr std::int32_t chrome_pid = 5151;
constexpr std::string_view chrome = "com.google.Chrome";
constexpr std::string_view video = "Lo-fi Beats";

// The now-playing client record for the browser process. It carries the video's title and a
// "playing" flag that the control's state is expected to override.
json chrome_client(bool playing) {
  return {{"bundleIdentifier", chrome}, {"processIdentifier", chrome_pid}, {"hasMetadata", true},
          {"playbackState", 1},         {"title", video},                  {"playing", playing}};
}

class WebPlayers : public testing::AdapterSandbox {
 protected:
  // Trust is on by default and the browser is the only client. Each test then sets the simulated
  // windows before it queries.
  WebPlayers() {
    ax_->set_trusted(true);
    now_playing_->set_now_playing(spotify_item);
    now_playing_->set_clients(json::array({chrome_client(true)}));
  }

  // Each call builds a new backend whose browser player search runs over ax_. Later set_windows
  // calls are therefore seen by backends that already exist. The 1 ms retry pause keeps failing
  // searches from slowing the test.
  std::unique_ptr<MacMediaBackend> backend() {
    PlayerButtonSearchSettings search;
    search.retry_pause = std::chrono::milliseconds(1);
    MacMediaPlatform platform = this->platform();
    platform.browser_players = accessibility_browser_players(ax_, search);
    return create(platform, settings());
  }

  // Returns a copy of the browser's session from a fresh listing, or nullopt when the browser is
  // not listed.
  static std::optional<MediaSession> chrome_session(MacMediaBackend& backend) {
    for (MediaSession& session : backend.list_sessions()) {
      if (session.id == chrome) return session;
    }
    return std::nullopt;
  }

  // Shared between the test and every backend it builds, so presses and window changes are seen on
  // both sides.
  std::shared_ptr<SimAccessibility> ax_ = std::make_shared<SimAccessibility>();
};

TEST_F(WebPlayers, AChromePlayerIsListedWithTheStateItsControlShows) {
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  struct Case {
    std::string_view name;
    bool trusted;
    std::vector<platform::sim::AxNode> windows;
    bool listed;
    bool available;
    PlaybackStatus status;
  };
  using enum PlaybackStatus;
  std::vector<Case> cases;
  cases.push_back({"playing", true, {chrome_window("w", {youtube_page(video, true)})}, true, true, Playing});
  // The control's state wins over the client's "playing".
  cases.push_back({"paused", true, {chrome_window("w", {youtube_page(video, false)})}, true, true, Paused});
  // A page without a player control leaves the session listed but unavailable, with play and pause
  // off. Its status then still follows the client's "playing" flag.
  cases.push_back({"no control", true, {chrome_window("w", {other_page("https://example.com/", "x")})}, true, false,
                   Playing});
  // A control for a different video does not match this session and counts the same as no control.
  cases.push_back({"another video", true, {chrome_window("w", {youtube_page("Other", true)})}, true, false, Playing});
  // Without trust the session is not listed at all, rather than listed as unavailable.
  cases.push_back({"not trusted", false, {chrome_window("w", {youtube_page(video, true)})}, false, false, Playing});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ax_->set_trusted(c.trusted);
    // Each case replaces the whole window tree of the browser's process, so no state carries over
    // from the previous case.
    ax_->set_windows(chrome_pid, std::move(c.windows));
    std::optional<MediaSession> session = chrome_session(*backend);
    ASSERT_EQ(session.has_value(), c.listed);
    if (!session) continue;
    EXPECT_EQ(session->available, c.available);
    EXPECT_EQ(session->capabilities.play, c.available);
    EXPECT_EQ(session->capabilities.pause, c.available);
    EXPECT_EQ(session->status, c.status);
  }
  // The search never asked for Accessibility trust, even in the untrusted case.
  EXPECT_EQ(ax_->prompts(), 0);
}

TEST_F(WebPlayers, PlayAndPauseReachThePlayersButton) {
  ax_->set_windows(chrome_pid, {chrome_window("w", {youtube_page(video, true)})});
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  // The single press every command below is expected to produce: the player button's element and
  // the AXPress action.
  const SimAccessibility::Press press{chrome_pid, "youtube-button", "AXPress"};

  ASSERT_TRUE(backend->send_command(chrome, MediaCommand::Play{}));  // playing already
  EXPECT_TRUE(ax_->presses().empty());
  // Pause on a playing control presses the button once.
  ASSERT_TRUE(backend->send_command(chrome, MediaCommand::Pause{}));
  EXPECT_EQ(ax_->presses(), std::vector<SimAccessibility::Press>{press});

  // The page now shows a paused control, so the next Pause needs no press.
  ax_->set_windows(chrome_pid, {chrome_window("w", {youtube_page(video, false)})});
  ASSERT_TRUE(backend->send_command(chrome, MediaCommand::Pause{}));  // paused already
  ASSERT_TRUE(backend->send_command(chrome, MediaCommand::Play{}));
  ASSERT_TRUE(backend->send_command(chrome, MediaCommand::Toggle{}));
  // Play and Toggle on the paused control each press once; together with the earlier Pause, that
  // makes three presses.
  EXPECT_EQ(ax_->presses(), (std::vector<SimAccessibility::Press>{press, press, press}));
  EXPECT_TRUE(now_playing_->requests().empty());  // nothing went the adapter's way
}

// The backend over the default world, wired as the program wires the simulated Mac.
std::unique_ptr<MacMediaBackend> default_world_backend(const platform::sim::World& mac) {
  auto paths = locate_adapter(build_adapter_dir());
  EXPECT_TRUE(paths);
  if (!paths) return nullptr;
  auto backend = create_simulated_backend(mac, *paths, CORVALIN_OSASCRIPT_STAND_IN);
  // The streamed message is evaluated only when the check fails, so error() is read only when
  // there is an error.
  EXPECT_TRUE(backend) << backend.error().to_string();
  // Returns null on failure, so the fixture's ASSERT ends the test instead of dereferencing.
  return backend ? std::move(*backend) : nullptr;
}

class DefaultWorldPlayers : public ::testing::Test {
 protected:
  // Each test loads the default world again from the source tree, so no simulated state is shared
  // between tests.
  void SetUp() override {
    auto loaded = platform::sim::load_world(std::filesystem::path(CORVALIN_SOURCE_DIR) / "tools/worlds/default.json");
    ASSERT_TRUE(loaded) << loaded.error();
    world = *loaded;
    // The backend runs over the loaded world's simulated services. The tests read the world's
    // accessibility presses to see what a command reached.
    backend = default_world_backend(*world);
    ASSERT_TRUE(backend);
  }

  std::shared_ptr<platform::sim::World> world;
  std::shared_ptr<MediaBackend> backend;
};

TEST_F(DefaultWorldPlayers, ChromesYouTubeTabIsListedTiedToItsWindowAndPressed) {
  const platform::sim::World& mac = *world;
  PlayerCatalog catalog(backend);
  std::optional<MediaSession> youtube;
  for (MediaSession& session : catalog.list_sessions()) {
    if (session.id == chrome) youtube = session;
  }
  ASSERT_TRUE(youtube);
  EXPECT_TRUE(youtube->available);
  EXPECT_EQ(youtube->status, PlaybackStatus::Playing);
  // The window title ties the session to the browser window that holds the tab.
  EXPECT_EQ(youtube->window_title, "Lo-fi Beats to Study To - YouTube - Google Chrome");

  ASSERT_TRUE(catalog.send_command(chrome, MediaCommand::Pause{}));
  EXPECT_EQ(mac.accessibility->presses(),
            (std::vector<SimAccessibility::Press>{{chrome_pid, "youtube-button", "AXPress"}}));
}

TEST_F(DefaultWorldPlayers, IdleTicksSendNothingAndAPauseSendsOneChange) {
  const platform::sim::World& mac = *world;
  // Music and the YouTube tab carry no adapter time: every listing stamps them anew.
  PlayerCatalog catalog(backend, std::chrono::milliseconds(20));
  support::Receiver<MediaEvent> events = *catalog.take_events();

  // Every tick lists the running applications through osascript first; once the run after the
  // last of `count` ticks has begun, their refreshes have ended.
  const auto ticks_then_changes = [&](std::size_t count) {
    // Waits for the osascript run that starts tick count+1. For example, with 10 runs so far and a
    // count of 4, it waits for the 15th run.
    const std::size_t target = mac.apps->osascript_runs().size() + count + 1;
    // The 30 s deadline keeps a stalled catalog from hanging the test; the EXPECT below then
    // reports the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mac.apps->osascript_runs().size() < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(mac.apps->osascript_runs().size(), target);
    std::size_t changes = 0;
    // Drains every queued event without blocking and counts only SessionsChanged; other kinds are
    // discarded.
    while (auto event = events.try_recv()) {
      if (std::holds_alternative<MediaEvent::SessionsChanged>(event->value)) ++changes;
    }
    return changes;
  };
  (void)ticks_then_changes(1);  // what the start-up brought

  // Four idle ticks must report no change, even though each listing stamps these sessions anew.
  EXPECT_EQ(ticks_then_changes(4), 0U);

  ASSERT_TRUE(catalog.send_command(chrome, MediaCommand::Pause{}));
  // The pause must show up as exactly one change within the next two ticks.
  EXPECT_EQ(ticks_then_changes(2), 1U);
  std::optional<PlaybackStatus> shown;
  for (const MediaSession& session : catalog.list_sessions()) {
    if (session.id == chrome) shown = session.status;
  }
  EXPECT_EQ(shown, PlaybackStatus::Paused);

  // After the pause the state is steady again, so further ticks report nothing.
  EXPECT_EQ(ticks_then_changes(3), 0U);
}

}  // namespace
}  // namespace corvalin::media::macos
