/*
 * Golden tests that pin the exact text the writer produces: every message type, both with all
 * members and with optional members left out, string escaping, the text form of the volume level,
 * the state fields written into a plain object, and the type names. Each check is exact string
 * equality, so any change to member order, spacing, escapes or number form fails here. The
 * round-trip test checks that the output is valid JSON; these tests check that it is exactly this
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/server/object_writer.hpp"
#include "core/server/wire.hpp"

namespace corvalin::server {
namespace {

using Message = ServerMessage;

// Sets every optional member, so the "state" golden case shows where each one sits in the member
// order.
media::MediaSession full_session() {
  media::MediaSession s;
  s.id = "com.example.player";
  s.app_name = "Player";
  s.window_title = "Player - Song";
  s.available = true;
  s.title = "Song";
  s.artist = "Artist";
  s.album = "Album";
  s.status = media::PlaybackStatus::Playing;
  s.position_ms = 61000;
  s.duration_ms = 240000;
  s.position_updated_at = 1700000000123;
  s.shuffle_active = false;
  s.repeat_mode = media::RepeatMode::All;
  s.capabilities = {.play = true, .pause = true, .stop = false, .next = true, .previous = true, .seek = true,
                    .shuffle = true, .repeat = false};
  return s;
}

// Sets only the id, app name, status and timestamp, so everything else keeps its default. The
// golden text shows the two treatments of an absent member: title, artist, album, position_ms and
// duration_ms are written as null, while window_title, shuffle_active, repeat_mode and the
// capability shuffle/repeat members are left out entirely.
media::MediaSession bare_session() {
  media::MediaSession s;
  s.id = "web";
  s.app_name = "Browser";
  s.status = media::PlaybackStatus::Paused;
  s.position_updated_at = 5;
  return s;
}

// name is used only to label failures through SCOPED_TRACE, and text is the whole frame that is
// expected.
struct GoldenCase {
  std::string name;
  ServerMessage message;
  std::string text;
};

TEST(WireWriteTest, WritesEveryMessageInItsExactForm) {
  // Several expectations contain members the message never sets, such as protocol_version 1,
  // pairing_methods, and player_selection and pause_before_play as true. These come from the
  // message types' defaults, so changing a default changes these strings. The "state" case also
  // fixes the order of sessions in the array and of the members inside each session and its
  // capabilities.
  const std::vector<GoldenCase> cases = {
      {"desktop_info", Message::DesktopInfo{.device_id = "dev-1", .computer_name = "Studio"},
       R"({"type":"desktop_info","device_id":"dev-1","computer_name":"Studio","protocol_version":1,)"
       R"("pairing_methods":["desktop_approval"]})"},
      {"hello_ok", Message::HelloOk{.computer_name = "Studio", .os_computer_name = "Studio.local"},
       R"({"type":"hello_ok","computer_name":"Studio","os_computer_name":"Studio.local","protocol_version":1})"},
      {"hello_ok without os name", Message::HelloOk{.computer_name = "Studio"},
       R"({"type":"hello_ok","computer_name":"Studio","protocol_version":1})"},
      {"auth_required", Message::AuthRequired{}, R"({"type":"auth_required"})"},
      {"pair_pending", Message::PairPending{.request_id = "q", .expires_at = 1700000060000, .queue_position = 0},
       R"({"type":"pair_pending","request_id":"q","expires_at":1700000060000,"queue_position":0})"},
      {"pair_ok", Message::PairOk{.token = "tok", .os_computer_name = "Mac"},
       R"({"type":"pair_ok","token":"tok","os_computer_name":"Mac"})"},
      {"pair_ok without os name", Message::PairOk{.token = "tok"}, R"({"type":"pair_ok","token":"tok"})"},
      {"pair_rejected", Message::PairRejected{.reason = "update_required"},
       R"({"type":"pair_rejected","reason":"update_required"})"},
      {"empty state", Message::State{.volume = {.volume = 0.5f, .muted = false}},
       R"({"type":"state","player_selection":true,"pause_before_play":true,"active_session_id":null,)"
       R"("sessions":[],"volume":{"level":0.5,"muted":false}})"},
      {"state", Message::State{.active_session_id = "com.example.player",
                               .sessions = {full_session(), bare_session()},
                               .volume = {.volume = 1.0f, .muted = true}},
       R"({"type":"state","player_selection":true,"pause_before_play":true,)"
       R"("active_session_id":"com.example.player","sessions":[)"
       R"({"id":"com.example.player","app_name":"Player","window_title":"Player - Song","available":true,)"
       R"("title":"Song","artist":"Artist","album":"Album","status":"playing","position_ms":61000,)"
       R"("duration_ms":240000,"position_updated_at":1700000000123,"shuffle_active":false,"repeat_mode":"all",)"
       R"("capabilities":{"play":true,"pause":true,"stop":false,"next":true,"previous":true,"seek":true,)"
       R"("shuffle":true,"repeat":false}},)"
       R"({"id":"web","app_name":"Browser","available":false,"title":null,"artist":null,"album":null,)"
       R"("status":"paused","position_ms":null,"duration_ms":null,"position_updated_at":5,)"
       R"("capabilities":{"play":false,"pause":false,"stop":false,"next":false,"previous":false,"seek":false}}],)"
       R"("volume":{"level":1.0,"muted":true}})"},
      {"media_reset", Message::MediaReset{.session_id = "s", .media_revision = 7},
       R"({"type":"media_reset","session_id":"s","media_revision":7})"},
      {"media_reset without revision", Message::MediaReset{.session_id = "s"},
       R"({"type":"media_reset","session_id":"s"})"},
      {"artwork", Message::ArtworkMessage{.session_id = "s", .media_revision = 3, .mime = "image/png",
                                          .data_base64 = "iVBORw0KGgo="},
       R"({"type":"artwork","session_id":"s","media_revision":3,"mime":"image/png","data_base64":"iVBORw0KGgo="})"},
      {"artwork without image", Message::ArtworkMessage{.session_id = "s", .media_revision = 3},
       R"({"type":"artwork","session_id":"s","media_revision":3})"},
      {"artwork bare", Message::ArtworkMessage{.session_id = "s"}, R"({"type":"artwork","session_id":"s"})"},
      {"pong", Message::Pong{}, R"({"type":"pong"})"},
      {"playback_result success", Message::PlaybackResult{.request_id = "r"},
       R"({"type":"playback_result","request_id":"r"})"},
      {"playback_result failure", Message::PlaybackResult{.request_id = "r", .error_code = "play_failed"},
       R"({"type":"playback_result","request_id":"r","error_code":"play_failed"})"},
      {"error", Message::Error{.code = "bad_message", .message = "missing field `type` at line 1 column 2"},
       R"({"type":"error","code":"bad_message","message":"missing field `type` at line 1 column 2"})"},
  };
  // Each case runs even if an earlier one fails, and the trace names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_server_message(c.message), c.text);
  }
}

// Checks that "type" is written first in the exact form shown. The ASSERT on the prefix size keeps
// the hard-coded 17 in step with the prefix. The second message puts a quoted "type" inside
// session_id, so its escaped copy must not come before the real member.
TEST(WireWriteTest, EveryArtworkMessageStartsWithItsType) {
  const std::string prefix = R"({"type":"artwork")";
  ASSERT_EQ(prefix.size(), 17u);
  for (const Message::ArtworkMessage& artwork :
       {Message::ArtworkMessage{}, Message::ArtworkMessage{.session_id = "\"type\"", .data_base64 = "AAAA"}}) {
    EXPECT_EQ(write_server_message(artwork).substr(0, 17), prefix);
  }
}

struct TextCase {
  std::string text;
  std::string written;
};

TEST(WireWriteTest, EscapesStrings) {
  const std::vector<TextCase> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"quote \" and \\ back", R"("quote \" and \\ back")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"slash / and del \x7f", "\"slash / and del \x7f\""},
      {"caf\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xB5", "\"caf\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xB5\""},
      // Bytes that are not UTF-8 become U+FFFD, so the frame stays valid UTF-8.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    write_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

// written is only the text of the level, which the test inserts into a full state frame.
struct LevelCase {
  float level;
  std::string written;
};

// The cases show the form: whole values keep ".0", negative zero keeps its sign, and exponents
// have no '+' and no leading zeros. 1e-6 is written plainly but 1e-7 in exponent form, and
// 22531205000.0 is written plainly but 1e13 in exponent form. 22531205120.0f is written as
// 22531205000.0, because only the shortest digits that identify the float are kept and the rest of
// the integer part is filled with zeros. NaN and both infinities become null.
TEST(WireWriteTest, WritesTheLevelAsTheShortestFloatText) {
  const std::vector<LevelCase> cases = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {0.75f, "0.75"},
      {1.0f / 3.0f, "0.33333334"},
      {0.0625f, "0.0625"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {-0.25f, "-0.25"},
      {100.0f, "100.0"},
      {22531205120.0f, "22531205000.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_server_message(Message::State{.volume = {.volume = c.level, .muted = false}}),
              R"({"type":"state","player_selection":true,"pause_before_play":true,"active_session_id":null,)"
              R"("sessions":[],"volume":{"level":)" +
                  c.written + R"(,"muted":false}})");
  }
}

// The field writers also work inside an object built with write_object, with no "type" member
// added, and they write in the order they are called.
TEST(WireWriteTest, WritesTheStateFieldsIntoAnyObject) {
  const std::string text = write_object([](ObjectWriter& object) {
    write_sessions_field(object, std::vector<media::MediaSession>{});
    write_volume_field(object, 0.25f, true);
  });
  EXPECT_EQ(text, R"({"sessions":[],"volume":{"level":0.25,"muted":true}})");
}

// type() gives the same name that the writer puts in the "type" member of the golden texts above.
TEST(WireWriteTest, NamesEachMessageType) {
  EXPECT_EQ(ServerMessage(Message::DesktopInfo{}).type(), "desktop_info");
  EXPECT_EQ(ServerMessage(Message::ArtworkMessage{}).type(), "artwork");
  EXPECT_EQ(ServerMessage(Message::Error{}).type(), "error");
}

}  // namespace
}  // namespace corvalin::server
