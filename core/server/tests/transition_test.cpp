/*
 * Tests run_playback_transition against an in-memory backend whose sessions and command outcomes
 * each case can script. Players keeps its session list, its listing count and a log of every
 * transition command behind one mutex. A case can change the sessions before a given listing, or
 * decide what a command returns. Each row of the case table pairs starting sessions, a mode,
 * approved ids and an optional script with the expected error code and the exact commands sent. A
 * row may also give one WARN with its fields, or a snapshot phase the trace must contain. Two
 * further tests check the order and fields of the trace events and the two session search helpers.
 */
#include "core/server/transition.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/ids.hpp"
#include "support/log.hpp"

namespace corvalin::server {
namespace {

using namespace std::chrono_literals;
using media::MediaCommand;
using media::MediaError;
using media::MediaSession;
using media::PlaybackStatus;
using Sessions = std::vector<MediaSession>;

// Confirmations give up after 120ms and look every 5ms, about 24 looks, so the cases that time out
// on purpose finish quickly.
const TransitionTimings quick{.silence_confirmation = 120ms, .start_confirmation = 120ms, .poll_interval = 5ms};

// The app name copies the id, and play, pause and stop are all enabled; cases that need a missing
// control clear one flag on the returned copy.
MediaSession player(std::string id, PlaybackStatus status, bool available = true) {
  MediaSession s;
  s.id = std::move(id);
  s.app_name = s.id;
  s.available = available;
  s.status = status;
  s.capabilities.play = s.capabilities.pause = s.capabilities.stop = true;
  return s;
}

// Players that obey their commands at once, unless a test says otherwise through the hooks.
class Players final : public media::MediaBackend {
 public:
  // The sessions are taken by value, so each run starts from its case's own list and the table is
  // never changed.
  explicit Players(Sessions sessions) : sessions_(std::move(sessions)) {}

  // Runs before every listing with the listing's number (from 1); may change the sessions.
  std::function<void(int look, Sessions&)> before_list;
  // Decides a command's outcome; by default the command is applied to the session at once.
  std::function<Result<void, MediaError>(std::string_view id, const MediaCommand&, Sessions&)> on_command;

  // Returns a copy under the lock, so the comparison uses the log as it stood once the transition
  // returned.
  std::vector<std::pair<std::string, MediaCommand::Kind>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // looks_ is incremented before the hook sees it, so the first listing is number 1. The hook
  // edits the stored list, not the returned copy, so its change also shows in every later listing.
  Sessions list_sessions() override {
    std::lock_guard lock(mutex_);
    if (before_list) before_list(++looks_, sessions_);
    return sessions_;
  }
  // The command is logged before the hook decides its outcome, so refused or ignored commands
  // still appear in sent(). With no hook, apply changes the status and success is returned.
  Result<void, MediaError> send_transition_command(std::string_view id, const MediaCommand& command) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::string(id), command.kind());
    if (on_command) return on_command(id, command, sessions_);
    apply(id, command, sessions_);
    return {};
  }
  // Succeeds only for an available session with that id. A listed but unavailable target therefore
  // fails here with Unavailable, which one case expects to end as player_unavailable.
  Result<MediaSession, MediaError> prepare_session(std::string_view id, std::optional<std::string_view>) override {
    std::lock_guard lock(mutex_);
    for (const auto& s : sessions_)
      if (s.id == id && s.available) return s;
    return make_unexpected(MediaError(MediaError::Unavailable{}));
  }

  // Sets the status of every session with that id. Kinds other than play, pause and stop leave it
  // as it was.
  static void apply(std::string_view id, const MediaCommand& command, Sessions& sessions) {
    for (auto& s : sessions) {
      if (s.id != id) continue;
      if (command.kind() == MediaCommand::Kind::Play) s.status = PlaybackStatus::Playing;
      if (command.kind() == MediaCommand::Kind::Pause) s.status = PlaybackStatus::Paused;
      if (command.kind() == MediaCommand::Kind::Stop) s.status = PlaybackStatus::Stopped;
    }
  }

  // Not used by the transition.
  std::optional<std::string> current_session_id() override { return std::nullopt; }
  Result<void, MediaError> send_command(std::string_view, const MediaCommand&) override {
    return make_unexpected(MediaError(MediaError::Unsupported{}));
  }
  std::optional<media::Artwork> artwork_for(std::string_view) override { return std::nullopt; }
  std::optional<support::Receiver<media::MediaEvent>> take_events() override { return std::nullopt; }
  std::vector<media::RunningApp> running_apps() override { return {}; }
  Result<media::MediaSource, MediaError> send_command_with_source(std::string_view, const MediaCommand&,
                                                                  bool) override {
    return make_unexpected(MediaError(MediaError::Unsupported{}));
  }
  bool is_session_reachable(std::string_view) override { return true; }

