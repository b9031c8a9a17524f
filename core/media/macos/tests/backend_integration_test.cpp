// MacMediaBackend over the media adapter for Linux, run for real through perl.

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "core/media/macos/mac_backend.hpp"
#include "core/media/macos/tests/adapter_sandbox.hpp"

namespace corvalin::media::macos {
namespace {

using nlohmann::json;
using testing::AdapterSandbox;
using testing::next_event;
using testing::spotify_item;

// permission is what automation_permission reports, 0 where the tests grant access and -1743 where
// they refuse it; state is what player_state returns, either a status or an error.
class FakeMusic final : public MusicControl {
 public:
  std::int32_t permission = 0;
  Result<PlaybackStatus, MediaError> state = PlaybackStatus::Playing;

  std::int32_t automation_permission(bool ask_user) override {
    // Listing and routing may only check the permission; a request to prompt the user fails the
    // test.
    EXPECT_FALSE(ask_user);
    return permission;
  }
  Result<PlaybackStatus, MediaError> player_state() override { return state; }
  Result<void, MediaError> send_event(std::string_view, std::string_view) override { return {}; }
};

// The shown state is fixed at construction, with nullopt standing for no definite state, and every
// press reports 0.
class FakeButton final : public PlayerButton {
 public:
  explicit FakeButton(std::optional<PlaybackStatus> shown) : shown_(shown) {}
  std::optional<PlaybackStatus> state() const override { return shown_; }
  std::int32_t press() override { return 0; }

 private:
  std::optional<PlaybackStatus> shown_;
};

// Trust comes from trusted, and a button is found only for a process id present in buttons. Every
// search is recorded, found or not, so tests can check which clients were probed and with which
// title.
class FakeBrowser final : public BrowserPlayers {
 public:
  struct Search {
    std::int32_t pid;
    std::string bundle_id;
    std::string title;
    bool operator==(const Search&) const = default;
  };

  bool trusted = true;
  std::map<std::int32_t, std::optional<PlaybackStatus>> buttons;  // by process id

  bool accessibility_trusted() override { return trusted; }
  std::unique_ptr<PlayerButton> find_player_button(std::int32_t pid, std::string_view bundle_id,
                                                   std::string_view title) override {
    // searches() reads the same vector under the same mutex, so a recorded search and a read never
    // interleave.
    std::lock_guard lock(mutex_);
    searches_.push_back({pid, std::string(bundle_id), std::string(title)});
    auto found = buttons.find(pid);
    if (found == buttons.end()) return nullptr;
    return std::make_unique<FakeButton>(found->second);
  }
  std::vector<Search> searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Search> searches_;
};

// Returns one app with a fixed instance key, which RunningAppsComeFromItsSource expects back
// unchanged.
class FakeRunningApps final : public RunningAppsSource {
 public:
  std::vector<RunningApp> list_running_apps() override {
    return {RunningApp{"com.spotify.client", "Spotify", "4242:1700000000", "Harbour Lights"}};
  }
};

// Builds one entry of the clients list. "playing" is always false here, so a Playing status in
// these tests comes from Music or a button rather than the client; durationMicros 180,000,000 maps
// to duration_ms 180,000.
json client(std::string id, std::int64_t pid, std::int64_t playback_state, std::string title = "Song") {
  return {{"bundleIdentifier", std::move(id)}, {"processIdentifier", pid}, {"hasMetadata", true},
          {"playbackState", playback_state}, {"title", std::move(title)}, {"playing", false},
          {"durationMicros", 180'000'000}, {"shuffleMode", 1}};
}

// The capabilities the adapter's current session carries, with shuffle set and repeat left
// unknown; used when that session also appears among the clients.
const MediaCapabilities mapped_capabilities{.play = true, .pause = true, .stop = true, .next = true, .previous = true,
                                            .seek = true, .shuffle = true, .repeat = std::nullopt};

class MacBackendTest : public AdapterSandbox {
 protected:
  // Adds the fake Music and browser to the sandbox platform so the backend can probe clients
  // through them.
  MacMediaPlatform probing_platform() {
    MacMediaPlatform platform = this->platform();
    platform.music = music_;
    platform.browser_players = browser_;
    return platform;
  }

