// The adapter's stream as the thread `corvalin-media` runs it, over the media adapter for Linux.

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "core/media/catalog.hpp"
#include "core/media/macos/mac_backend.hpp"
#include "core/media/macos/tests/adapter_sandbox.hpp"
#include "support/process.hpp"

namespace corvalin::media::macos {
namespace {

using nlohmann::json;
using testing::AdapterSandbox;
using testing::eventually;
using testing::logged;
using testing::next_event;
using testing::next_events;
using testing::spotify_item;

// Builds a line in the adapter's stream format. With diff true, the payload's members update the
// stored payload (a null removes one); with diff false, the payload replaces it whole.
std::string report(bool diff, const json& payload) {
  return json{{"type", "data"}, {"diff", diff}, {"payload", payload}}.dump();
}

const MediaEvent sessions_changed = MediaEvent::SessionsChanged{};
// CurrentSessionChanged carries the id of the session that became current.
MediaEvent current(std::string id) { return MediaEvent::CurrentSessionChanged{std::move(id)}; }

class StreamTest : public AdapterSandbox {
 protected:
  // A backend whose stream opens with nothing and then prints only the test's lines.
  void start_quiet() {
    // Set before create, so the stream's first run prints no opening report and only the lines the
    // test writes reach the backend.
    now_playing_->set_initial_report(false);
    backend_ = create();
    ASSERT_TRUE(backend_);
    // The receiver is kept in events_ so every check reads the backend's events in order from one
    // place.
    auto events = backend_->take_events();
    ASSERT_TRUE(events);
    events_.emplace(std::move(*events));
  }

  // A line whose event shows that every line before it was handled.
  void mark(const std::string& title) {
    // A title-only diff on top of an existing session yields current-session, artwork and sessions
    // events, so its events arriving first prove the earlier lines produced none.
    now_playing_->stream_line(report(true, {{"title", title}}));
  }
  // The marker's events come first: the lines before it caused none.
  void expect_marker() {
    // Reads exactly three events; an extra event from an earlier line would shift these and fail
    // the checks.
    auto events = next_events(*events_, 3);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0], current("com.spotify.client"));
    EXPECT_TRUE(std::holds_alternative<MediaEvent::ArtworkChanged>(events[1].value));
    EXPECT_EQ(events[2], sessions_changed);
  }

  // Gives the session only when there is exactly one, so a test fails cleanly instead of indexing
  // an empty or longer list.
  std::optional<MediaSession> only_session() {
    auto sessions = backend_->list_sessions();
    if (sessions.size() != 1) return std::nullopt;
    return sessions[0];
  }

  std::unique_ptr<MacMediaBackend> backend_;
  std::optional<support::Receiver<MediaEvent>> events_;
};

TEST_F(StreamTest, ReportsReachMediaEventsThroughTheCatalog) {
  now_playing_->set_now_playing(spotify_item);
  // The session comes from the backend's first `get`; a stream opening with the same item could
  // reach the catalog after it was made, with events of its own.
  now_playing_->set_initial_report(false);
  auto backend = create();
  ASSERT_TRUE(backend);
  // No refresh but the ones the backend's events ask for.
  auto catalog = std::make_shared<PlayerCatalog>(std::shared_ptr<MediaBackend>(std::move(backend)), std::chrono::hours(1));
  auto events = catalog->take_events();
  ASSERT_TRUE(events);
  ASSERT_EQ(catalog->list_sessions().size(), 1U);

  json next = spotify_item;
  next["title"] = "Night Ferry";
  // The artwork is sent as base64 and artworkMimeType is empty, yet the expected event carries
  // image/png, so the type is expected to be found without the reported one.
  next["artworkData"] = support::base64_encode(support::Bytes{0x89, 'P', 'N', 'G', '.', '.', '.', '.'});
  next["artworkMimeType"] = "";
  (void)stream_runs(1);
  now_playing_->set_now_playing(next);

  // The events come in order: current session, then artwork, then sessions changed.
  EXPECT_EQ(next_event(*events), std::optional<MediaEvent>(current("com.spotify.client")));
  EXPECT_EQ(next_event(*events), std::optional<MediaEvent>(MediaEvent::ArtworkChanged{
                                     "com.spotify.client", support::Bytes{0x89, 'P', 'N', 'G', '.', '.', '.', '.'},
                                     "image/png"}));
  EXPECT_EQ(next_event(*events), std::optional<MediaEvent>(sessions_changed));
  ASSERT_EQ(catalog->list_sessions().size(), 1U);
  EXPECT_EQ(catalog->list_sessions()[0].title, "Night Ferry");
  EXPECT_EQ(catalog->artwork_for("com.spotify.client")->mime_type, "image/png");

  // Nothing plays any more: the session goes.
  now_playing_->set_now_playing(nullptr);
  // When nothing plays, only sessions changed is expected, and the session list empties.
  EXPECT_EQ(next_event(*events), std::optional<MediaEvent>(sessions_changed));
  EXPECT_TRUE(catalog->list_sessions().empty());
}

