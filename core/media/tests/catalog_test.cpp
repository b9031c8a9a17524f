/*
 * Tests PlayerCatalog over a shared FakeBackend. The catalog keeps its own merged copy of the
 * inner sessions and runs a worker that forwards inner events and re-reads the backend on each
 * tick. Fixture tests script the fake in SetUp, then build the catalog and take its event receiver
 * through start. They wait on recorded calls instead of sleeping. settle pushes a uniquely named
 * marker through the inner queue and reads the catalog's queue until the marker returns, so
 * whatever came before it is exactly what the worker sent. Ticks are counted by running_apps
 * reads.
 */
#include "core/media/catalog.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/media/testing/fake_backend.hpp"
#include "core/media/tests/fixtures.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace corvalin::media {
namespace {

using namespace std::chrono_literals;
using test::app;
using test::session;
using testing::FakeBackend;

// Only the first tick, which is due at once, falls within a test.
constexpr std::chrono::milliseconds long_tick = std::chrono::hours(1);
// Lets wait_ticks(3) finish within milliseconds, so the change-detection tests can watch several
// real ticks.
constexpr std::chrono::milliseconds short_tick = 5ms;
// Upper bound for every wait; a test only reaches it when the awaited call or event never comes.
constexpr std::chrono::seconds patience = 10s;

// Matches on the alternative alone and ignores any payload it carries.
bool is_sessions_changed(const MediaEvent& event) {
  return std::holds_alternative<MediaEvent::SessionsChanged>(event.value);
}

// Reduces recorded calls to operation names so that call order can be compared with a plain list.
std::vector<std::string> names_of(const std::vector<FakeBackend::Call>& calls) {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.operation);
  return names;
}

// Results agree when both succeed or both fail with equal errors; a.error() is read only once a is
// known to be a failure, and the first equality makes b a failure too.
bool same_outcome(const Result<void, MediaError>& a, const Result<void, MediaError>& b) {
  return a.has_value() == b.has_value() && (a.has_value() || a.error() == b.error());
}

class PlayerCatalogTest : public ::testing::Test {
 protected:
  // One session is available, playing, and tied to a running instance with key "100:1" and a
  // window title. "web.b" keeps the builder defaults and has no running application, so tests see
  // one tied record and one untied record.
  void SetUp() override {
    MediaSession a = session("com.example.a", "Alpha", "Song A");
    a.available = true;
    a.status = PlaybackStatus::Playing;
    a.capabilities.play = true;
    inner->set_sessions({a, session("web.b", "Beta")});
    inner->set_current_session_id("com.example.a");
    inner->set_running_apps({app("com.example.a", "Alpha", "100:1", "Song A - Alpha")});
  }

  // take_events hands its receiver out only once, so start is the single place that takes it. An
  // ASSERT failure here returns only from start, not from the calling test.
  void start(std::chrono::milliseconds tick = long_tick) {
    catalog = std::make_unique<PlayerCatalog>(inner, tick);
    auto receiver = catalog->take_events();
    ASSERT_TRUE(receiver.has_value());
    events.emplace(std::move(*receiver));
    // The construction and the first tick each read the running applications.
    ASSERT_TRUE(inner->wait_for_calls("running_apps", 2, patience));
  }

