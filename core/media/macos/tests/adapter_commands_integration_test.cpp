// Commands on the adapter route, through the media adapter for Linux run for real by perl.

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "core/media/macos/adapter_commands.hpp"
#include "core/media/macos/tests/commands_sandbox.hpp"

namespace corvalin::media::macos {
namespace {

using nlohmann::json;
using testing::CommandsSandbox;
using testing::spotify_item;
using Lines = std::vector<std::string>;

// The bundle identifier the sandbox's spotify_item reports as the now-playing session.
constexpr std::string_view spotify = "com.spotify.client";

MediaError platform_error(std::string message) { return MediaError::Platform{std::move(message)}; }

// The Spotify item, changed.
json spotify_with(const json& changes) {
  // json::update replaces the item's top-level keys with those in changes and adds any missing
  // ones.
  json item = spotify_item;
  item.update(changes);
  return item;
}

using AdapterRoute = CommandsSandbox;

TEST_F(AdapterRoute, EveryCommandSendsItsRequestLine) {
  // The clock stands at the sample time of the Spotify item unless a case says otherwise.
  const std::int64_t sampled_2s_ago_micros = (1'700'000'000'000 - 2'000) * 1'000;
  struct Case {
    MediaCommand command;
    json item;
    std::string request;
  };
  // Seek and Skip take milliseconds and the requests carry microseconds. Seek clamps to the
  // duration (90 s gives 60 s). A backward skip clamps at 0, also when the elapsed time is null.
  // Skips add the time passed since the sample at the item's rate: at 1.5, 10 + 2 × 1.5 + 1 = 14
  // s. Rate 0 still advances at normal speed: 10 + 2 + 5 = 17 s.
  const Case cases[] = {
      {MediaCommand::Play{}, spotify_item, "send 0"},
      {MediaCommand::Pause{}, spotify_item, "send 1"},
      {MediaCommand::Toggle{}, spotify_item, "send 2"},
      {MediaCommand::Stop{}, spotify_item, "send 3"},
      {MediaCommand::Next{}, spotify_item, "send 4"},
      {MediaCommand::Previous{}, spotify_item, "send 5"},
      {MediaCommand::Seek{61'500}, spotify_item, "seek 61500000"},
      {MediaCommand::Seek{90'000}, spotify_with({{"durationMicros", 60'000'000}}), "seek 60000000"},
      {MediaCommand::Skip{5'000}, spotify_item, "seek 47000000"},
      {MediaCommand::Skip{-10'000}, spotify_with({{"playing", false}, {"elapsedTimeMicros", 4'000'000}}), "seek 0"},
      {MediaCommand::Skip{-10'000}, spotify_with({{"playing", false}, {"elapsedTimeMicros", nullptr}}), "seek 0"},
      {MediaCommand::Skip{5'000},
       spotify_with({{"elapsedTimeMicros", 10'000'000}, {"timestampEpochMicros", sampled_2s_ago_micros},
                     {"playbackRate", 0}}),
       "seek 17000000"},
      {MediaCommand::Skip{1'000},
       spotify_with({{"elapsedTimeMicros", 10'000'000}, {"timestampEpochMicros", sampled_2s_ago_micros},
                     {"playbackRate", 1.5}}),
       "seek 14000000"},
      {MediaCommand::SetShuffle{false}, spotify_item, "shuffle 1"},
      {MediaCommand::SetShuffle{true}, spotify_item, "shuffle 3"},
      {MediaCommand::SetRepeat{RepeatMode::Off}, spotify_item, "repeat 1"},
      {MediaCommand::SetRepeat{RepeatMode::One}, spotify_item, "repeat 2"},
      {MediaCommand::SetRepeat{RepeatMode::All}, spotify_item, "repeat 3"},
  };
  // One backend for every case; each case then swaps only the reported item before sending.
  now_playing_->set_now_playing(spotify_item);
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    now_playing_->set_now_playing(c.item);
    EXPECT_TRUE(backend->send_command(spotify, c.command));
    EXPECT_EQ(new_requests(), Lines{c.request});
  }
  // The adapter route raises no events through the Music client and starts no browser button
  // searches.
  EXPECT_TRUE(music_->events().empty());
  EXPECT_EQ(browser_->counts().searches, 0);  // Spotify is no client-route player
}

TEST_F(AdapterRoute, VolumeAndMuteAreUnsupportedOnlyForTheReportedSession) {
  now_playing_->set_now_playing(spotify_item);
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  // Volume and mute are refused before any request line is written: Unsupported for the reported
  // session, Unavailable for any other.
  for (const MediaCommand& command : {MediaCommand(MediaCommand::SetVolume{}), MediaCommand(MediaCommand::SetMute{})}) {
    SCOPED_TRACE(command_name(command));
    EXPECT_EQ(backend->send_command(spotify, command), make_unexpected(MediaError(MediaError::Unsupported{})));
    EXPECT_EQ(backend->send_command("com.example.Other", command),
              make_unexpected(MediaError(MediaError::Unavailable{})));
  }
  EXPECT_TRUE(new_requests().empty());
}

// The stderr reason is used with trailing white space cut. Empty or blank stderr gives the exit
// status instead, and invalid UTF-8 bytes become U+FFFD. Exit 0 succeeds whatever was printed. A
// failing get, nothing playing, or a session whose identifier only starts with Spotify's stops the
// command before any seek request.
TEST_F(AdapterRoute, FailuresSurfaceWithTheirExactText) {
  using platform::sim::ScriptedAnswer;
  struct Case {
    const char* name;
    json item;                              // now playing
    std::optional<ScriptedAnswer> get;      // the get request's answer
    std::optional<ScriptedAnswer> request;  // the seek request's answer
    Result<void, MediaError> result;
    std::size_t requests;  // seek requests that reached the adapter
  };
  const Case cases[] = {
      {"a reason on the error output", spotify_item, std::nullopt, ScriptedAnswer{"", "player refused\n", 2},
       make_unexpected(platform_error("player refused")), 1},
      {"no reason", spotify_item, std::nullopt, ScriptedAnswer{"ignored output", "", 2},
       make_unexpected(platform_error("media adapter exited with exit status: 2")), 1},
      {"only white space", spotify_item, std::nullopt, ScriptedAnswer{"", " \r\n\t", 7},
       make_unexpected(platform_error("media adapter exited with exit status: 7")), 1},
      {"a reason that is not UTF-8", spotify_item, std::nullopt, ScriptedAnswer{"", "bad \xFF byte\n", 1},
       make_unexpected(platform_error("bad \uFFFD byte")), 1},
      {"success with output", spotify_item, std::nullopt, ScriptedAnswer{"whatever", "a warning", 0}, {}, 1},
      {"get fails", spotify_item, ScriptedAnswer{"", "MediaRemote is gone\n", 1}, std::nullopt,
       make_unexpected(platform_error("the macOS media adapter is not working on this system: MediaRemote is gone")), 0},
      {"nothing plays", nullptr, std::nullopt, std::nullopt, make_unexpected(MediaError(MediaError::Unavailable{})), 0},
      {"another session plays", spotify_with({{"bundleIdentifier", "com.spotify.client.helper"}}), std::nullopt,
       std::nullopt, make_unexpected(MediaError(MediaError::Unavailable{})), 0},
  };
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_playing_->set_now_playing(c.item);
    now_playing_->script_request("get", c.get);
    now_playing_->script_request("seek", c.request);
    EXPECT_EQ(testing::outcome(backend->send_command(spotify, MediaCommand::Seek{1'000})), testing::outcome(c.result));
    EXPECT_EQ(new_requests().size(), c.requests);
  }
}

TEST_F(AdapterRoute, ARequestThatCannotRunOrIsKilledSaysSo) {
  // The script sends SIGKILL to its own shell, so the request ends by a signal rather than an exit
  // code.
  const std::string killer = shell_script("killed-perl", "kill -9 $$\n");

  AdapterLaunch launch = this->launch();
  launch.perl_program = "/nonexistent/perl";
  // A program that cannot be started reports the operating system's error text and code.
  EXPECT_EQ(run_adapter_request(launch, {"send", "0"}),
            make_unexpected(platform_error("failed to run the media adapter: No such file or directory (os error 2)")));
  launch.perl_program = killer;
  EXPECT_EQ(run_adapter_request(launch, {"send", "0"}),
            make_unexpected(platform_error("media adapter exited with signal: 9 (SIGKILL)")));
  EXPECT_TRUE(run_adapter_request(this->launch(), {"send", "0"}));
  EXPECT_EQ(new_requests(), Lines{"send 0"});
}

TEST_F(AdapterRoute, HungRequestsFailAtTheTimeLimitAndReleaseTheCommandLock) {
  using namespace std::chrono_literals;
  const std::filesystem::path pid_file = now_playing_->folder() / "background.pids";
  // The adapter's get answers at once; every command request hangs, and what it starts holds its
  // output open. The stream runs as usual.
  MacMediaSettings settings = this->settings();
  // The third argument names the request. get answers at once with the Spotify item and send
  // hangs, leaving a background process that holds the output open; every other request runs
  // through real perl.
  settings.perl_program = shell_script(
      "perl", "case \"$3\" in\n"
              "  get) printf '%s\\n' '" + spotify_item.dump() + "' ;;\n"
              "  send) " + with_background_sleep(pid_file, "exec sleep 30") + " ;;\n"
              "  *) exec /usr/bin/perl \"$@\" ;;\n"
              "esac\n");
  constexpr auto limit = 300ms;
  settings.adapter_request_time_limit = limit;
  auto backend = create(commands_platform(), settings);
  ASSERT_TRUE(backend);

  // Two commands at once: the lock lets one run at a time, and each lets go at the limit.
  const auto started = std::chrono::steady_clock::now();
  // The second command runs on another thread at the same moment. The command lock serialises the
  // two, so each waits out its own 300 ms limit in turn.
  auto other = std::async(std::launch::async,
                          [&] { return testing::outcome(backend->send_command(spotify, MediaCommand::Pause{})); });
  const std::string first = testing::outcome(backend->send_command(spotify, MediaCommand::Play{}));
  const std::string second = other.get();
  const auto took = std::chrono::steady_clock::now() - started;

  const std::string killed = platform_error("media adapter exited with signal: 9 (SIGKILL)").to_string();
  EXPECT_EQ(first, killed);
  EXPECT_EQ(second, killed);
  // Both commands ran out of time one after the other: at least 2 × 300 ms.
  EXPECT_GE(took, 2 * limit);
  EXPECT_LT(took, 2 * limit + 5s);  // far below the requests' 30 s
  // The background processes recorded in pid_file must be gone too, not only the request process.
  expect_ended(pid_file);
  const auto warnings = log_->find(log::Level::Warn, "media adapter request ran out of time and was ended");
  ASSERT_EQ(warnings.size(), 2U);
  for (const auto& warning : warnings) EXPECT_EQ(warning.field_text("request"), "send");
}

TEST_F(AdapterRoute, ACommandWithSourceReportsTheListedPlayer) {
  now_playing_->set_now_playing(spotify_item);
  auto backend = this->backend();
  ASSERT_TRUE(backend);
  // Whether or not transition is set, the listed Spotify player is reported as the source, and the
  // command is sent once.
  for (bool transition : {false, true}) {
    SCOPED_TRACE(transition);
    EXPECT_EQ(backend->send_command_with_source(spotify, MediaCommand::Next{}, transition),
              (MediaSource{"spotify", "native"}));
    EXPECT_EQ(new_requests(), Lines{"send 4"});
  }

  // The adapter reports a session that the listing does not hold yet: the command still goes out.
  json other = spotify_with({{"bundleIdentifier", "com.example.Player"}});
  // The get answer now names a session missing from the listing; the command is still sent, and
  // the source comes back as unknown.
  now_playing_->script_request("get", platform::sim::ScriptedAnswer{other.dump(), "", 0});
  EXPECT_EQ(backend->send_command_with_source("com.example.Player", MediaCommand::Pause{}, false),
            (MediaSource{"unknown", "unknown"}));
  EXPECT_EQ(new_requests(), Lines{"send 1"});

  // A failed command gives its error, not the source.
  now_playing_->script_request("get", std::nullopt);
  // Clearing the get script restores the normal answer, so only send fails and its stderr text
  // becomes the error.
  now_playing_->script_request("send", platform::sim::ScriptedAnswer{"", "busy\n", 1});
  EXPECT_EQ(backend->send_command_with_source(spotify, MediaCommand::Play{}, true),
            make_unexpected(platform_error("busy")));
}

}  // namespace
}  // namespace corvalin::media::macos