  std::shared_ptr<FakeMusic> music_ = std::make_shared<FakeMusic>();
  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
};

// list_sessions is called right after create with no wait, so the session must already be in the
// snapshot taken during construction. artwork_for matches the id exactly: a trailing space, or an
// id with no session, gives nullopt.
TEST_F(MacBackendTest, TheFirstSnapshotAnswersAtOnce) {
  now_playing_->set_now_playing(spotify_item);
  auto backend = create();
  ASSERT_TRUE(backend);

  MediaSession expected;
  expected.id = "com.spotify.client";
  expected.app_name = "Spotify";  // from the process path
  expected.available = true;
  expected.title = "Harbour Lights";
  expected.artist = "The Lanterns";
  expected.album = "Night Ferry";
  expected.status = PlaybackStatus::Playing;
  expected.position_ms = 42'000;
  expected.duration_ms = 215'000;
  expected.position_updated_at = 1'700'000'000'000;
  expected.capabilities = {.play = true, .pause = true, .stop = true, .next = true, .previous = true, .seek = true};
  EXPECT_EQ(backend->list_sessions(), std::vector<MediaSession>{expected});
  EXPECT_EQ(backend->current_session_id(), "com.spotify.client");
  EXPECT_EQ(backend->artwork_for("com.spotify.client"),
            (Artwork{support::Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 2}, "image/gif"}));
  EXPECT_EQ(backend->artwork_for("com.apple.Music"), std::nullopt);
  EXPECT_EQ(backend->artwork_for("com.spotify.client "), std::nullopt);
}

// take_events hands the queue out once, and a second call returns nothing. After the first update,
// the first event read is CurrentSessionChanged, so the snapshot taken at construction queued
// nothing ahead of it.
TEST_F(MacBackendTest, TheFirstSnapshotQueuesNoEvents) {
  now_playing_->set_now_playing(spotify_item);
  auto backend = create();
  ASSERT_TRUE(backend);
  auto events = backend->take_events();
  ASSERT_TRUE(events);
  EXPECT_FALSE(backend->take_events());

  (void)stream_runs(1);
  now_playing_->update_now_playing({{"title", "Second Song"}});
  auto first = next_event(*events);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, MediaEvent(MediaEvent::CurrentSessionChanged{"com.spotify.client"}));
}

TEST_F(MacBackendTest, AGetAnswerThatIsNoObjectMeansNothingPlays) {
  // Each output is scripted as a get answer with exit status 0. None is a single JSON object:
  // null, an array, a string, non-JSON text, nothing, or two values. Each gives an empty list, not
  // a failed construction.
  for (const char* output : {"null\n", "[1, 2]\n", "\"text\"\n", "not json at all\n", "", "{\"a\": 1} {}"}) {
    SCOPED_TRACE(output);
    now_playing_->script_request("get", platform::sim::ScriptedAnswer{output, "", 0});
    auto backend = create();
    ASSERT_TRUE(backend);
    EXPECT_TRUE(backend->list_sessions().empty());
    EXPECT_EQ(backend->current_session_id(), std::nullopt);
  }
}

// A non-zero exit fails create with a Platform error. Trimmed stderr is appended after ": " when
// it is not empty, so whitespace-only stderr gives the bare message even with "{}" on stdout. An
// invalid byte becomes U+FFFD.
TEST_F(MacBackendTest, AFailingGetFailsTheConstructionAndStartsNoStream) {
  struct Case {
    const char* name;
    platform::sim::ScriptedAnswer answer;
    std::string message;
  };
  const Case cases[] = {
      {"with a reason", {"", "  MediaRemote refused the request \n", 1},
       "the macOS media adapter is not working on this system: MediaRemote refused the request"},
      {"without a reason", {"{}", " \n", 2}, "the macOS media adapter is not working on this system"},
      {"reason not UTF-8", {"", "bad \xFF byte", 1}, "the macOS media adapter is not working on this system: bad \uFFFD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_playing_->script_request("get", c.answer);
    auto backend = MacMediaBackend::create(paths(), platform(), settings());
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error(), MediaError(MediaError::Platform{c.message}));
  }
  // Checked after all cases: no failed construction left a stream process behind.
  EXPECT_TRUE(now_playing_->stream_runs().empty());
}

// The perl path comes from the settings; a missing executable shows up as the OS error text inside
// the platform error.
TEST_F(MacBackendTest, APerlThatCannotRunFailsTheConstruction) {
  MacMediaSettings settings = this->settings();
  settings.perl_program = "/nonexistent/perl";
  auto backend = MacMediaBackend::create(paths(), platform(), settings);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().to_string(),
            "platform error: failed to run /nonexistent/perl: No such file or directory (os error 2)");
}