  // Waits until the worker has finished every pass begun so far: a forwarded marker event comes out
  // after everything those passes sent. Returns what came before the marker.
  std::vector<MediaEvent> settle() {
    // A fresh number for each call stops a marker left over from an earlier settle that timed out
    // from ending this one early.
    const std::string marker = "marker-" + std::to_string(++markers_);
    // CurrentSessionChanged is forwarded unchanged, so the marker leaves the worker only after
    // everything it sent before reading the marker.
    EXPECT_TRUE(inner->emit(MediaEvent::CurrentSessionChanged{marker}));
    std::vector<MediaEvent> before;
    // One deadline covers the whole loop rather than each receive.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      auto received = events->recv_blocking_until(deadline);
      // A timeout or a closed queue ends the wait; the events seen so far are still returned for
      // the caller's checks.
      if (!received) {
        ADD_FAILURE() << "no marker: " << support::to_string(received.error());
        return before;
      }
      if (*received == MediaEvent(MediaEvent::CurrentSessionChanged{marker})) return before;
      before.push_back(std::move(*received));
    }
  }

  // Waits for `count` more ticks from now (each tick reads the running applications once).
  void wait_ticks(std::size_t count) {
    // Counting starts from the current total, so ticks that ran before the call do not count
    // toward `count`.
    const std::size_t seen = inner->call_count("running_apps");
    ASSERT_TRUE(inner->wait_for_calls("running_apps", seen + count, patience));
  }

  // The catalog shares ownership of the fake; ReleasingTheCatalogStopsTheWorkerAtOnce relies on
  // use_count returning to 1.
  std::shared_ptr<FakeBackend> inner = std::make_shared<FakeBackend>();
  std::unique_ptr<PlayerCatalog> catalog;
  // Empty until start moves the catalog's receiver into it.
  std::optional<support::Receiver<MediaEvent>> events;

 private:
  int markers_ = 0;
};

// Builds the catalog without start, so only the constructor's calls are recorded; the set_* calls
// in SetUp are not recorded.
TEST_F(PlayerCatalogTest, ConstructionTakesAFirstSnapshot) {
  // The capture must exist before construction, or the traces from the first merge are lost.
  log::ScopedCapture capture;
  PlayerCatalog first(inner, long_tick);
  const auto calls = inner->calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(names_of({calls.begin(), calls.begin() + 4}),
            (std::vector<std::string>{"running_apps", "list_sessions", "current_session_id", "take_events"}));

  const auto sessions = first.list_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, "com.example.a");
  // The session itself carries no window title, so this value comes from the running application
  // the session is tied to.
  EXPECT_EQ(sessions[0].window_title, "Song A - Alpha");
  EXPECT_EQ(sessions[1].id, "web.b");
  EXPECT_EQ(first.current_session_id(), "com.example.a");

  // The first merge traces one session_changed for each new session, in listed order, with the id
  // shortened by short_id.
  std::vector<std::optional<std::string>> traced;
  for (const log::Record& record : capture->find("catalog playback trace")) {
    if (record.field_text("event") == "session_changed") traced.push_back(record.field_text("sid"));
  }
  ASSERT_GE(traced.size(), 2u);
  EXPECT_EQ(traced[0], support::short_id("com.example.a"));
  EXPECT_EQ(traced[1], support::short_id("web.b"));
}

TEST_F(PlayerCatalogTest, TakeEventsHandsTheReceiverOutOnce) {
  start();
  // start has already taken the receiver, so every later call gets nothing.
  EXPECT_FALSE(catalog->take_events().has_value());
  EXPECT_FALSE(catalog->take_events().has_value());
}

TEST_F(PlayerCatalogTest, RunningAppsIsAlwaysEmpty) {
  start();
  // The catalog reports no running applications even though the inner fake lists one.
  EXPECT_TRUE(catalog->running_apps().empty());
}

TEST_F(PlayerCatalogTest, ATickThatChangesNothingSendsNothing) {
  start(short_tick);
  // Three ticks over an unchanged backend must produce no event before the marker.
  wait_ticks(3);
  EXPECT_TRUE(settle().empty());
}