 private:
  // Every override and sent() lock it, so the hooks run under the same lock as the state they
  // edit.
  mutable std::mutex mutex_;
  Sessions sessions_;
  // Counts listings since construction and is never reset; before_list scripts depend on its
  // numbering.
  int looks_ = 0;
  std::vector<std::pair<std::string, MediaCommand::Kind>> sent_;
};

using Sent = std::vector<std::pair<std::string, MediaCommand::Kind>>;
// Short names for the kinds, used in each case's expected command log.
constexpr auto Play = MediaCommand::Kind::Play;
constexpr auto Pause = MediaCommand::Kind::Pause;
constexpr auto Stop = MediaCommand::Kind::Stop;

// A case that expects no error (expected empty) must also produce no "playback rejected" WARN. An
// empty warning skips the WARN check, and an empty snapshot_phase skips the trace check.
struct Case {
  std::string name;
  Sessions sessions;
  TransitionMode mode = TransitionMode::Pause;
  std::vector<std::string> approved;
  std::function<void(Players&)> script;
  std::string snapshot_phase;  // a phase whose session snapshot the run must have traced
  std::optional<std::string> expected;
  Sent sent;
  std::string warning;  // a WARN the run must have written, if any
  log::Fields warning_fields;  // the fields that WARN has, in order (elapsed_ms: any value)
};

// Works on a copy, so the session passed in keeps its pause control.
MediaSession without_pause(MediaSession s) {
  s.capabilities.pause = false;
  return s;
}

// Every command is accepted and none changes anything.
void accept_but_ignore(Players& players) {
  // Commands succeed but never change a status, so any wait for a new status runs until its
  // confirmation time ends.
  players.on_command = [](std::string_view, const MediaCommand&, Sessions&) { return Result<void, MediaError>{}; };
}

// The error is captured by value in both lambdas, so the hook still holds it after refuse_with has
// returned.
std::function<void(Players&)> refuse_with(MediaError error) {
  return [error](Players& players) {
    players.on_command = [error](std::string_view, const MediaCommand&, Sessions&) -> Result<void, MediaError> {
      return make_unexpected(error);
    };
  };
}