// Resetting the backend must end the stream process whose pid the sandbox recorded when it
// started.
TEST_F(MacBackendTest, DroppingTheBackendEndsTheStreamProcess) {
  auto backend = create();
  ASSERT_TRUE(backend);
  const int pid = stream_runs(1).front();
  backend.reset();
  EXPECT_TRUE(testing::process_is_gone(pid));
}

// With both permissions refused only the adapter's session is listed. The loop then grants exactly
// one of the two at a time on the same backend, and both clients appear each time, so permissions
// are checked again on each listing.
TEST_F(MacBackendTest, WithoutPermissionsOnlyTheAdapterSessionIsListed) {
  now_playing_->set_now_playing(spotify_item);
  now_playing_->set_clients(json::array({client("com.apple.Music", 300, 1), client("com.google.Chrome", 400, 1)}));
  music_->permission = -1743;
  browser_->trusted = false;
  auto backend = create(probing_platform(), settings());
  ASSERT_TRUE(backend);
  auto sessions = backend->list_sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].id, "com.spotify.client");

  // Either permission opens the clients.
  for (bool music_permitted : {true, false}) {
    SCOPED_TRACE(music_permitted);
    music_->permission = music_permitted ? 0 : -1743;
    browser_->trusted = !music_permitted;
    std::vector<std::string> ids;
    for (const MediaSession& session : backend->list_sessions()) ids.push_back(session.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"com.spotify.client", "com.apple.Music", "com.google.Chrome"}));
  }
}

// The adapter session's own id is not listed again from the clients, and an id that is not a known
// player is dropped. The Music and browser clients, including the installed web app and the one
// without a button, follow in client order.
TEST_F(MacBackendTest, MusicAndChromeClientsAreProbedAndListedAfterTheAdapterSession) {
  now_playing_->set_now_playing(spotify_item);
  now_playing_->set_clients(json::array({
      client("com.spotify.client", 4242, 1),              // never listed from the clients
      client("com.google.Chrome", 400, 0, "A Video"),     // unusable state
      client("com.apple.Music", 300, 1),                  // Music reports its own state
      client("com.google.Chrome.app.ytmusic", 500, 2),    // an installed web app
      client("com.google.Chrome.app.nobutton", 600, 1),  // no control found
      client("com.example.Other", 700, 1),                // not a listed player
  }));
  music_->state = PlaybackStatus::Playing;
  browser_->buttons = {{400, PlaybackStatus::Playing}, {500, std::nullopt}};
  auto backend = create(probing_platform(), settings());
  ASSERT_TRUE(backend);

  const auto sessions = backend->list_sessions();
  std::vector<std::string> ids;
  for (const MediaSession& session : sessions) ids.push_back(session.id);
  ASSERT_EQ(ids, (std::vector<std::string>{"com.spotify.client", "com.google.Chrome", "com.apple.Music",
                                           "com.google.Chrome.app.ytmusic", "com.google.Chrome.app.nobutton"}));

  // The two differ only in play and pause; shuffle is false although every client reports
  // shuffleMode 1.
  const MediaCapabilities usable{.play = true, .pause = true, .shuffle = false};
  const MediaCapabilities unusable{.shuffle = false};
  struct Expected {
    bool available;
    PlaybackStatus status;
    MediaCapabilities capabilities;
  };
  // Rows follow ids[1] to ids[4]. playbackState 0 makes the browser client unavailable, though its
  // button's Playing is still taken as status. A button with no definite state keeps the mapped
  // Paused. A client whose button is not found is unavailable with the mapped status.
  const Expected expected[] = {
      {false, PlaybackStatus::Playing, unusable},  // the control's state, but playbackState 0
      {true, PlaybackStatus::Playing, usable},     // Music's own state
      {true, PlaybackStatus::Paused, usable},      // no definite state shown: as mapped
      {false, PlaybackStatus::Paused, unusable},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(ids[i + 1]);
    EXPECT_EQ(sessions[i + 1].available, expected[i].available);
    EXPECT_EQ(sessions[i + 1].status, expected[i].status);
    EXPECT_EQ(sessions[i + 1].capabilities, expected[i].capabilities);
    EXPECT_EQ(sessions[i + 1].duration_ms, 180'000U);  // the mapping is kept apart from the capabilities
  }
  // Only browser clients are searched, each with its own pid, bundle id and title; Music and the
  // unknown id never are.
  EXPECT_EQ(browser_->searches(), (std::vector<FakeBrowser::Search>{{400, "com.google.Chrome", "A Video"},
                                                                    {500, "com.google.Chrome.app.ytmusic", "Song"},
                                                                    {600, "com.google.Chrome.app.nobutton", "Song"}}));
}

// Music reporting Stopped lists the session as Stopped and unavailable. When player_state fails,
// the status falls back to Paused, mapped from "playing" false, and the session stays unavailable.
TEST_F(MacBackendTest, AStoppedMusicIsListedStoppedAndUnavailable) {
  now_playing_->set_clients(json::array({client("com.apple.Music", 300, 1)}));
  music_->state = PlaybackStatus::Stopped;
  auto backend = create(probing_platform(), settings());
  ASSERT_TRUE(backend);
  auto sessions = backend->list_sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].status, PlaybackStatus::Stopped);
  EXPECT_FALSE(sessions[0].available);

  music_->state = make_unexpected(MediaError(MediaError::Unavailable{}));
  sessions = backend->list_sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].status, PlaybackStatus::Paused);  // as mapped
  EXPECT_FALSE(sessions[0].available);
}