TEST_F(PlayerCatalogTest, ATickSendsOneSessionsChangedOnlyForARealChange) {
  struct Case {
    const char* name;
    std::function<void(MediaSession&)> change;  // applied to the inner backend's first session
    bool sent;
  };
  // The cases build on each other, because each change is applied to what the fake currently
  // lists. The first restamp happens while the builder has left position_ms empty. Case three
  // dereferences position_ms, which case two set to 30'000. Case three moves both position and
  // time by 1000 ms, which is exactly where the held sample extrapolates, so nothing is sent.
  const std::vector<Case> cases = {
      {"the playing session's sample restamped", [](MediaSession& s) { s.position_updated_at += 1000; }, false},
      {"a position appears", [](MediaSession& s) { s.position_ms = 30'000; }, true},
      {"playing on as extrapolated",
       [](MediaSession& s) {
         *s.position_ms += 1000;
         s.position_updated_at += 1000;
       },
       false},
      {"a seek", [](MediaSession& s) { s.position_ms = 90'000; }, true},
      {"a pause", [](MediaSession& s) { s.status = PlaybackStatus::Paused; }, true},
      {"the paused sample restamped", [](MediaSession& s) { s.position_updated_at += 5000; }, false},
  };
  start(short_tick);
  // Makes sure the first tick after start sent nothing, so later counts reflect only each case's
  // change.
  EXPECT_TRUE(settle().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sessions = inner->list_sessions();
    c.change(sessions[0]);
    inner->set_sessions(sessions);
    // Waiting three ticks gives at least one tick that read the sessions after the change was
    // made.
    wait_ticks(3);
    const auto sent = settle();
    // A real change yields exactly one SessionsChanged, however many ticks saw it.
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_TRUE(is_sessions_changed(sent[0]));
    }
  }
}

TEST_F(PlayerCatalogTest, ATickReadsTheRunningApplicationsAgain) {
  start(short_tick);
  EXPECT_TRUE(settle().empty());

  // Only the window title of the running instance changes; a tick must notice this and refresh the
  // catalog's copy.
  inner->set_running_apps({app("com.example.a", "Alpha", "100:1", "Song A - Alpha (2)")});
  wait_ticks(2);
  const auto sent = settle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_sessions_changed(sent[0]));
  EXPECT_EQ(catalog->list_sessions()[0].window_title, "Song A - Alpha (2)");
}

// Two inner SessionsChanged events produce two outgoing ones even though nothing changed. In
// contrast, ticks send only on a real change.
TEST_F(PlayerCatalogTest, AnInnerSessionsChangedAlwaysSendsExactlyOne) {
  start();
  EXPECT_TRUE(settle().empty());

  inner->emit(MediaEvent::SessionsChanged{});
  inner->emit(MediaEvent::SessionsChanged{});
  const auto sent = settle();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(is_sessions_changed(sent[0]));
  EXPECT_TRUE(is_sessions_changed(sent[1]));
}

TEST_F(PlayerCatalogTest, AnInnerSessionsChangedRefreshesTheCopy) {
  start();
  EXPECT_TRUE(settle().empty());

  inner->set_sessions({session("web.b", "Beta"), session("new.c", "Gamma")});
  inner->set_current_session_id("new.c");
  inner->set_running_apps({app("new.c", "Gamma", "300:3", "Gamma Window")});
  // Counted just before the event so that only the refresh's own reads are measured.
  const std::size_t apps_reads = inner->call_count("running_apps");
  inner->emit(MediaEvent::SessionsChanged{});
  const auto sent = settle();
  ASSERT_EQ(sent.size(), 1u);

  // A session not seen before makes the refresh read the running applications again.
  EXPECT_EQ(inner->call_count("running_apps"), apps_reads + 1);
  const auto sessions = catalog->list_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, "web.b");
  EXPECT_EQ(sessions[1].id, "new.c");
  EXPECT_EQ(sessions[1].window_title, "Gamma Window");
  EXPECT_EQ(catalog->current_session_id(), "new.c");
}

// No new session appears and the long tick never fires, so the refresh must not read running
// applications at all.
TEST_F(PlayerCatalogTest, KnownSessionsReuseTheCachedApplications) {
  start();
  EXPECT_TRUE(settle().empty());

  const std::size_t apps_reads = inner->call_count("running_apps");
  inner->emit(MediaEvent::SessionsChanged{});
  settle();
  EXPECT_EQ(inner->call_count("running_apps"), apps_reads);
}

TEST_F(PlayerCatalogTest, OtherInnerEventsAreForwardedUnchanged) {
  start();
  EXPECT_TRUE(settle().empty());

  const std::vector<MediaEvent> forwarded = {
      MediaEvent::CurrentSessionChanged{"web.b"},
      MediaEvent::ArtworkChanged{"com.example.a", Bytes{0x89, 0x50, 0x4e, 0x47}, "image/png"},
      MediaEvent::ArtworkChanged{"web.b", std::nullopt, "image/jpeg"},
  };
  // Forwarding must not trigger a re-read of the inner sessions.
  const std::size_t list_reads = inner->call_count("list_sessions");
  for (const MediaEvent& event : forwarded) inner->emit(event);
  EXPECT_EQ(settle(), forwarded);
  // Forwarding leaves the catalog's copy alone; the current id follows at the next merge.
  EXPECT_EQ(inner->call_count("list_sessions"), list_reads);
  EXPECT_EQ(catalog->current_session_id(), "com.example.a");
}

// A session dropped by the inner list stays held while the instance it was tied to still runs. Its
// status is kept, and it is only marked unavailable.
TEST_F(PlayerCatalogTest, AVanishedPlayerStaysUnavailableWhileItsInstanceRuns) {
  start(short_tick);
  EXPECT_TRUE(settle().empty());

  // The player leaves the inner list; its instance still runs.
  const MediaSession a = inner->list_sessions()[0];
  // Runs with short ticks, but each step still uses an explicit SessionsChanged plus settle, so it
  // does not depend on tick timing.
  inner->set_sessions({session("web.b", "Beta")});
  inner->emit(MediaEvent::SessionsChanged{});
  settle();
  auto sessions = catalog->list_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, "com.example.a");
  EXPECT_FALSE(sessions[0].available);
  EXPECT_EQ(sessions[0].status, PlaybackStatus::Playing);

  // Listed again: the inner record comes back in its old place.
  inner->set_sessions({session("web.b", "Beta"), a});
  inner->emit(MediaEvent::SessionsChanged{});
  settle();
  sessions = catalog->list_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, "com.example.a");
  EXPECT_TRUE(sessions[0].available);

  // Gone again, and then the instance ends: the next tick drops it.
  inner->set_sessions({session("web.b", "Beta")});
  inner->emit(MediaEvent::SessionsChanged{});
  settle();
  ASSERT_EQ(catalog->list_sessions().size(), 2u);
  // The same bundle now runs under a new instance key, so the instance the record was tied to has
  // ended.
  inner->set_running_apps({app("com.example.a", "Alpha", "101:9", "relaunched")});
  wait_ticks(2);
  settle();
  sessions = catalog->list_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, "web.b");
}