TEST_F(StreamTest, DiffsChangeTheStoredPayloadMemberByMember) {
  ASSERT_NO_FATAL_FAILURE(start_quiet());
  now_playing_->stream_line(report(false, spotify_item));
  EXPECT_EQ(next_events(*events_, 3).size(), 3U);  // current, artwork, sessions
  EXPECT_EQ(only_session()->title, "Harbour Lights");

  // The null removes the title while the stored artist stays. Even this title-only diff is
  // followed by the stored artwork being sent again.
  now_playing_->stream_line(report(true, {{"title", nullptr}}));
  EXPECT_EQ(next_event(*events_), std::optional<MediaEvent>(current("com.spotify.client")));
  EXPECT_EQ(next_event(*events_), std::optional<MediaEvent>(MediaEvent::ArtworkChanged{
                                      "com.spotify.client", support::Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 2},
                                      "image/gif"}));
  EXPECT_EQ(next_event(*events_), std::optional<MediaEvent>(sessions_changed));
  ASSERT_TRUE(only_session());
  EXPECT_EQ(only_session()->title, std::nullopt);
  EXPECT_EQ(only_session()->artist, "The Lanterns");

  // The trailing carriage return is expected to be stripped; 50,000,000 microseconds become a
  // position of 50,000 ms.
  now_playing_->stream_line(report(true, {{"elapsedTimeMicros", 50'000'000}}) + "\r");
  EXPECT_EQ(next_event(*events_), std::optional<MediaEvent>(sessions_changed));
  EXPECT_EQ(only_session()->position_ms, 50'000U);

  // A full report with an empty payload clears everything: the sessions, the current id and the
  // artwork.
  now_playing_->stream_line(report(false, json::object()));
  EXPECT_EQ(next_event(*events_), std::optional<MediaEvent>(sessions_changed));
  EXPECT_TRUE(backend_->list_sessions().empty());
  EXPECT_EQ(backend_->current_session_id(), std::nullopt);
  EXPECT_EQ(backend_->artwork_for("com.spotify.client"), std::nullopt);
}

TEST_F(StreamTest, AnEmptyFirstReportIsIgnoredAndALaterOneEmptiesTheSession) {
  // The backend's first get supplies the session, so the stream starts with one already present.
  now_playing_->script_request("get", platform::sim::ScriptedAnswer{spotify_item.dump(), "", 0});
  ASSERT_NO_FATAL_FAILURE(start_quiet());
  ASSERT_TRUE(only_session());

  // An empty first report is ignored, and repeating the same snapshot is no change; the marker
  // shows neither line produced an event.
  now_playing_->stream_line(report(false, json::object()));
  now_playing_->stream_line(report(false, spotify_item));  // the snapshot again: no change
  mark("Marker");
  ASSERT_NO_FATAL_FAILURE(expect_marker());

  // A later empty report, by contrast, removes the session.
  now_playing_->stream_line(report(false, json::object()));
  EXPECT_EQ(next_event(*events_), std::optional<MediaEvent>(sessions_changed));
  EXPECT_TRUE(backend_->list_sessions().empty());
}