// The adapter's item also appears among the clients. The listed session keeps the adapter's
// capabilities and availability, not the probed ones, while its place follows the clients.
TEST_F(MacBackendTest, TheAdapterSessionAsAClientKeepsItsCapabilitiesAndMovesToTheEnd) {
  json chrome = client("com.google.Chrome", 400, 0, "A Video");
  now_playing_->set_now_playing(chrome);
  now_playing_->set_clients(json::array({chrome, client("com.apple.Music", 300, 1)}));
  auto backend = create(probing_platform(), settings());
  ASSERT_TRUE(backend);
  const auto sessions = backend->list_sessions();
  ASSERT_EQ(sessions.size(), 2U);
  EXPECT_EQ(sessions[0].id, "com.google.Chrome");
  EXPECT_TRUE(sessions[0].available);  // current, whatever its playbackState and its missing control
  EXPECT_EQ(sessions[0].capabilities, mapped_capabilities);
  EXPECT_EQ(sessions[1].id, "com.apple.Music");

  // A replacing client goes to the end of the list.
  now_playing_->set_clients(json::array({client("com.apple.Music", 300, 1), chrome}));
  EXPECT_EQ(backend->list_sessions().back().id, "com.google.Chrome");
}

// The entries are, in order: a string hasMetadata, a pid of 2^32, a fractional pid, an empty id
// and a playbackState of 1.0. The first four are skipped. The last is listed, but 1.0 does not
// count as a usable state.
TEST_F(MacBackendTest, MalformedClientsAreSkipped) {
  json not_metadata = client("com.apple.Music", 300, 1);
  not_metadata["hasMetadata"] = "true";
  json big_pid = client("com.apple.Music", 300, 1);
  big_pid["processIdentifier"] = 4294967296LL;
  json fraction_pid = client("com.apple.Music", 300, 1);
  fraction_pid["processIdentifier"] = 1.5;
  json no_id = client("", 300, 1);
  json fraction_state = client("com.apple.Music", 300, 1);
  fraction_state["playbackState"] = 1.0;
  now_playing_->set_clients(json::array({not_metadata, big_pid, fraction_pid, no_id, fraction_state}));
  auto backend = create(probing_platform(), settings());
  ASSERT_TRUE(backend);
  const auto sessions = backend->list_sessions();
  ASSERT_EQ(sessions.size(), 1U);  // only the last: listed, but its playbackState does not count
  EXPECT_FALSE(sessions[0].available);
}

// A failing clients request does not fail listing; the adapter's session is listed alone.
TEST_F(MacBackendTest, ClientsThatCannotBeReadLeaveTheAdapterSession) {
  now_playing_->set_now_playing(spotify_item);
  now_playing_->set_clients(json::array({client("com.apple.Music", 300, 1)}));
  now_playing_->fail_clients("MediaRemote is gone");
  auto backend = create(probing_platform(), settings());
  ASSERT_TRUE(backend);
  auto sessions = backend->list_sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].id, "com.spotify.client");
}

// Without a running_apps source the list is empty; with the fake, its one entry comes through with
// its instance_key unchanged.
TEST_F(MacBackendTest, RunningAppsComeFromItsSource) {
  auto backend = create();
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->running_apps().empty());

  MacMediaPlatform platform = this->platform();
  platform.running_apps = std::make_shared<FakeRunningApps>();
  auto with_apps = create(platform, settings());
  ASSERT_TRUE(with_apps);
  ASSERT_EQ(with_apps->running_apps().size(), 1U);
  EXPECT_EQ(with_apps->running_apps()[0].instance_key, "4242:1700000000");
}

}  // namespace
}  // namespace corvalin::media::macos
