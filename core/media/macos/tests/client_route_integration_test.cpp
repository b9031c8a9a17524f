// The client route of play, pause and toggle (Music through the simulated Music's Apple Events,
// Chrome's web players through their buttons), its fallback to the adapter, reachability and
// session preparation; the adapter for Linux runs for real through perl.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/media/catalog.hpp"
#include "core/media/macos/tests/commands_sandbox.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::media::macos {
namespace {

using nlohmann::json;
using platform::sim::MusicPermission;
using platform::sim::MusicPlayerState;
using testing::CommandsSandbox;
using testing::music_pid;
using testing::chrome_pid;
using testing::player_client;
using testing::spotify_item;
using Lines = std::vector<std::string>;

// Bundle ids used as session ids in send_command and as the clients' identifiers.
constexpr std::string_view music = "com.apple.Music";
constexpr std::string_view chrome = "com.google.Chrome";

MediaError unavailable() { return MediaError::Unavailable{}; }

// Returns a copy with the keys of changes overwritten or added at top level, so shared fixtures
// such as spotify_item stay unchanged.
json with(json item, const json& changes) {
  item.update(changes);
  return item;
}

class ClientRoute : public CommandsSandbox {
 protected:
  // After every test, every Apple Event descriptor the simulated Music handed out must be freed,
  // none may have been misused, and every browser control that was found must have been released.
  void TearDown() override {
    EXPECT_EQ(music_->live_descriptors(), 0U);
    EXPECT_EQ(music_->misuses(), 0U);
    EXPECT_EQ(browser_->counts().held, 0);  // every control found was released
  }
};

// The spaced identifier still matches, and the browser client listed ahead of it is ignored.
TEST_F(ClientRoute, MusicPlaysPausesAndTogglesThroughAppleEvents) {
  json client = player_client(" com.apple.Music ", music_pid);  // the identifier is compared trimmed
  now_playing_->set_clients(json::array({player_client(std::string(chrome), chrome_pid, 1), client}));
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  (void)new_music_events();
  struct Case {
    MediaCommand command;
    MusicPlayerState before;
    std::string event;
    MusicPlayerState after;
  };
  // Play and Pause are sent even when Music is already in that state, and Toggle from
  // FastForwarding ends in Paused. No adapter request and no browser search take place.
  const Case cases[] = {
      {MediaCommand::Play{}, MusicPlayerState::Paused, "hook/Play", MusicPlayerState::Playing},
      {MediaCommand::Play{}, MusicPlayerState::Playing, "hook/Play", MusicPlayerState::Playing},  // sent regardless
      {MediaCommand::Pause{}, MusicPlayerState::Playing, "hook/Paus", MusicPlayerState::Paused},
      {MediaCommand::Pause{}, MusicPlayerState::Paused, "hook/Paus", MusicPlayerState::Paused},
      {MediaCommand::Toggle{}, MusicPlayerState::Paused, "hook/PlPs", MusicPlayerState::Playing},
      {MediaCommand::Toggle{}, MusicPlayerState::FastForwarding, "hook/PlPs", MusicPlayerState::Paused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    music_->set_player_state(c.before);
    EXPECT_TRUE(backend->send_command(music, c.command));
    EXPECT_EQ(new_music_events(), (Lines{"core/getd", c.event}));  // the probe, then the command
    EXPECT_EQ(music_->player_state(), c.after);
  }
  EXPECT_TRUE(new_requests().empty());
  EXPECT_EQ(browser_->counts().searches, 0);
}

TEST_F(ClientRoute, MusicOutOfReachTakesTheAdapterRoute) {
  const json client = player_client(std::string(music), music_pid);
  struct Case {
    const char* name;
    bool running;
    MusicPermission permission;
    MusicPlayerState state;
    json clients;
  };
  // Each row leaves Music unreachable by a different route: stopped, permission refused or needing
  // consent, not running, no client, or a client that fails a check. "first client unusable" shows
  // that the first client with Music's id decides.
  const Case cases[] = {
      {"stopped", true, MusicPermission::Granted, MusicPlayerState::Stopped, json::array({client})},
      {"Automation denied", true, MusicPermission::Denied, MusicPlayerState::Paused, json::array({client})},
      {"consent needed", true, MusicPermission::ConsentNeeded, MusicPlayerState::Paused, json::array({client})},
      {"not running", false, MusicPermission::Granted, MusicPlayerState::Paused, json::array({client})},
      {"no client", true, MusicPermission::Granted, MusicPlayerState::Paused, json::array()},
      {"unusable playback state", true, MusicPermission::Granted, MusicPlayerState::Paused,
       json::array({with(client, {{"playbackState", 3}})})},
      {"playback state as a fraction", true, MusicPermission::Granted, MusicPlayerState::Paused,
       json::array({with(client, {{"playbackState", 1.0}})})},
      {"no metadata", true, MusicPermission::Granted, MusicPlayerState::Paused,
       json::array({with(client, {{"hasMetadata", "true"}})})},
      {"process id beyond 32 bits", true, MusicPermission::Granted, MusicPlayerState::Paused,
       json::array({with(client, {{"processIdentifier", 4294967296LL}})})},
      // The first matching client decides, even when a later one would do.
      {"first client unusable", true, MusicPermission::Granted, MusicPlayerState::Paused,
       json::array({with(client, {{"processIdentifier", -4294967296LL}}), client})},
      {"another parent application", true, MusicPermission::Granted, MusicPlayerState::Paused,
       json::array({with(client, {{"parentApplicationBundleIdentifier", "com.apple.TV"}})})},
      {"clients unreadable", true, MusicPermission::Granted, MusicPlayerState::Paused, nullptr},
  };
  now_playing_->set_now_playing(with(spotify_item, {{"bundleIdentifier", music}, {"processIdentifier", music_pid}}));
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  // The same backend serves all cases, so each row resets running, permission, state and the
  // clients failure before sending.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    music_->set_running(c.running);
    music_->set_permission(c.permission);
    music_->set_player_state(c.state);
    if (c.clients.is_null()) {
      now_playing_->fail_clients("MediaRemote is gone");
    } else {
      now_playing_->fail_clients(std::nullopt);
      now_playing_->set_clients(c.clients);
    }
    // Each time, Play falls back to the adapter as "send 0". Music sees at most the probe, never a
    // command and never a permission prompt.
    EXPECT_TRUE(backend->send_command(music, MediaCommand::Play{}));
    EXPECT_EQ(new_requests(), Lines{"send 0"});
    for (const std::string& event : new_music_events()) EXPECT_EQ(event, "core/getd");
    EXPECT_EQ(music_->prompts(), 0U);
  }

  // Every other command goes to the adapter even while Music can be reached directly.
  music_->set_running(true);
  music_->set_permission(MusicPermission::Granted);
  now_playing_->set_clients(json::array({client}));
  // Stop goes to the adapter as "send 3", and Music receives no event at all, not even a probe.
  EXPECT_TRUE(backend->send_command(music, MediaCommand::Stop{}));
  EXPECT_EQ(new_requests(), Lines{"send 3"});
  EXPECT_TRUE(new_music_events().empty());
}

// Music as the simulation plays it, except that every event sent to it fails with `status`.
class FailingEvents final : public MusicControl {
 public:
  FailingEvents(std::shared_ptr<MusicControl> inner, std::int32_t status) : inner_(std::move(inner)), status_(status) {}
  std::int32_t automation_permission(bool ask_user) override { return inner_->automation_permission(ask_user); }
  Result<PlaybackStatus, MediaError> player_state() override { return inner_->player_state(); }
  // The fixed status is turned into the error through music_error, so the cases below see that
  // mapping's result.
  Result<void, MediaError> send_event(std::string_view, std::string_view) override {
    return make_unexpected(music_error(status_));
  }