// The target id is always "t", since the test passes "t" to every run. Where both players are
// listed, "o" comes first.
std::vector<Case> cases() {
  return {
      {.name = "nothing else playing: only the target is started, and its start is confirmed",
       .sessions = {player("t", PlaybackStatus::Paused), player("o", PlaybackStatus::Paused)},
       .expected = std::nullopt,
       .sent = {{"t", Play}}},
      {.name = "an approved player is paused, then the target started",
       .sessions = {player("o", PlaybackStatus::Playing), player("t", PlaybackStatus::Stopped)},
       .approved = {"o"},
       .expected = std::nullopt,
       .sent = {{"o", Pause}, {"t", Play}}},
      {.name = "an approved player is stopped, then the target started",
       .sessions = {player("o", PlaybackStatus::Playing), player("t", PlaybackStatus::Stopped)},
       .mode = TransitionMode::Stop,
       .approved = {"o"},
       .expected = std::nullopt,
       .sent = {{"o", Stop}, {"t", Play}}},
      {.name = "a playing player the phone did not approve",
       .sessions = {player("o", PlaybackStatus::Playing), player("t", PlaybackStatus::Stopped)},
       .expected = "playback_conflict",
       .warning = "playback rejected",
       .warning_fields = {{"component", "playback"}, {"phase", "initial"}, {"reason", "unapproved_playing"}}},
      {.name = "an approved player that cannot pause",
       .sessions = {without_pause(player("o", PlaybackStatus::Playing)), player("t", PlaybackStatus::Stopped)},
       .approved = {"o"},
       .expected = "pause_failed",
       .warning = "playback rejected",
       .warning_fields = {{"component", "playback"}, {"phase", "initial"}, {"reason", "transition_unsupported"}}},
      {.name = "the target is not listed",
       .sessions = {player("o", PlaybackStatus::Paused)},
       .expected = "player_unavailable",
       .warning = "playback rejected",
       .warning_fields = {{"component", "playback"}, {"phase", "initial"}, {"reason", "target_missing"}}},
      {.name = "the target is listed but unavailable: judged by preparing it",
       .sessions = {player("t", PlaybackStatus::Paused, /*available=*/false)},
       .expected = "player_unavailable",
       .warning = "selected player could not be prepared",
       .warning_fields = {{"component", "playback"}, {"phase", "prepare_target"}, {"kind", "unavailable"},
                          {"elapsed_ms", 0}}},
      {.name = "the target has no play control",
       .sessions = {[] {
         auto t = player("t", PlaybackStatus::Paused);
         t.capabilities.play = false;
         return t;
       }()},
       .expected = "play_failed",
       .warning = "playback rejected",
       .warning_fields = {{"component", "playback"}, {"phase", "prepare_target"}, {"reason", "play_unsupported"}}},
      {.name = "a paused player vanishes during the confirmation",
       .sessions = {player("o", PlaybackStatus::Playing), player("t", PlaybackStatus::Stopped)},
       .approved = {"o"},
       .script =
           [](Players& players) {
             // Removing "o" when it is paused means later listings no longer show it. The
             // transition then traces pause_session_lost and fails with pause_failed before any
             // Play is sent.
             players.on_command = [](std::string_view id, const MediaCommand& command, Sessions& sessions) {
               if (command.kind() == Pause) std::erase_if(sessions, [&](const MediaSession& s) { return s.id == id; });
               return Result<void, MediaError>{};
             };
           },
       .snapshot_phase = "pause_session_lost",
       .expected = "pause_failed",
       .sent = {{"o", Pause}}},
      {.name = "a player that never stops",
       .sessions = {player("o", PlaybackStatus::Playing), player("t", PlaybackStatus::Stopped)},
       .mode = TransitionMode::Stop,
       .approved = {"o"},
       .script = accept_but_ignore,
       .snapshot_phase = "stop_timeout",
       .expected = "stop_failed",
       .sent = {{"o", Stop}},
       .warning = "playback rejected",
       .warning_fields = {{"component", "playback"}, {"phase", "wait_for_stop"}, {"reason", "timeout"},
                          {"elapsed_ms", 0}}},
      {.name = "a player that starts again between the confirmation and the play step",
       .sessions = {player("o", PlaybackStatus::Playing), player("t", PlaybackStatus::Stopped)},
       .approved = {"o"},
       .script =
           [](Players& players) {
             // Listings: initial, before_pause, the confirming look, before_play.
             players.before_list = [](int look, Sessions& sessions) {
               // sessions[0] is "o". Setting it back to Playing only at the fourth listing means
               // it has already counted as paused, and only the before_play check sees it, so no
               // Play is sent.
               if (look == 4) sessions[0].status = PlaybackStatus::Playing;
             };
           },
       .snapshot_phase = "before_play_conflict",
       .expected = "playback_conflict",
       .sent = {{"o", Pause}},
       .warning = "playback rejected",
       .warning_fields = {{"component", "playback"}, {"phase", "before_play"}, {"reason", "other_still_playing"}}},
      {.name = "stop mode succeeds once the play command is accepted, though the target never starts",
       .sessions = {player("t", PlaybackStatus::Stopped)},
       .mode = TransitionMode::Stop,
       .script = accept_but_ignore,
       .expected = std::nullopt,
       .sent = {{"t", Play}}},
      {.name = "pause mode: the target never shows as playing",
       .sessions = {player("t", PlaybackStatus::Stopped)},
       .script = accept_but_ignore,
       .snapshot_phase = "play_timeout",
       .expected = "play_failed",
       .sent = {{"t", Play}}},
      {.name = "the pause command fails",
       .sessions = {player("o", PlaybackStatus::Playing), player("t", PlaybackStatus::Stopped)},
       .approved = {"o"},
       .script = refuse_with(MediaError(MediaError::Platform{"refused"})),
       .expected = "pause_failed",
       .sent = {{"o", Pause}},
       .warning = "transition command failed",
       .warning_fields = {{"component", "playback"}, {"phase", "pause_other"}, {"sid", support::short_id("o")},
                          {"kind", "platform"}, {"elapsed_ms", 0}}},
      {.name = "the play command fails",
       .sessions = {player("t", PlaybackStatus::Stopped)},
       .script = refuse_with(MediaError(MediaError::Unavailable{})),
       .expected = "play_failed",
       .sent = {{"t", Play}},
       .warning = "play command failed",
       .warning_fields = {{"component", "playback"}, {"phase", "play_target"}, {"kind", "unavailable"},
                          {"elapsed_ms", 0}}},
  };
}

// Builds "event@phase" for each "playback trace" record in capture order. Both fields are
// dereferenced unchecked, so every such record is expected to have them.
std::vector<std::string> events_of(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.find("playback trace"))
    out.push_back(*record.field_text("event") + "@" + *record.field_text("phase"));
  return out;
}

