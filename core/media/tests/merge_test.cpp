/*
 * Tests merge_sessions directly on a CatalogState, with no backend or worker. Each call takes the
 * latest sessions, running applications and current id, updates the held records in place, and
 * returns whether anything worth announcing changed. The cases cover how a session is tied to a
 * running instance, how a vanished session is kept while that instance runs, record order, the
 * tolerance for restamped position samples, and the trace records a merge writes.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/media/catalog.hpp"
#include "core/media/tests/fixtures.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace corvalin::media {
namespace {

using test::app;
using test::session;

// Lists the ids in record order, which merges preserve.
std::vector<std::string> ids_of(const CatalogState& state) {
  std::vector<std::string> ids;
  for (const CatalogRecord& record : state.records) ids.push_back(record.session.id);
  return ids;
}

TEST(MergeSessionsTest, TiesEachSessionToARunningInstance) {
  struct Case {
    const char* name;
    MediaSession session;
    std::vector<RunningApp> apps;
    std::optional<std::string> identity;
    std::optional<std::string> window_title;
  };
  // Applications match by bundle id with ASCII case ignored. Among several matches, the first
  // window whose lower-cased title contains the lower-cased, untrimmed track title wins; otherwise
  // the first match does. Without a bundle match, the app name (case-insensitive) is used only
  // when exactly one instance has it. When nothing ties, the identity stays empty and the reported
  // window title is dropped.
  const std::vector<Case> cases = {
      {"bundle id, ASCII case ignored", session("com.Spotify.Client", "Spotify"),
       {app("com.spotify.client", "Spotify", "10:1", "Spotify Premium")}, "10:1", "Spotify Premium"},
      {"non-ASCII bytes must be identical", session("com.example.É", "Player"),
       {app("com.example.é", "Other", "10:1", "w")}, std::nullopt, std::nullopt},
      {"window title containing the track title wins",
       session("com.google.Chrome", "Chrome", "Never Gonna"),
       {app("com.google.Chrome", "Chrome", "1:1", "Inbox"), app("com.google.Chrome", "Chrome", "2:1", "x"),
        app("com.google.Chrome", "Chrome", "3:1", "never gonna give you up - YouTube")},
       "3:1", "never gonna give you up - YouTube"},
      {"track title compared after full lower-casing", session("app.x", "X", "ÄRGER"),
       {app("app.x", "X", "1:1", "Inbox"), app("app.x", "X", "2:1", "Das ärger-Lied")}, "2:1", "Das ärger-Lied"},
      {"untrimmed title is looked for", session("app.x", "X", " Song"),
       {app("app.x", "X", "1:1", "Song - X"), app("app.x", "X", "2:1", "The Song")}, "2:1", "The Song"},
      {"no window contains the title: first candidate", session("app.x", "X", "Song"),
       {app("app.x", "X", "1:1", std::nullopt), app("app.x", "X", "2:1", "Other")}, "1:1", std::nullopt},
      {"blank title: first candidate", session("app.x", "X", " \t\u3000"),
       {app("app.x", "X", "1:1", "A"), app("app.x", "X", "2:1", " \t\u3000")}, "1:1", "A"},
      {"absent title: first candidate", session("app.x", "X"),
       {app("other", "X", "0:1", "Z"), app("app.x", "X", "1:1", "A"), app("app.x", "X", "2:1", "B")}, "1:1", "A"},
      {"bundle id beats name", session("app.x", "Named"),
       {app("app.y", "Named", "9:1", "by name"), app("app.x", "Other", "1:1", "by id")}, "1:1", "by id"},
      {"name fallback, exactly one", session("web.player", "Music Box"),
       {app("com.box", "music box", "5:1", "Box"), app("com.other", "Other", "6:1", "O")}, "5:1", "Box"},
      {"name fallback, two instances: untied", session("web.player", "Music Box"),
       {app("com.box", "Music Box", "5:1", "A"), app("com.box", "Music Box", "6:1", "B")}, std::nullopt,
       std::nullopt},
      {"nothing matches: untied, reported title dropped", session("web.player", "Player", "t", "Reported"),
       {app("com.other", "Other", "6:1", "O")}, std::nullopt, std::nullopt},
      {"no running applications", session("app.x", "X", "t", "Reported"), {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogState state;
    // An empty state and no current id isolate the tie decision for a single session.
    merge_sessions(state, {c.session}, c.apps, std::nullopt);
    ASSERT_EQ(state.records.size(), 1u);
    EXPECT_EQ(state.records[0].window_identity, c.identity);
    EXPECT_EQ(state.records[0].session.window_title, c.window_title);
    // Apart from window_title, which the merge takes from the tied instance, the session is stored
    // unchanged.
    MediaSession expected = c.session;
    expected.window_title = c.window_title;
    EXPECT_EQ(state.records[0].session, expected);
  }
}

TEST(MergeSessionsTest, KeepsAVanishedPlayerWhileItsInstanceRuns) {
  struct Case {
    const char* name;
    std::vector<RunningApp> apps;
    bool kept;
    std::optional<std::string> window_title;
  };
  const std::vector<Case> cases = {
      {"instance still runs", {app("com.x", "X", "1:100", "Now Showing")}, true, "Now Showing"},
      {"instance runs without a named window", {app("com.x", "X", "1:100", std::nullopt)}, true, std::nullopt},
      {"instance relaunched (new key)", {app("com.x", "X", "2:200", "W")}, false, std::nullopt},
      {"no running applications at all", {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogState state;
    MediaSession x = session("com.x", "X", "Song");
    x.available = true;
    x.status = PlaybackStatus::Playing;
    // The first merge ties com.x to key "1:100" while it is still listed.
    merge_sessions(state, {x, session("com.y", "Y")}, {app("com.x", "X", "1:100", "Song - X")}, std::nullopt);
    ASSERT_EQ(state.records[0].window_identity, "1:100");

    // com.x is missing from this listing. It survives only if an application with key "1:100"
    // still runs, whatever its bundle. It then keeps its place, is marked unavailable and takes
    // that instance's current window title.
    const bool changed = merge_sessions(state, {session("com.y", "Y")}, c.apps, std::nullopt);
    EXPECT_TRUE(changed);
    if (!c.kept) {
      EXPECT_EQ(ids_of(state), std::vector<std::string>{"com.y"});
      continue;
    }
    ASSERT_EQ(ids_of(state), (std::vector<std::string>{"com.x", "com.y"}));
    MediaSession expected = x;
    expected.available = false;
    expected.window_title = c.window_title;
    EXPECT_EQ(state.records[0].session, expected);
    EXPECT_EQ(state.records[0].window_identity, "1:100");
  }
}

TEST(MergeSessionsTest, UntiedVanishedSessionIsRemoved) {
  CatalogState state;
  // "web.a" matches no running application by bundle or name, so it stays untied.
  merge_sessions(state, {session("web.a", "A")}, {app("com.x", "X", "1:1", "w")}, std::nullopt);
  ASSERT_FALSE(state.records[0].window_identity);
  // An untied record has no instance to wait for, so it is removed as soon as it leaves the
  // listing.
  merge_sessions(state, {}, {app("com.x", "X", "1:1", "w")}, std::nullopt);
  EXPECT_TRUE(state.records.empty());
}

TEST(MergeSessionsTest, RecordsKeepTheirPlaceAndNewOnesAreAppended) {
  CatalogState state;
  merge_sessions(state, {session("b", "B"), session("a", "A")}, {}, std::nullopt);
  // b and a keep their places; c and d are appended in the order they were listed.
  merge_sessions(state, {session("c", "C"), session("a", "A"), session("d", "D"), session("b", "B")}, {},
                 std::nullopt);
  EXPECT_EQ(ids_of(state), (std::vector<std::string>{"b", "a", "c", "d"}));
  // Records missing from the listing are dropped without disturbing the order of the rest.
  merge_sessions(state, {session("d", "D"), session("b", "B")}, {}, std::nullopt);
  EXPECT_EQ(ids_of(state), (std::vector<std::string>{"b", "d"}));
}

TEST(MergeSessionsTest, ReplacedRecordTakesTheNewIdentity) {
  CatalogState state;
  merge_sessions(state, {session("app.x", "X")}, {app("app.x", "X", "1:1", "A")}, std::nullopt);
  ASSERT_EQ(state.records[0].window_identity, "1:1");
  // Each merge ties again from scratch; with no match, the earlier identity and window title are
  // cleared, not kept.
  merge_sessions(state, {session("app.x", "X")}, {app("other", "Other", "2:2", "B")}, std::nullopt);
  EXPECT_EQ(state.records[0].window_identity, std::nullopt);
  EXPECT_EQ(state.records[0].session.window_title, std::nullopt);
}

TEST(MergeSessionsTest, ReportsWhetherAnythingChanged) {
  const std::vector<RunningApp> apps = {app("a", "A", "1:1", "Window A")};
  struct Case {
    const char* name;
    std::vector<MediaSession> sessions;
    std::vector<RunningApp> apps;
    std::optional<std::string> current;
    bool changed;
  };
  MediaSession a = session("a", "A", "Song");
  a.available = true;
  a.position_updated_at = 1000;
  MediaSession a_later = a;
  a_later.position_updated_at = 2000;
  MediaSession a_seek = a;
  a_seek.capabilities.seek = true;
  MediaSession a_reported_title = a;
  // The merge overwrites window_title from the tied instance, so a title reported by the backend
  // cannot count as a change.
  a_reported_title.window_title = "ignored: the catalog sets the window title";
  const std::vector<Case> cases = {
      {"identical", {a}, apps, "a", false},
      {"inner window title is replaced anyway", {a_reported_title}, apps, "a", false},
      {"only position_updated_at: the same sample restamped", {a_later}, apps, "a", false},
      {"a capability", {a_seek}, apps, "a", true},
      {"window title of the instance", {a}, {app("a", "A", "1:1", "Window A2")}, "a", true},
      {"current session gone", {a}, apps, std::nullopt, true},
      {"current session other", {a}, apps, "b", true},
      {"session added", {a, session("b", "B")}, apps, "a", true},
      {"session gone, instance runs", {}, apps, "a", true},
      {"session gone, instance ended", {}, {}, "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogState state;
    // Every case starts from the same baseline, with "a" current and tied to "Window A".
    merge_sessions(state, {a}, apps, "a");
    EXPECT_EQ(merge_sessions(state, c.sessions, c.apps, c.current), c.changed);
  }
  CatalogState empty;
  // Merging nothing into an empty state reports no change.
  EXPECT_FALSE(merge_sessions(empty, {}, {}, std::nullopt));
}

TEST(MergeSessionsTest, ASampleThatOnlyGotANewTimeIsNoChange) {
  constexpr std::uint64_t held_at = 1'000'000;
  constexpr std::uint64_t position = 60'000;
  const std::uint64_t tolerance = static_cast<std::uint64_t>(restamp_tolerance.count());
  struct Case {
    const char* name;
    PlaybackStatus status;  // of the held session; the listed one keeps it unless `paused`
    std::optional<std::uint64_t> listed_position;
    std::uint64_t listed_at;
    bool changed;
    bool paused = false;
  };
  const auto Playing = PlaybackStatus::Playing;
  const auto Paused = PlaybackStatus::Paused;
  // Worked example: held at 1'000'000 playing at 60'000, a listing at 1'001'000 extrapolates to
  // 61'000. Deviating by up to the tolerance is no change; one ms more counts as a seek. A playing
  // position stuck at 60'000 after tolerance+1 ms is off by that much, so it changes. Time going
  // backwards always counts as a change. A paused position may be restamped freely, and a status
  // change always counts.
  const std::vector<Case> cases = {
      {"paused, same position, new time", Paused, position, held_at + 1000, false},
      {"paused, same position, same time", Paused, position, held_at, false},
      {"paused, moved (a seek)", Paused, position + 1000, held_at + 1000, true},
      {"paused, position gone", Paused, std::nullopt, held_at + 1000, true},
      {"playing, where the held sample extrapolates to", Playing, position + 1000, held_at + 1000, false},
      {"playing, ahead by the tolerance", Playing, position + 1000 + tolerance, held_at + 1000, false},
      {"playing, behind by the tolerance", Playing, position + 1000 - tolerance, held_at + 1000, false},
      {"playing, ahead by more (a seek)", Playing, position + 1000 + tolerance + 1, held_at + 1000, true},
      {"playing, back to the start (a seek)", Playing, 0, held_at + 1000, true},
      {"playing, stuck for longer than the tolerance", Playing, position, held_at + tolerance + 1, true},
      {"playing, sampled before the held sample", Playing, position, held_at - 1000, true},
      {"playing, then paused at the same place", Playing, position + 1000, held_at + 1000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaSession held = session("a", "A", "Song");
    held.status = c.status;
    held.position_ms = position;
    held.position_updated_at = held_at;
    MediaSession listed = held;
    listed.position_ms = c.listed_position;
    listed.position_updated_at = c.listed_at;
    if (c.paused) listed.status = Paused;

    CatalogState state;
    merge_sessions(state, {held}, {}, std::nullopt);
    // Every case begins from a state holding only the held sample.
    EXPECT_EQ(merge_sessions(state, {listed}, {}, std::nullopt), c.changed);
    // Without a change the held sample, the one last sent, stays; with one the new sample is taken.
    EXPECT_EQ(state.records.at(0).session, c.changed ? listed : held);
  }

  // A player without any position is restamped at no cost either.
  MediaSession unplaced = session("b", "B");
  unplaced.status = Playing;
  unplaced.position_updated_at = held_at;
  CatalogState state;
  merge_sessions(state, {unplaced}, {}, std::nullopt);
  // position_ms stays empty, so there is nothing to extrapolate and the later time alone is no
  // change.
  unplaced.position_updated_at += 5000;
  EXPECT_FALSE(merge_sessions(state, {unplaced}, {}, std::nullopt));
}

TEST(MergeSessionsTest, DriftIsMeasuredFromTheSampleLastTaken) {
  MediaSession held = session("a", "A", "Song");
  held.status = PlaybackStatus::Playing;
  held.position_ms = 60'000;
  held.position_updated_at = 1'000'000;
  CatalogState state;
  merge_sessions(state, {held}, {}, std::nullopt);

  // A player running a little fast: each listing on its own is within the tolerance of the one
  // before, but together they stray from the held sample, and then one change is reported.
  const std::uint64_t step_drift = static_cast<std::uint64_t>(restamp_tolerance.count()) * 2 / 3;
  std::vector<bool> changes;
  MediaSession listed = held;
  for (int tick = 1; tick <= 3; ++tick) {
    listed.position_updated_at += 1000;
    *listed.position_ms += 1000 + step_drift;
    changes.push_back(merge_sessions(state, {listed}, {}, std::nullopt));
  }
  EXPECT_EQ(changes, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(state.records.at(0).session.position_updated_at, held.position_updated_at + 2000);
}

TEST(MergeSessionsTest, TracesChangedAndRemovedSessions) {
  MediaSession a = session("a", "A");
  a.capabilities.play = true;
  MediaSession b = session("b", "B");
  CatalogState state;
  {
    log::ScopedCapture capture;
    // The first merge traces both new sessions in listed order. Here "a" has the default
    // availability and status, and only "a" ties to the running application "a".
    merge_sessions(state, {a, b}, {app("a", "A", "1:1", "w")}, std::nullopt);
    const auto records = capture->find("catalog playback trace");
    ASSERT_EQ(records.size(), 2u);
    const log::Record& first = records[0];
    EXPECT_EQ(first.level, log::Level::Info);
    EXPECT_EQ(first.target, "corvalin_core::media::players");
    const std::vector<std::string> names = {"component", "event", "sid", "available", "status",
                                            "play_enabled", "stop_enabled", "has_window_identity"};
    ASSERT_EQ(first.fields.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(first.fields[i].name, names[i]);
    EXPECT_EQ(first.field_text("component"), "player_catalog");
    EXPECT_EQ(first.field_text("event"), "session_changed");
    EXPECT_EQ(first.field_text("sid"), support::short_id("a"));
    EXPECT_EQ(first.field_text("available"), "false");
    EXPECT_EQ(first.field_text("status"), "Stopped");
    EXPECT_EQ(first.field_text("play_enabled"), "true");
    EXPECT_EQ(first.field_text("stop_enabled"), "false");
    EXPECT_EQ(first.field_text("has_window_identity"), "true");
    EXPECT_EQ(records[1].field_text("sid"), support::short_id("b"));
    EXPECT_EQ(records[1].field_text("has_window_identity"), "false");
  }

  struct Case {
    const char* name;
    std::function<void(MediaSession&)> change;
    bool traced;
  };
  // Only changes to availability, status, or the play or stop capability write a trace. Position,
  // title and the seek capability are left out, although a seek capability still counts as a
  // change in the merge's result.
  const std::vector<Case> cases = {
      {"position only", [](MediaSession& s) { s.position_updated_at = 99; }, false},
      {"title only", [](MediaSession& s) { s.title = "New"; }, false},
      {"seek capability only", [](MediaSession& s) { s.capabilities.seek = true; }, false},
      {"available", [](MediaSession& s) { s.available = true; }, true},
      {"status", [](MediaSession& s) { s.status = PlaybackStatus::Paused; }, true},
      {"play capability", [](MediaSession& s) { s.capabilities.play = false; }, true},
      {"stop capability", [](MediaSession& s) { s.capabilities.stop = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaSession changed = a;
    c.change(changed);
    // Each case merges into a copy, so every case starts from the same traced state.
    CatalogState copy = state;
    log::ScopedCapture capture;
    merge_sessions(copy, {changed, b}, {app("a", "A", "1:1", "w")}, std::nullopt);
    const auto records = capture->find("catalog playback trace");
    ASSERT_EQ(records.size(), c.traced ? 1u : 0u);
    if (c.traced) {
      EXPECT_EQ(records[0].field_text("sid"), support::short_id("a"));
    }
  }

  log::ScopedCapture capture;
  // "a" is not listed and no instance runs, so it is removed with a three-field session_removed
  // trace; the unchanged "b" writes nothing.
  merge_sessions(state, {b}, {}, std::nullopt);
  const auto records = capture->find("catalog playback trace");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field_text("event"), "session_removed");
  EXPECT_EQ(records[0].field_text("sid"), support::short_id("a"));
  ASSERT_EQ(records[0].fields.size(), 3u);
}

}  // namespace
}  // namespace corvalin::media