 private:
  std::shared_ptr<MusicControl> inner_;
  std::int32_t status_;
};

// Music is reachable, so Toggle goes to the failing event and its error is the command's result.
// -1712 becomes a Platform error naming the number, and -600 becomes Unavailable.
TEST_F(ClientRoute, AFailedMusicEventIsTheCommandsError) {
  now_playing_->set_now_playing(with(spotify_item, {{"bundleIdentifier", music}}));
  now_playing_->set_clients(json::array({player_client(std::string(music), music_pid)}));
  struct Case {
    const char* name;
    std::int32_t status;
    MediaError error;
  };
  const Case cases[] = {
      {"time-out", -1712, MediaError::Platform{"Music Apple Events error (-1712)"}},
      {"quit meanwhile", -600, unavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacMediaPlatform platform = commands_platform();
    // Permission and state still come from the sandbox's Music, so the client route is still
    // chosen and only the event fails.
    platform.music = std::make_shared<FailingEvents>(platform.music, c.status);
    auto backend = create(platform, settings());
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->send_command(music, MediaCommand::Toggle{}), make_unexpected(c.error));
  }
  EXPECT_TRUE(new_requests().empty());  // no second try through the adapter
}

// The button is pressed only when the command would change what it shows: play while paused, pause
// while playing, and toggle always. With no definite state shown, the client's "playing" decides
// instead, so play with "playing" true needs no press.
TEST_F(ClientRoute, ChromePressesItsPlayersButtonOnlyWhenNeeded) {
  struct Case {
    const char* name;
    MediaCommand command;
    std::optional<PlaybackStatus> shown;  // absent: no definite state
    bool mapped_playing;                  // the client's "playing"
    int presses;
  };
  using enum PlaybackStatus;
  const Case cases[] = {
      {"pause while paused", MediaCommand::Pause{}, Paused, true, 0},
      {"play while playing", MediaCommand::Play{}, Playing, false, 0},
      {"play while paused", MediaCommand::Play{}, Paused, true, 1},
      {"pause while playing", MediaCommand::Pause{}, Playing, false, 1},
      {"toggle while playing", MediaCommand::Toggle{}, Playing, true, 1},
      {"toggle while paused", MediaCommand::Toggle{}, Paused, false, 1},
      {"play, no state shown, mapped playing", MediaCommand::Play{}, std::nullopt, true, 0},
      {"play, no state shown, mapped paused", MediaCommand::Play{}, std::nullopt, false, 1},
      {"pause, no state shown, mapped paused", MediaCommand::Pause{}, std::nullopt, false, 0},
      {"pause, no state shown, mapped playing", MediaCommand::Pause{}, std::nullopt, true, 1},
  };
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_playing_->set_clients(
        json::array({with(player_client(std::string(chrome), chrome_pid, 1, "A Video"), {{"playing", c.mapped_playing}})}));
    browser_->buttons = {{chrome_pid, c.shown}};
    const int presses_before = browser_->counts().presses;
    EXPECT_TRUE(backend->send_command(chrome, c.command));
    EXPECT_EQ(browser_->counts().presses - presses_before, c.presses);
  }
  // None of the cases reached the adapter, pressed or not.
  EXPECT_TRUE(new_requests().empty());