TEST_F(StreamTest, LinesThatAreNoDataReportsAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(start_quiet());
  now_playing_->stream_line(report(false, spotify_item));
  EXPECT_EQ(next_events(*events_, 3).size(), 3U);

  // A status record, non-JSON text, a non-object, a payload that is not an object, an empty line
  // and a bare carriage return are each expected to produce no event.
  for (const std::string& line :
       {std::string(R"({"type":"status","payload":{}})"), std::string("not json"), std::string("[1,2]"),
        std::string(R"({"type":"data","payload":"x"})"), std::string(), std::string("\r")}) {
    now_playing_->stream_line(line);
  }
  mark("Marker");
  ASSERT_NO_FATAL_FAILURE(expect_marker());
  // The marker's diff lands on the earlier snapshot, which shows the stored payload survived the
  // ignored lines.
  EXPECT_EQ(only_session()->title, "Marker");
}

TEST_F(StreamTest, RecordsReachTheStreamThroughItsWakeUpsAlone) {
  // Longer than the test's patience: a record whose wake-up went missing would come too late.
  now_playing_->set_stream_idle_check(std::chrono::hours(1));
  // The backend's snapshot shows nothing; the item comes through the stream.
  now_playing_->script_request("get", platform::sim::ScriptedAnswer{"null\n", "", 0});
  // Appended while no stream runs: the first run ends on its record, the next reports the item.
  now_playing_->stream_exit(0);
  now_playing_->set_now_playing(spotify_item);
  ASSERT_NO_FATAL_FAILURE(start_quiet());
  EXPECT_EQ(next_events(*events_, 3).size(), 3U);  // current, artwork, sessions
  EXPECT_EQ(now_playing_->stream_runs().size(), 2U);

  // Appended while the run waits.
  mark("Marker");
  ASSERT_NO_FATAL_FAILURE(expect_marker());

  // Reported by the adapter's own command request.
  const AdapterPaths adapter = paths();
  // Runs the adapter script's own send command with the argument 1; the test expects this to pause
  // playback and reach the stream as a sessions change.
  auto paused = support::run(support::Command{"/usr/bin/perl",
                                              {adapter.script_path.string(), adapter.framework_path.string(), "send", "1"},
                                              now_playing_->adapter_environment()});
  // On failure, shows the child's error output, or the reason it could not start.
  ASSERT_TRUE(paused && paused->status.success()) << (paused ? paused->stderr_bytes : paused.error());
  EXPECT_EQ(next_event(*events_), std::optional<MediaEvent>(sessions_changed));
  EXPECT_EQ(only_session()->status, PlaybackStatus::Paused);
}

TEST_F(StreamTest, TheErrorOutputIsLoggedLineByLine) {
  ASSERT_NO_FATAL_FAILURE(start_quiet());
  // Each error line is logged at debug level with a "media adapter: " prefix, and the trailing
  // carriage return is removed.
  now_playing_->stream_error_line("MediaRemote: no client\r");
  now_playing_->stream_error_line("second line");
  ASSERT_TRUE(eventually([&] { return logged(log_.sink(), log::Level::Debug).size() >= 2; }));
  EXPECT_EQ(logged(log_.sink(), log::Level::Debug),
            (std::vector<std::string>{"media adapter: MediaRemote: no client", "media adapter: second line"}));
}