// Each case runs in a fresh capture and a fresh Players, so WARN counts and the command log belong
// to that case alone.
TEST(PlaybackTransitionTest, OutcomesAndCommandsSent) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    Players players(c.sessions);
    // The script runs before the transition, so its hooks are already in place at the first
    // listing.
    if (c.script) c.script(players);
    const auto result = run_playback_transition(players, log::Span("selected_playback"), "t", c.mode, c.approved, quick);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(players.sent(), c.sent);
    if (!c.warning.empty()) {
      const auto warnings = capture->find(log::Level::Warn, c.warning);
      // Exactly one matching WARN is required, so the same rejection logged twice would fail here.
      ASSERT_EQ(warnings.size(), 1U);
      ASSERT_EQ(warnings[0].fields.size(), c.warning_fields.size());
      // Fields are compared by position, so their order matters too. The elapsed_ms value is
      // skipped because it depends on timing; its name is still checked.
      for (std::size_t i = 0; i < c.warning_fields.size(); ++i) {
        EXPECT_EQ(warnings[0].fields[i].name, c.warning_fields[i].name);
        if (c.warning_fields[i].name != "elapsed_ms") {
          EXPECT_EQ(log::to_text(warnings[0].fields[i].value), log::to_text(c.warning_fields[i].value));
        }
      }
    }
    // A successful run must not log a rejection, even if it logged other warnings.
    if (!c.expected) {
      EXPECT_TRUE(capture->find(log::Level::Warn, "playback rejected").empty());
    }
    // Only requires that the snapshot event occurs somewhere in the trace, not where.
    if (!c.snapshot_phase.empty()) {
      const auto events = events_of(capture.sink());
      EXPECT_NE(std::find(events.begin(), events.end(), "snapshot@" + c.snapshot_phase), events.end());
    }
  }
}


// A successful pause-mode run with one approved playing player, the target and an idle player,
// checked event by event.
TEST(PlaybackTransitionTest, TracesEveryPhaseInsideTheCallersSpan) {
  log::ScopedCapture capture;
  Players players({player("o", PlaybackStatus::Playing), player("t", PlaybackStatus::Stopped),
                   player("idle", PlaybackStatus::Paused)});
  // The span's request_tag must appear on every trace record, which shows the traces are written
  // inside the caller's span.
  const log::Span span("selected_playback", {{"request_tag", "r1"}});
  ASSERT_EQ(run_playback_transition(players, span, "t", TransitionMode::Pause, {"o"}, quick), std::nullopt);

  // "idle" is neither the target, approved nor playing: no "session" trace names it.
  const std::vector<std::string> expected = {
      "snapshot@initial",         "session@initial",         "session@initial",
      "begin@prepare_target",     "ready@prepare_target",    "snapshot@before_pause",
      "session@before_pause",     "session@before_pause",    "begin@pause_other",
      "api_accepted@pause_other", "snapshot@pause_confirmed", "session@pause_confirmed",
      "session@pause_confirmed",  "confirmed@wait_for_pause", "begin@play_target",
      "api_returned@play_target", "snapshot@after_play",     "session@after_play",
      "session@after_play",       "snapshot@play_confirmed", "session@play_confirmed",
      "session@play_confirmed"};
  EXPECT_EQ(events_of(capture.sink()), expected);

  const auto records = capture->find("playback trace");
  for (const auto& record : records) {
    EXPECT_EQ(record.fields.front().name, "component");
    EXPECT_EQ(record.field_text("component"), "playback");
    EXPECT_EQ(record.field_text("request_tag"), "r1");  // from the span
  }
  // The record right after the initial snapshot, which the test expects to describe "o".
  const auto& first_session = records[1];
  std::vector<std::string> names;
  for (const auto& field : first_session.fields) names.push_back(field.name);
  // The full field list, in order, of a session trace.
  EXPECT_EQ(names, (std::vector<std::string>{"component", "event", "phase", "sid", "target", "available", "status",
                                             "play_enabled", "pause_enabled", "stop_enabled", "approved"}));
  EXPECT_EQ(first_session.field_text("sid"), support::short_id("o"));
  EXPECT_EQ(first_session.field_text("status"), "Playing");
  EXPECT_EQ(first_session.field_text("approved"), "true");
}

// The list is indexed as 0 t playing, 1 a playing but unavailable, 2 t paused but unavailable, 3 b
// playing, 4 t paused.
TEST(PlaybackTransitionTest, SearchHelpersSkipUnavailableAndTheTarget) {
  const Sessions sessions = {player("t", PlaybackStatus::Playing), player("a", PlaybackStatus::Playing, false),
                             player("t", PlaybackStatus::Paused, false), player("b", PlaybackStatus::Playing),
                             player("t", PlaybackStatus::Paused)};
  // Skips 0 (the target), 1 (unavailable) and 2 (the target), so it returns index 3.
  EXPECT_EQ(find_other_playing(sessions.begin(), sessions.end(), "t") - sessions.begin(), 3);
  // Starting at 1, index 2 is "t" but unavailable, so the first usable "t" is at index 4.
  EXPECT_EQ(find_session(sessions.begin() + 1, sessions.end(), "t") - sessions.begin(), 4);
  // With no match, the end iterator passed in is returned.
  EXPECT_EQ(find_session(sessions.begin(), sessions.end(), "zz"), sessions.end());
}

}  // namespace
}  // namespace corvalin::server