  // A non-zero press result becomes a Platform error naming that number.
  browser_->press_result = -25204;
  EXPECT_EQ(backend->send_command(chrome, MediaCommand::Toggle{}),
            make_unexpected(MediaError(MediaError::Platform{"player button rejected the command (-25204)"})));
}

// Once resolution has picked the button, losing it is an error rather than a reason to fall back:
// Unavailable, with no press and no adapter request.
TEST_F(ClientRoute, AChromeControlGoneSinceResolutionIsUnavailable) {
  now_playing_->set_now_playing(with(spotify_item, {{"bundleIdentifier", chrome}}));
  now_playing_->set_clients(json::array({player_client(std::string(chrome), chrome_pid)}));
  browser_->buttons = {{chrome_pid, PlaybackStatus::Paused}};
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  browser_->found_searches = browser_->counts().searches + 1;  // found when resolving, gone when pressing
  EXPECT_EQ(backend->send_command(chrome, MediaCommand::Play{}), make_unexpected(unavailable()));
  EXPECT_EQ(browser_->counts().presses, 0);
  EXPECT_TRUE(new_requests().empty());
}

TEST_F(ClientRoute, ChromeOutOfReachTakesTheAdapterRoute) {
  const std::string app = "com.google.Chrome.app.music";
  struct Case {
    const char* name;
    std::string id;
    bool trusted;
    bool button;
    int presses;
    Lines requests;
  };
  // Rows without trust or without a control fall back as "send 2". An id that continues the
  // browser id with ".app." is handled like the browser and pressed when trusted. An id that only
  // starts with the browser id, with no dot, is not.
  const Case cases[] = {
      {"not trusted", std::string(chrome), false, true, 0, {"send 2"}},
      {"no control", std::string(chrome), true, false, 0, {"send 2"}},
      {"an installed app with a control", app, true, true, 1, {}},
      {"an installed app without trust", app, false, true, 0, {"send 2"}},
      {"a look-alike id", "com.google.Chromeapp.music", true, true, 0, {"send 2"}},
  };
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_playing_->set_now_playing(with(spotify_item, {{"bundleIdentifier", c.id}}));
    now_playing_->set_clients(json::array({player_client(c.id, chrome_pid)}));
    browser_->trusted = c.trusted;
    // buttons is cleared each row so a button from an earlier row cannot be found.
    browser_->buttons.clear();
    if (c.button) browser_->buttons[chrome_pid] = PlaybackStatus::Paused;
    const int presses_before = browser_->counts().presses;
    EXPECT_TRUE(backend->send_command(c.id, MediaCommand::Toggle{}));
    EXPECT_EQ(browser_->counts().presses - presses_before, c.presses);
    EXPECT_EQ(new_requests(), c.requests);
  }
}