TEST_F(StreamTest, AStreamThatKeepsEndingIsRestartedWithAGrowingBackOff) {
  // Eight queued exits end eight runs in a row, each counted as ending early, so the waits follow
  // the restart_delay sequence 1, 2, 4, 8, 16, then 30 s three times.
  for (int run = 0; run < 8; ++run) now_playing_->stream_exit(0);
  auto backend = create();
  ASSERT_TRUE(backend);
  (void)stream_runs(9);
  ASSERT_TRUE(eventually([&] { return logged(log_.sink(), log::Level::Warn).size() >= 8; }));
  EXPECT_EQ(logged(log_.sink(), log::Level::Warn),
            (std::vector<std::string>{"macOS media adapter exited; restarting in 1s",
                                      "macOS media adapter exited; restarting in 2s",
                                      "macOS media adapter exited; restarting in 4s",
                                      "macOS media adapter exited; restarting in 8s",
                                      "macOS media adapter exited; restarting in 16s",
                                      "macOS media adapter exited; restarting in 30s",
                                      "macOS media adapter exited; restarting in 30s",
                                      "macOS media adapter exited; restarting in 30s"}));
  // Restart warnings are expected to come from the thread named corvalin-media.
  for (const log::Record& record : log_->find(log::Level::Warn, "macOS media adapter exited; restarting in 1s")) {
    EXPECT_EQ(record.thread_name, "corvalin-media");
  }
}

TEST_F(StreamTest, ASteadyRunRestartsAfterOneSecond) {
  for (int run = 0; run < 3; ++run) now_playing_->stream_exit(0);
  MacMediaSettings settings = this->settings();
  // A zero steady threshold makes every run count as steady, so each of the three restarts waits 1
  // s.
  settings.restart.steady_run = std::chrono::milliseconds(0);
  auto backend = create(platform(), settings);
  ASSERT_TRUE(backend);
  (void)stream_runs(4);
  EXPECT_EQ(logged(log_.sink(), log::Level::Warn),
            std::vector<std::string>(3, "macOS media adapter exited; restarting in 1s"));
}

TEST_F(StreamTest, AStreamKilledBySignalIsRestartedAndItsSessionClearedMeanwhile) {
  now_playing_->set_now_playing(spotify_item);
  MacMediaSettings settings = this->settings();
  // The second restart setting is set to ten minutes, so the wait after the kill outlasts the test
  // while the cleared state is checked.
  settings.restart.second = std::chrono::minutes(10);  // the restart waits past the test
  auto backend = create(platform(), settings);
  ASSERT_TRUE(backend);
  auto events = backend->take_events();
  const int pid = stream_runs(1).front();
  // Killing the child with a signal is expected to count as an exit to restart: one warning, no
  // error, and the session cleared while the restart waits.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  EXPECT_EQ(next_event(*events), std::optional<MediaEvent>(sessions_changed));
  EXPECT_TRUE(backend->list_sessions().empty());
  EXPECT_TRUE(eventually([&] { return !logged(log_.sink(), log::Level::Warn).empty(); }));
  EXPECT_EQ(logged(log_.sink(), log::Level::Warn),
            std::vector<std::string>{"macOS media adapter exited; restarting in 1s"});
  EXPECT_TRUE(logged(log_.sink(), log::Level::Error).empty());
}

TEST_F(StreamTest, AStreamKillingItselfIsRestarted) {
  // The stream process kills itself with SIGKILL; it is expected to be restarted with no error
  // logged.
  now_playing_->stream_kill("KILL");
  auto backend = create();
  ASSERT_TRUE(backend);
  (void)stream_runs(2);
  EXPECT_TRUE(logged(log_.sink(), log::Level::Error).empty());
}

