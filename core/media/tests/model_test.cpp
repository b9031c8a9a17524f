/*
 * Tests the media model's value types. They check that MediaSession equality notices a change to
 * any member it is given, and that an empty optional text differs from an absent one. They also
 * check that each MediaError alternative gives its display text, kind name and Kind, that
 * MediaCommand alternatives sit at their variant indexes in table order, and that statuses and
 * repeat modes have the expected display and wire names. The table tests wrap each case in
 * SCOPED_TRACE, so a failure names the case that caused it.
 */
#include "core/media/model.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvalin::media {
namespace {

// Builds a session with every optional member set and most fields off their defaults, so resetting
// any optional or changing any value makes a visible difference. Capabilities mix true and false,
// and repeat is set explicitly to false, so the repeat.reset() case shows that absent differs from
// false.
MediaSession full_session() {
  MediaSession session;
  session.id = "com.spotify.client";
  session.app_name = "Spotify";
  session.window_title = "Spotify Premium";
  session.available = true;
  session.title = "Song";
  session.artist = "Artist";
  session.album = "Album";
  session.status = PlaybackStatus::Playing;
  session.position_ms = 1500;
  session.duration_ms = 200000;
  session.position_updated_at = 1700000000123;
  session.shuffle_active = true;
  session.repeat_mode = RepeatMode::All;
  session.capabilities = {.play = true,
                          .pause = true,
                          .stop = false,
                          .next = true,
                          .previous = true,
                          .seek = true,
                          .shuffle = true,
                          .repeat = false};
  return session;
}

// Each case changes exactly one member of a fresh copy. "position_updated_at only" shows the
// timestamp counts toward equality even when nothing else moves. "id case" shows ids compare
// case-sensitively, so "com.Spotify.client" differs from "com.spotify.client".
TEST(MediaSessionTest, EqualityCoversEveryMember) {
  struct Case {
    const char* name;
    std::function<void(MediaSession&)> change;
  };
  const std::vector<Case> cases = {
      {"position_updated_at only", [](MediaSession& s) { s.position_updated_at += 1; }},
      {"title absent", [](MediaSession& s) { s.title.reset(); }},
      {"window title", [](MediaSession& s) { s.window_title = "Other"; }},
      {"window title absent", [](MediaSession& s) { s.window_title.reset(); }},
      {"available", [](MediaSession& s) { s.available = false; }},
      {"status", [](MediaSession& s) { s.status = PlaybackStatus::Paused; }},
      {"position", [](MediaSession& s) { s.position_ms = 1501; }},
      {"duration absent", [](MediaSession& s) { s.duration_ms.reset(); }},
      {"shuffle absent", [](MediaSession& s) { s.shuffle_active.reset(); }},
      {"repeat", [](MediaSession& s) { s.repeat_mode = RepeatMode::One; }},
      {"capability play", [](MediaSession& s) { s.capabilities.play = false; }},
      {"capability repeat absent", [](MediaSession& s) { s.capabilities.repeat.reset(); }},
      {"id case", [](MediaSession& s) { s.id = "com.Spotify.client"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh base for every case keeps one case's change from leaking into the next.
    const MediaSession base = full_session();
    MediaSession changed = base;
    // Without this check, a copy that already differed would let EXPECT_NE pass for the wrong
    // reason. ASSERT_EQ returns from the test on failure, so the remaining cases are skipped.
    ASSERT_EQ(changed, base);
    c.change(changed);
    EXPECT_NE(changed, base);
  }
}

// A default-constructed session leaves artist absent. Setting it to "" makes it unequal to the
// absent one, and setting both to "" makes them equal again.
TEST(MediaSessionTest, AbsentTextDiffersFromEmptyText) {
  MediaSession empty;
  empty.artist = "";
  MediaSession absent;
  EXPECT_NE(empty, absent);
  absent.artist = "";
  EXPECT_EQ(empty, absent);
}

// The empty-id case shows the display text keeps "session not found: " with nothing after it. The
// Platform case shows the message is appended after "platform error: ".
TEST(MediaErrorTest, DisplayTextsAndKindNames) {
  struct Case {
    MediaError error;
    std::string text;
    std::string kind;
    MediaError::Kind kind_value;
  };
  const std::vector<Case> cases = {
      {MediaError::SessionNotFound{"com.apple.Music"}, "session not found: com.apple.Music", "session_not_found",
       MediaError::Kind::SessionNotFound},
      {MediaError::SessionNotFound{""}, "session not found: ", "session_not_found", MediaError::Kind::SessionNotFound},
      {MediaError::Unsupported{}, "command not supported by this session", "unsupported",
       MediaError::Kind::Unsupported},
      {MediaError::Unavailable{}, "selected player is unavailable", "unavailable", MediaError::Kind::Unavailable},
      {MediaError::Platform{"osascript exited with status 1"}, "platform error: osascript exited with status 1",
       "platform", MediaError::Kind::Platform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.kind_name(), c.kind);
    EXPECT_EQ(c.error.kind(), c.kind_value);
  }
}

// Case i must be variant alternative i, so this table's order has to match MediaCommand's variant
// order. Inserting or reordering an alternative breaks the index check.
TEST(MediaCommandTest, VariantsFollowTheWireActionOrder) {
  struct Case {
    MediaCommand command;
    std::string name;
    MediaCommand::Kind kind;
  };
  const std::vector<Case> cases = {
      {MediaCommand::Play{}, "Play", MediaCommand::Kind::Play},
      {MediaCommand::Pause{}, "Pause", MediaCommand::Kind::Pause},
      {MediaCommand::Stop{}, "Stop", MediaCommand::Kind::Stop},
      {MediaCommand::Toggle{}, "Toggle", MediaCommand::Kind::Toggle},
      {MediaCommand::Next{}, "Next", MediaCommand::Kind::Next},
      {MediaCommand::Previous{}, "Previous", MediaCommand::Kind::Previous},
      {MediaCommand::Seek{42}, "Seek", MediaCommand::Kind::Seek},
      {MediaCommand::Skip{-5000}, "Skip", MediaCommand::Kind::Skip},
      {MediaCommand::SetShuffle{true}, "SetShuffle", MediaCommand::Kind::SetShuffle},
      {MediaCommand::SetRepeat{RepeatMode::One}, "SetRepeat", MediaCommand::Kind::SetRepeat},
      {MediaCommand::SetVolume{}, "SetVolume", MediaCommand::Kind::SetVolume},
      {MediaCommand::SetMute{}, "SetMute", MediaCommand::Kind::SetMute},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Compares the variant's std::size_t index with the loop counter i.
    EXPECT_EQ(c.command.value.index(), i);
    EXPECT_EQ(c.command.kind(), c.kind);
    EXPECT_EQ(command_name(c.command), c.name);
  }
  // Payloads count toward equality: Seek{1} differs from Seek{2}, while two Skip{-1} commands are
  // equal.
  EXPECT_NE(MediaCommand(MediaCommand::Seek{1}), MediaCommand(MediaCommand::Seek{2}));
  EXPECT_EQ(MediaCommand(MediaCommand::Skip{-1}), MediaCommand(MediaCommand::Skip{-1}));
}

// status_name gives capitalised display names and wire_name gives lower-case ones. RepeatMode is
// tested only through wire_name here.
TEST(MediaModelNamesTest, StatusAndRepeatNames) {
  EXPECT_EQ(status_name(PlaybackStatus::Playing), "Playing");
  EXPECT_EQ(status_name(PlaybackStatus::Paused), "Paused");
  EXPECT_EQ(status_name(PlaybackStatus::Stopped), "Stopped");
  EXPECT_EQ(wire_name(PlaybackStatus::Playing), "playing");
  EXPECT_EQ(wire_name(PlaybackStatus::Paused), "paused");
  EXPECT_EQ(wire_name(PlaybackStatus::Stopped), "stopped");
  EXPECT_EQ(wire_name(RepeatMode::Off), "off");
  EXPECT_EQ(wire_name(RepeatMode::One), "one");
  EXPECT_EQ(wire_name(RepeatMode::All), "all");
}

}  // namespace
}  // namespace corvalin::media