// A session is reachable if Music can be commanded, i.e. not stopped, or if the adapter's current
// session has that id. Stopped Music is reachable only while the adapter reports it, and an id
// that merely extends the adapter's id is not.
TEST_F(ClientRoute, ASessionIsReachableOnEitherRoute) {
  const json music_client = player_client(std::string(music), music_pid);
  const json music_item = with(spotify_item, {{"bundleIdentifier", music}});
  struct Case {
    const char* name;
    MusicPlayerState state;
    json item;  // the adapter's session
    std::string id;
    bool reachable;
  };
  const Case cases[] = {
      {"Music paused", MusicPlayerState::Paused, nullptr, std::string(music), true},
      {"Music stopped", MusicPlayerState::Stopped, nullptr, std::string(music), false},
      {"Music stopped, reported by the adapter", MusicPlayerState::Stopped, music_item, std::string(music), true},
      {"the adapter's session", MusicPlayerState::Stopped, spotify_item, "com.spotify.client", true},
      {"another id", MusicPlayerState::Paused, spotify_item, "com.spotify.client.other", false},
  };
  now_playing_->set_clients(json::array({music_client}));
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    music_->set_player_state(c.state);
    now_playing_->set_now_playing(c.item);
    EXPECT_EQ(backend->is_session_reachable(c.id), c.reachable);
  }
  // A failing get makes the adapter's session unreachable rather than an error, and none of these
  // checks sends a command request.
  now_playing_->script_request("get", platform::sim::ScriptedAnswer{"", "gone\n", 1});
  EXPECT_FALSE(backend->is_session_reachable("com.spotify.client"));
  EXPECT_TRUE(new_requests().empty());
}