TEST_F(StreamTest, AStreamExitingWithACodeStopsTheAdapterForGood) {
  now_playing_->set_now_playing(spotify_item);
  auto backend = create();
  ASSERT_TRUE(backend);
  auto events = backend->take_events();
  (void)stream_runs(1);
  // A nonzero exit code stops the supervisor for good: one error from the corvalin-media thread,
  // the sessions cleared, and no warning or further run.
  now_playing_->stream_exit(3);

  EXPECT_EQ(next_event(*events), std::optional<MediaEvent>(sessions_changed));
  const auto errors = log_->find(log::Level::Error,
                                 "macOS media adapter stopped permanently: media adapter exited with exit status: 3");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].target, "corvalin_core::media::macos");
  EXPECT_EQ(errors[0].thread_name, "corvalin-media");
  EXPECT_TRUE(backend->list_sessions().empty());
  // The thread has ended: the state stays empty whatever the Mac plays now, and no stream runs.
  now_playing_->set_now_playing(spotify_item);
  EXPECT_TRUE(backend->list_sessions().empty());
  EXPECT_EQ(now_playing_->stream_runs().size(), 1U);
  EXPECT_TRUE(logged(log_.sink(), log::Level::Warn).empty());
}

TEST_F(StreamTest, OutputThatIsNotUtf8EndsTheRunAndTheStillRunningProcess) {
  now_playing_->set_now_playing(spotify_item);
  auto backend = create();
  ASSERT_TRUE(backend);
  const int first = stream_runs(1).front();
  // The title's bytes are not valid UTF-8, so this line ends the run even though the process keeps
  // going.
  now_playing_->stream_line("{\"type\":\"data\",\"payload\":{\"title\":\"\xC3\x28\"}}");

  // The adapter would go on running, its output unread; the supervisor ends it and starts anew.
  const int second = stream_runs(2).back();
  EXPECT_NE(first, second);
  EXPECT_TRUE(eventually([&] { return testing::process_is_gone(first); }));
  EXPECT_EQ(logged(log_.sink(), log::Level::Warn),
            std::vector<std::string>{"macOS media adapter exited; restarting in 1s"});
  // The new run reports the session again.
  EXPECT_TRUE(eventually([&] { return backend->list_sessions().size() == 1; }));
}

TEST(AdapterSupervisor, AStreamThatCannotStartStopsTheAdapterForGood) {
  log::ScopedCapture log;
  auto [sender, receiver] = support::unbounded<MediaEvent>();
  auto state = std::make_shared<SharedAdapterState>();
  // State is seeded so that its reset to an empty AdapterState can be seen afterwards.
  state->state.sessions.push_back(MediaSession{.id = "com.spotify.client"});
  state->state.current_session_id = "com.spotify.client";
  // A perl path that cannot start makes the supervisor give up at once: one error logged, the
  // shared state emptied, and a single sessions change sent.
  AdapterSupervision supervision{AdapterLaunch{AdapterPaths{"/nowhere/a.pl", "/nowhere/A.framework"}, "/nonexistent/perl", {}},
                                 RestartTiming{},
                                 MappingSeams{},
                                 state,
                                 sender,
                                 std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<AdapterChildSlot>()};
  run_adapter_supervisor(std::move(supervision));  // returns: nothing to wait for

  EXPECT_EQ(logged(log.sink(), log::Level::Error),
            std::vector<std::string>{"macOS media adapter stopped permanently: failed to start /nonexistent/perl: No "
                                     "such file or directory (os error 2)"});
  EXPECT_EQ(state->state, AdapterState{});
  auto event = receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, sessions_changed);
}

TEST(AdapterSupervisor, EndsAtOnceWhenStopped) {
  log::ScopedCapture log;
  auto [sender, receiver] = support::unbounded<MediaEvent>();
  // The stop flag passed below is already true, so the supervisor returns before trying to start
  // anything, and nothing is logged even though the path would fail.
  AdapterSupervision supervision{AdapterLaunch{AdapterPaths{"/nowhere/a.pl", "/nowhere/A.framework"}, "/nonexistent/perl", {}},
                                 RestartTiming{},
                                 MappingSeams{},
                                 std::make_shared<SharedAdapterState>(),
                                 sender,
                                 std::make_shared<std::atomic<bool>>(true),
                                 std::make_shared<AdapterChildSlot>()};
  run_adapter_supervisor(std::move(supervision));
  EXPECT_TRUE(log->records().empty());
}

}  // namespace
}  // namespace corvalin::media::macos