TEST_F(PlayerCatalogTest, AfterTheInnerQueueClosesTicksGoOn) {
  start(short_tick);
  EXPECT_TRUE(settle().empty());

  // From here settle cannot be used, since its marker has to travel through the inner queue, which
  // is now closed.
  inner->close_events();
  // Lets ticks run after the closure to show the worker keeps going once the inner queue has
  // ended.
  wait_ticks(2);
  auto sessions = inner->list_sessions();
  // Pausing "web.b" is a real change, so the next tick must send SessionsChanged even with no
  // inner events.
  sessions[1].status = PlaybackStatus::Paused;
  inner->set_sessions(sessions);
  auto received = events->recv_blocking_until(std::chrono::steady_clock::now() + patience);
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(is_sessions_changed(*received));
  EXPECT_EQ(catalog->list_sessions()[1].status, PlaybackStatus::Paused);
}

// The catalog passes each command and its result straight through. In the fake,
// send_command_with_source goes on to call send_command or send_transition_command itself. That is
// why each of those operations is recorded twice: once from the catalog's direct call and once
// from inside the with-source call.
TEST_F(PlayerCatalogTest, CommandsAreForwardedWithTheirResults) {
  start();
  const MediaCommand seek = MediaCommand::Seek{42'000};
  struct Case {
    const char* name;
    Result<void, MediaError> inner_result;
  };
  const std::vector<Case> cases = {
      {"success", {}},
      {"unsupported", make_unexpected(MediaError::Unsupported{})},
      {"platform", make_unexpected(MediaError::Platform{"osascript failed"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inner->set_command_result(c.inner_result);
    // Clearing the calls makes the per-operation counts below start from zero for each case.
    inner->clear_calls();

    EXPECT_TRUE(same_outcome(catalog->send_command("web.b", seek), c.inner_result));
    EXPECT_TRUE(same_outcome(catalog->send_transition_command("web.b", MediaCommand::Stop{}), c.inner_result));
    const auto plain = catalog->send_command_with_source("com.example.a", MediaCommand::Play{}, false);
    const auto transition = catalog->send_command_with_source("web.b", MediaCommand::Pause{}, true);
    if (c.inner_result) {
      // The catalog returns the source the fake computed for a listed session without changing it.
      EXPECT_EQ(plain, (MediaSource{"unknown", "native"}));
      EXPECT_TRUE(transition.has_value());
    } else {
      EXPECT_EQ(plain.error(), c.inner_result.error());
      EXPECT_EQ(transition.error(), c.inner_result.error());
    }

    const auto sent = inner->calls("send_command");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].session_id, "web.b");
    EXPECT_EQ(sent[0].command, seek);
    const auto with_source = inner->calls("send_command_with_source");
    ASSERT_EQ(with_source.size(), 2u);
    EXPECT_EQ(with_source[0].transition, false);
    EXPECT_EQ(with_source[1].transition, true);
    EXPECT_EQ(with_source[1].command, MediaCommand(MediaCommand::Pause{}));
    const auto transitions = inner->calls("send_transition_command");
    ASSERT_EQ(transitions.size(), 2u);
    EXPECT_EQ(transitions[0].command, MediaCommand(MediaCommand::Stop{}));
  }
}

TEST_F(PlayerCatalogTest, ReadsOfArtworkAndReachabilityAreForwarded) {
  start();
  const Artwork art{Bytes{1, 2, 3}, "image/gif"};
  inner->set_artwork("web.b", art);
  EXPECT_EQ(catalog->artwork_for("web.b"), art);
  // No artwork is scripted for this id, so the empty answer must pass through.
  EXPECT_EQ(catalog->artwork_for("com.example.a"), std::nullopt);
  EXPECT_EQ(inner->calls("artwork_for").size(), 2u);

  // Both values are checked so that a cached or constant answer would fail one of them.
  for (const bool reachable : {true, false}) {
    inner->set_reachable(reachable);
    EXPECT_EQ(catalog->is_session_reachable("web.b"), reachable);
  }
  EXPECT_EQ(inner->calls("is_session_reachable").back().session_id, "web.b");
}

// prepare_session checks the catalog's held record first. An unknown id, or an unavailable record
// whose instance key is absent from a fresh running-applications read, ends with Unavailable and
// never calls the inner backend. Otherwise the inner backend receives the record's own window
// identity, not the caller's. Liveness goes by key only: in "instance alive" an app with a
// different bundle but key "100:1" keeps the record usable. An unavailable untied record fails
// even when its bundle is running.
TEST_F(PlayerCatalogTest, PrepareSession) {
  struct Case {
    const char* name;
    std::string id;
    bool listed_available;                              // how the inner backend judges the session
    std::vector<RunningApp> apps_at_prepare;            // what a fresh read returns during prepare
    std::optional<Result<MediaSession, MediaError>> inner_result;
    std::optional<std::optional<std::string>> inner_identity;  // absent: inner not called
    std::optional<MediaError> error;
    std::vector<std::string> events;  // the prepare_* trace events, in order
  };
  MediaSession prepared = session("com.example.a", "Alpha", "Prepared");
  prepared.status = PlaybackStatus::Paused;
  const std::vector<Case> cases = {
      {"not held", "unknown.id", true, {}, std::nullopt, std::nullopt, MediaError::Unavailable{},
       {"prepare_begin", "prepare_record_missing"}},
      {"available and tied", "com.example.a", true,
       {app("com.example.a", "Alpha", "100:1", "w"), app("COM.example.A", "Alpha", "200:2", "w2")}, prepared,
       std::optional<std::string>("100:1"), std::nullopt, {"prepare_begin", "prepare_identity_checked"}},
      {"available and untied", "web.b", true, {}, std::nullopt, std::optional<std::string>(), std::nullopt,
       {"prepare_begin", "prepare_identity_checked"}},
      {"unavailable, instance alive", "com.example.a", false, {app("x", "X", "100:1", "w")}, std::nullopt,
       std::optional<std::string>("100:1"), std::nullopt, {"prepare_begin", "prepare_identity_checked"}},
      {"unavailable, instance ended", "com.example.a", false, {app("com.example.a", "Alpha", "101:5", "w")},
       std::nullopt, std::nullopt, MediaError::Unavailable{},
       {"prepare_begin", "prepare_identity_checked", "prepare_identity_gone"}},
      {"unavailable and untied", "web.b", false, {app("web.b", "Beta", "7:7", "w")}, std::nullopt, std::nullopt,
       MediaError::Unavailable{}, {"prepare_begin", "prepare_identity_checked", "prepare_identity_gone"}},
      {"inner fails", "com.example.a", true, {app("com.example.a", "Alpha", "100:1", "w")},
       make_unexpected(MediaError::Platform{"not running"}), std::optional<std::string>("100:1"),
       MediaError::Platform{"not running"},
       {"prepare_begin", "prepare_identity_checked", "prepare_backend_failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh fake and catalog; the catalog from the previous case is released at
    // the end of the loop body.
    inner = std::make_shared<FakeBackend>();
    SetUp();
    auto listed = inner->list_sessions();
    // Availability is set before start, so the catalog's held copy carries it.
    for (MediaSession& s : listed) s.available = c.listed_available;
    inner->set_sessions(listed);
    start();
    settle();
    // Set after start and settle, so only prepare's fresh read sees these applications, not the
    // snapshot that tied the identities.
    inner->set_running_apps(c.apps_at_prepare);
    // std::nullopt leaves the fake's default answer: the listed session with that id.
    inner->set_prepare_result(c.inner_result);
    inner->clear_calls();

    log::ScopedCapture capture;
    // The window identity the caller passes never reaches the inner backend, as the expected
    // identities above show.
    const auto result = catalog->prepare_session(c.id, "ignored:identity");

    const auto inner_calls = inner->calls("prepare_session");
    if (c.inner_identity) {
      ASSERT_EQ(inner_calls.size(), 1u);
      EXPECT_EQ(inner_calls[0].session_id, c.id);
      EXPECT_EQ(inner_calls[0].window_identity, *c.inner_identity);
    } else {
      EXPECT_TRUE(inner_calls.empty());
    }
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value());
      if (c.inner_result) {
        EXPECT_EQ(*result, **c.inner_result);
      } else {
        EXPECT_EQ(result->id, c.id);  // the fake's default answer: its listed session
      }
    }

    std::vector<log::Record> traces;
    for (const log::Record& record : capture->find("catalog playback trace")) {
      if (record.field_text("event")->starts_with("prepare_")) traces.push_back(record);
    }
    std::vector<std::string> names;
    for (const log::Record& record : traces) names.push_back(*record.field_text("event"));
    EXPECT_EQ(names, c.events);
    for (const log::Record& record : traces) {
      EXPECT_EQ(record.target, "corvalin_core::media::players");
      EXPECT_EQ(record.field_text("component"), "player_catalog");
      // Any prepare event other than begin and identity_checked marks a failure and is logged as a
      // warning.
      const bool warning = record.field_text("event") != "prepare_begin" &&
                           record.field_text("event") != "prepare_identity_checked";
      EXPECT_EQ(record.level, warning ? log::Level::Warn : log::Level::Info);
    }
    ASSERT_FALSE(traces.empty());
    // Only prepare_begin carries the shortened id, with three fields in all; the events after it
    // carry no sid field.
    EXPECT_EQ(traces[0].field_text("sid"), support::short_id(c.id));
    EXPECT_EQ(traces[0].fields.size(), 3u);
    for (std::size_t i = 1; i < traces.size(); ++i) EXPECT_EQ(traces[i].field("sid"), nullptr);
    // Ends the worker before inner is replaced on the next pass.
    catalog.reset();
  }
}

TEST_F(PlayerCatalogTest, PrepareSessionReportsWhatItChecked) {
  start();
  settle();
  // Two of these applications match the session's bundle id when ASCII case is ignored.
  // "com.example.a.helper" is a different id, not a prefix match, so source_matches is 2.
  inner->set_running_apps({app("com.example.a", "Alpha", "100:1", "w"), app("COM.EXAMPLE.A", "Alpha", "200:2", ""),
                           app("com.example.a.helper", "Alpha", "300:3", "")});
  log::ScopedCapture capture;
  ASSERT_TRUE(catalog->prepare_session("com.example.a", std::nullopt).has_value());
  const log::Record* checked = nullptr;
  const auto records = capture->find("catalog playback trace");
  for (const log::Record& record : records) {
    if (record.field_text("event") == "prepare_identity_checked") checked = &record;
  }
  ASSERT_NE(checked, nullptr);
  // The field order is part of what is checked.
  const std::vector<std::string> names = {"component",           "event",          "available",
                                          "has_window_identity", "identity_alive", "source_matches"};
  ASSERT_EQ(checked->fields.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(checked->fields[i].name, names[i]);
  EXPECT_EQ(checked->field_text("available"), "true");
  EXPECT_EQ(checked->field_text("has_window_identity"), "true");
  EXPECT_EQ(checked->field_text("identity_alive"), "true");
  EXPECT_EQ(checked->field_text("source_matches"), "2");
}

// A successful prepare merges afterwards: it re-lists the sessions and the current id right after
// the inner call and applies them quietly.
TEST_F(PlayerCatalogTest, PrepareSessionMergesAfterSuccessWithoutSending) {
  start();
  settle();
  inner->set_running_apps({app("com.example.a", "Alpha", "100:1", "Fresh Window")});
  inner->set_current_session_id("web.b");
  inner->clear_calls();

  ASSERT_TRUE(catalog->prepare_session("com.example.a", std::nullopt).has_value());
  // Exactly four calls in this order: a fresh application read, the inner prepare, then the two
  // reads of the merge.
  EXPECT_EQ(names_of(inner->calls()), (std::vector<std::string>{"running_apps", "prepare_session", "list_sessions",
                                                                 "current_session_id"}));
  EXPECT_EQ(catalog->current_session_id(), "web.b");
  EXPECT_EQ(catalog->list_sessions()[0].window_title, "Fresh Window");
  // The merge changed the current id and a window title, yet no event may be sent for it.
  EXPECT_TRUE(settle().empty());
}

TEST_F(PlayerCatalogTest, ReleasingTheCatalogStopsTheWorkerAtOnce) {
  struct Case {
    const char* name;
    bool close_inner_queue;
  };
  // Covers two cases: the worker blocked on the inner queue, and the worker with a closed queue
  // waiting only for a tick an hour away.
  for (const Case& c : {Case{"waiting on the inner queue", false}, Case{"waiting on the tick alone", true}}) {
    SCOPED_TRACE(c.name);
    inner = std::make_shared<FakeBackend>();
    SetUp();
    start(long_tick);  // the next tick is an hour away
    if (c.close_inner_queue) {
      inner->close_events();
      // Construction and the first tick account for two list_sessions reads. With the next tick an
      // hour away, a third read can only follow the closure, which shows the worker has reacted to
      // it.
      ASSERT_TRUE(inner->wait_for_calls("list_sessions", 3, patience));
    } else {
      settle();
    }
    catalog.reset();
    // The worker has ended and released what it owned: the inner backend and its event receiver.
    EXPECT_EQ(inner.use_count(), 1);
    if (!c.close_inner_queue) {
      // The catalog's receiver for inner events is gone, so the fake's emit now fails.
      EXPECT_FALSE(inner->emit(MediaEvent::SessionsChanged{}));
    }
  }
}

TEST(PlayerCatalogDeathTest, AnInnerBackendWithoutItsReceiverEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the child process, which gtest advises when
  // threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inner = std::make_shared<FakeBackend>();
  // The test takes the inner receiver first, leaving none for the catalog to take.
  ASSERT_TRUE(inner->take_events().has_value());
  EXPECT_DEATH({ PlayerCatalog catalog(inner); }, "media event receiver belongs to the catalog");
}

}  // namespace
}  // namespace corvalin::media