TEST_F(ClientRoute, PreparingASessionChecksItsInstanceAndRoute) {
  now_playing_->set_now_playing(spotify_item);
  now_playing_->set_clients(json::array({player_client(std::string(music), music_pid)}));
  music_->set_player_state(MusicPlayerState::Playing);
  apps_->apps = {RunningApp{"com.spotify.client", "Spotify", "4242:1700000000", std::nullopt},
                 RunningApp{"com.apple.Music", "Music", "300:1690000000", std::nullopt},
                 RunningApp{"com.example.Other", "Other", "4242:1699999999", std::nullopt}};
  auto backend = this->backend();
  ASSERT_TRUE(backend);

  // On the client route: the probed state, and play and pause allowed.
  auto prepared = backend->prepare_session(music, "300:1690000000");
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->status, PlaybackStatus::Playing);  // Music's own state, not the client's "playing"
  EXPECT_TRUE(prepared->capabilities.play);
  EXPECT_TRUE(prepared->capabilities.pause);
  EXPECT_EQ(prepared->title, "Song");

  // On the adapter route: the adapter's session as it is.
  auto spotify = backend->prepare_session("com.spotify.client", std::nullopt);
  ASSERT_TRUE(spotify) << spotify.error().to_string();
  EXPECT_EQ(spotify->title, "Harbour Lights");
  EXPECT_EQ(spotify->position_ms, 42'000U);
  EXPECT_EQ(spotify->app_name, "Spotify");

  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> window_identity;
    bool prepared;
  };
  // A window identity must match the instance key of that bundle id's running app. A changed part,
  // or a key belonging to another app, gives Unavailable. So does stopped Music with no adapter
  // session and no identity.
  const Case cases[] = {
      {"the same instance", "com.spotify.client", "4242:1700000000", true},
      {"restarted: another launch time", "com.spotify.client", "4242:1700000001", false},
      {"restarted: another process", "com.spotify.client", "4243:1700000000", false},
      {"another application's instance", "com.spotify.client", "4242:1699999999", false},
      {"Music stopped, no adapter session", std::string(music), std::nullopt, false},
  };
  music_->set_player_state(MusicPlayerState::Stopped);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = backend->prepare_session(c.id, c.window_identity);
    if (c.prepared) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      EXPECT_EQ(result, make_unexpected(unavailable()));
    }
  }

  // A failing get with empty stderr surfaces as the bare Platform message, not as Unavailable.
  now_playing_->script_request("get", platform::sim::ScriptedAnswer{"", "", 4});
  EXPECT_EQ(backend->prepare_session("com.spotify.client", std::nullopt),
            make_unexpected(MediaError(MediaError::Platform{"the macOS media adapter is not working on this system"})));
  EXPECT_TRUE(new_requests().empty());
}

// Builds the backend from the default world file in the source tree and sends Toggle through
// PlayerCatalog. The source is expected as apple_music/native, Music ends up playing, every
// descriptor is freed and the adapter receives no request.
TEST(DefaultWorld, ItsMusicPlaysThroughTheCatalog) {
  auto world = platform::sim::load_world(std::filesystem::path(CORVALIN_SOURCE_DIR) / "tools/worlds/default.json");
  ASSERT_TRUE(world) << world.error();
  auto paths = locate_adapter(build_adapter_dir());
  ASSERT_TRUE(paths);
  MacMediaPlatform platform;
  platform.process_paths = (*world)->process_paths;
  platform.music = apple_events_music((*world)->music);
  MacMediaSettings settings;
  settings.adapter_environment = (*world)->now_playing->adapter_environment();
  auto backend = MacMediaBackend::create(*paths, platform, settings);
  ASSERT_TRUE(backend) << backend.error().to_string();
  PlayerCatalog catalog(std::shared_ptr<MediaBackend>(std::move(*backend)));

  EXPECT_EQ(catalog.send_command_with_source(music, MediaCommand::Toggle{}, false),
            (MediaSource{"apple_music", "native"}));
  EXPECT_EQ((*world)->music->player_state(), MusicPlayerState::Playing);
  EXPECT_EQ((*world)->music->live_descriptors(), 0U);
  EXPECT_TRUE((*world)->now_playing->requests().empty());
}

}  // namespace
}  // namespace corvalin::media::macos
