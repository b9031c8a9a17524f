// Every message the writer produces is JSON that an independent parser (nlohmann) reads back to
// the values it was written from.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/server/object_writer.hpp"
#include "core/server/wire.hpp"

namespace corvalin::server {
namespace {

using Json = nlohmann::ordered_json;
using Message = ServerMessage;

// ---- Random messages ----

class Generator {
 public:
  // The engine is seeded with a fixed value, so every run produces the same sequence of messages
  // and a failure can be reproduced.
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  bool chance() { return pick(2) == 0; }

  // Returns a uniform value from 0 to bound - 1; for example, pick(3) gives 0, 1 or 2.
  std::uint64_t pick(std::uint64_t bound) { return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random_); }

  // Small numbers, limits, and anything between.
  std::uint64_t integer() {
    // Each branch is equally likely: a small value below 1000, one of the two largest 64-bit
    // values (max or max - 1), or a full 64-bit draw. The values near the maximum are larger than
    // a double can hold exactly, so they test that integers are written as integers.
    switch (pick(3)) {
      case 0: return pick(1000);
      case 1: return std::numeric_limits<std::uint64_t>::max() - pick(2);
      default: return random_();
    }
  }

  // Valid UTF-8 with every kind of character that needs care.
  std::string text() {
    // Each piece is a whole character or a short ASCII run, so any concatenation is still valid
    // UTF-8. The NUL piece is built with std::string(1, '\0') because a literal "\0" would be
    // empty. The JSON punctuation and the word "type" check that string contents never get mixed
    // up with the structure around them.
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5", "type", "{}", "[", ":", ","};
    std::string out;
    // Gives 0 to 11 pieces, so the empty string comes up too.
    const std::uint64_t length = pick(12);
    for (std::uint64_t i = 0; i < length; ++i) out += pieces[pick(pieces.size())];
    return out;
  }

  // make is called only when a value is kept, so how many draws a message uses depends on the
  // branches taken.
  template <class T, class F>
  std::optional<T> maybe(F make) {
    if (chance()) return std::nullopt;
    return make();
  }

  float level() {
    // Each case has a 1 in 6 chance: NaN, an infinity of either sign, or a hundredth from 0.00 to
    // 1.00. The other half of the draws are random bit patterns.
    switch (pick(6)) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return chance() ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      case 2: return static_cast<float>(pick(101)) / 100.0f;
      default: {
        float value = 0;
        do {
          // A random bit pattern covers subnormals, negatives and very large magnitudes. The loop
          // discards patterns with an all-ones exponent (infinities and NaNs), so this branch only
          // returns finite values.
          value = std::bit_cast<float>(static_cast<std::uint32_t>(random_()));
        } while (!std::isfinite(value));
        return value;
      }
    }
  }

  // Each optional member is set or left empty independently, so both null-written and omitted
  // absences come up, in every combination.
  media::MediaSession session() {
    media::MediaSession s;
    s.id = text();
    s.app_name = text();
    s.window_title = maybe<std::string>([&] { return text(); });
    s.available = chance();
    s.title = maybe<std::string>([&] { return text(); });
    s.artist = maybe<std::string>([&] { return text(); });
    s.album = maybe<std::string>([&] { return text(); });
    // Values 0 to 2 must match the order "playing", "paused", "stopped" that session_from uses to
    // read the status back.
    s.status = static_cast<media::PlaybackStatus>(pick(3));
    s.position_ms = maybe<std::uint64_t>([&] { return integer(); });
    s.duration_ms = maybe<std::uint64_t>([&] { return integer(); });
    s.position_updated_at = integer();
    s.shuffle_active = maybe<bool>([&] { return chance(); });
    s.repeat_mode = maybe<media::RepeatMode>([&] { return static_cast<media::RepeatMode>(pick(3)); });
    s.capabilities = {.play = chance(), .pause = chance(), .stop = chance(), .next = chance(),
                      .previous = chance(), .seek = chance(), .shuffle = maybe<bool>([&] { return chance(); }),
                      .repeat = maybe<bool>([&] { return chance(); })};
    return s;
  }

  // kind picks the variant alternative, and the test passes every index below the variant size.
  // Any index of 11 or more gives Error. Members that are not set here keep their defaults, and
  // message_from reads them back from the JSON, so the comparison also checks that the writer
  // emits those defaults.
  ServerMessage message(std::size_t kind) {
    auto optional_text = [&] { return maybe<std::string>([&] { return text(); }); };
    auto optional_integer = [&] { return maybe<std::uint64_t>([&] { return integer(); }); };
    switch (kind) {
      case 0: return Message::DesktopInfo{.device_id = text(), .computer_name = text()};
      case 1: return Message::HelloOk{.computer_name = text(), .os_computer_name = optional_text()};
      case 2: return Message::AuthRequired{};
      case 3: return Message::PairPending{.request_id = text(), .expires_at = integer(), .queue_position = integer()};
      case 4: return Message::PairOk{.token = text(), .os_computer_name = optional_text()};
      case 5: return Message::PairRejected{.reason = text()};
      case 6: {
        // The level can be NaN or infinite. comparable makes such a level match the NaN that the
        // reader produces from null.
        Message::State state{.active_session_id = optional_text(), .volume = {.volume = level(), .muted = chance()}};
        // Adds 0 to 3 sessions.
        for (std::uint64_t i = pick(4); i > 0; --i) state.sessions.push_back(session());
        return state;
      }
      case 7: return Message::MediaReset{.session_id = text(), .media_revision = optional_integer()};
      case 8:
        return Message::ArtworkMessage{.session_id = text(), .media_revision = optional_integer(),
                                       .mime = optional_text(), .data_base64 = optional_text()};
      case 9: return Message::Pong{};
      case 10: return Message::PlaybackResult{.request_id = text(), .error_code = optional_text()};
      default: return Message::Error{.code = text(), .message = text()};
    }
  }

 private:
  // pick uses this engine, and integer() and level() also draw raw values from it, so all output
  // depends only on the seed.
  std::mt19937_64 random_;
};

// ---- Reading back with nlohmann ----

// A member that is written null when absent must be there; one omitted when absent must never be null.
template <class T>
std::optional<T> nullable(const Json& object, const char* name) {
  // at() throws when the member is missing, and the test reports that as an unexpected shape.
  const Json& value = object.at(name);
  if (value.is_null()) return std::nullopt;
  return value.get<T>();
}

template <class T>
std::optional<T> omittable(const Json& object, const char* name) {
  // A missing member means the value was absent. A member that is present must not be null, and
  // the EXPECT names it so the failure can be traced.
  if (!object.contains(name)) return std::nullopt;
  EXPECT_FALSE(object.at(name).is_null()) << name << " written as null";
  return object.at(name).get<T>();
}

template <class E, std::size_t N>
E enum_named(const std::string& name, const std::array<const char*, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == names[i]) return static_cast<E>(i);
  }
  ADD_FAILURE() << "unknown name " << name;
  return static_cast<E>(0);
}

// Follows the writer's rules for absent values: title, artist, album, position_ms and duration_ms
// must be present and may be null, while window_title, shuffle_active, repeat_mode and the
// capability shuffle/repeat members are left out when absent.
media::MediaSession session_from(const Json& j) {
  media::MediaSession s;
  s.id = j.at("id");
  s.app_name = j.at("app_name");
  s.window_title = omittable<std::string>(j, "window_title");
  s.available = j.at("available");
  s.title = nullable<std::string>(j, "title");
  s.artist = nullable<std::string>(j, "artist");
  s.album = nullable<std::string>(j, "album");
  s.status = enum_named<media::PlaybackStatus>(j.at("status"), std::array{"playing", "paused", "stopped"});
  s.position_ms = nullable<std::uint64_t>(j, "position_ms");
  s.duration_ms = nullable<std::uint64_t>(j, "duration_ms");
  s.position_updated_at = j.at("position_updated_at");
  s.shuffle_active = omittable<bool>(j, "shuffle_active");
  if (auto mode = omittable<std::string>(j, "repeat_mode")) {
    s.repeat_mode = enum_named<media::RepeatMode>(*mode, std::array{"off", "one", "all"});
  }
  const Json& c = j.at("capabilities");
  s.capabilities = {.play = c.at("play"), .pause = c.at("pause"), .stop = c.at("stop"), .next = c.at("next"),
                    .previous = c.at("previous"), .seek = c.at("seek"), .shuffle = omittable<bool>(c, "shuffle"),
                    .repeat = omittable<bool>(c, "repeat")};
  return s;
}

// Dispatches on "type". Any type not matched here is read as Error, so an unexpected type shows up
// as a missing "code" member or a mismatched message.
ServerMessage message_from(const Json& j) {
  const std::string type = j.at("type");
  if (type == "desktop_info") {
    return Message::DesktopInfo{.device_id = j.at("device_id"), .computer_name = j.at("computer_name"),
                                .protocol_version = j.at("protocol_version"),
                                .pairing_methods = j.at("pairing_methods")};
  }
  if (type == "hello_ok") {
    return Message::HelloOk{.computer_name = j.at("computer_name"),
                            .os_computer_name = omittable<std::string>(j, "os_computer_name"),
                            .protocol_version = j.at("protocol_version")};
  }
  if (type == "auth_required") return Message::AuthRequired{};
  if (type == "pair_pending") {
    return Message::PairPending{.request_id = j.at("request_id"), .expires_at = j.at("expires_at"),
                                .queue_position = j.at("queue_position")};
  }
  if (type == "pair_ok") {
    return Message::PairOk{.token = j.at("token"), .os_computer_name = omittable<std::string>(j, "os_computer_name")};
  }
  if (type == "pair_rejected") return Message::PairRejected{.reason = j.at("reason")};
  if (type == "state") {
    Message::State state{.player_selection = j.at("player_selection"),
                         .pause_before_play = j.at("pause_before_play"),
                         .active_session_id = nullable<std::string>(j, "active_session_id")};
    for (const Json& session : j.at("sessions")) state.sessions.push_back(session_from(session));
    const Json& volume = j.at("volume");
    // The writer writes a non-finite level as null, so null is read back as NaN. Casting the
    // double back to float must give the original level exactly, which the second test checks
    // directly.
    const std::optional<double> level = nullable<double>(volume, "level");
    state.volume.volume = level ? static_cast<float>(*level) : std::numeric_limits<float>::quiet_NaN();
    state.volume.muted = volume.at("muted");
    return state;
  }
  if (type == "media_reset") {
    return Message::MediaReset{.session_id = j.at("session_id"),
                               .media_revision = omittable<std::uint64_t>(j, "media_revision")};
  }
  if (type == "artwork") {
    return Message::ArtworkMessage{.session_id = j.at("session_id"),
                                   .media_revision = omittable<std::uint64_t>(j, "media_revision"),
                                   .mime = omittable<std::string>(j, "mime"),
                                   .data_base64 = omittable<std::string>(j, "data_base64")};
  }
  if (type == "pong") return Message::Pong{};
  if (type == "playback_result") {
    return Message::PlaybackResult{.request_id = j.at("request_id"),
                                   .error_code = omittable<std::string>(j, "error_code")};
  }
  return Message::Error{.code = j.at("code"), .message = j.at("message")};
}

// A level that is not finite is written null and read back as NaN; NaN equals nothing, so both
// sides keep only whether the level was finite.
ServerMessage comparable(ServerMessage message) {
  // The message is taken by value, so only the copy changes. Any non-finite level becomes -1 on
  // both sides, so they compare equal even though NaN != NaN.
  if (auto* state = std::get_if<Message::State>(&message.value)) {
    if (!std::isfinite(state->volume.volume)) state->volume.volume = -1.0f;
  }
  return message;
}

// The message with its level (if any) not finite, so that it is written null.
ServerMessage with_null_level(ServerMessage message) {
  // A state's level is set to NaN so that it is written as null, and the re-dump comparison never
  // depends on how nlohmann formats floats.
  if (auto* state = std::get_if<Message::State>(&message.value)) {
    state->volume.volume = std::numeric_limits<float>::quiet_NaN();
  }
  return message;
}

TEST(WireRoundTripTest, ReadsBackWhatWasWritten) {
  Generator generator(20261214);
  constexpr std::size_t rounds = 300;
  for (std::size_t round = 0; round < rounds; ++round) {
    // Each round builds one message of every alternative, 300 times over.
    for (std::size_t kind = 0; kind < std::variant_size_v<Message::Variant>; ++kind) {
      const ServerMessage message = generator.message(kind);
      const std::string text = write_server_message(message);
      // Failures show the exact frame that was written.
      SCOPED_TRACE(text);
      Json json;
      try {
        json = Json::parse(text);
      } catch (const Json::exception& error) {
        // FAIL returns from the test, so a frame that is not JSON is never read further.
        FAIL() << "not JSON: " << error.what();
      }
      ASSERT_TRUE(json.is_object());
      // ordered_json keeps members in the order they were written, so begin() is the writer's
      // first member.
      EXPECT_EQ(json.begin().key(), "type");
      try {
        // Reading throws on a missing member or a wrong type, and that is reported as an
        // unexpected shape rather than stopping the test.
        EXPECT_EQ(comparable(message_from(json)), comparable(message));
      } catch (const Json::exception& error) {
        FAIL() << "unexpected shape: " << error.what();
      }
      // Compact, with the standard escapes: nlohmann writes the same characters again. (Its number
      // form for a float differs, so the level is left out of this comparison.)
      const std::string null_level = write_server_message(with_null_level(message));
      // dump(-1, ' ', false) gives compact output without escaping non-ASCII characters. Getting
      // the same bytes back shows that the writer adds no whitespace and uses the same escapes.
      EXPECT_EQ(Json::parse(null_level).dump(-1, ' ', false), null_level);
    }
  }
}

// The significant digits of a decimal number's text ("0.0625" has 3, "100.0" has 1).
std::size_t significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  return digits.find_last_not_of('0') - first + 1;
}

// Every finite 32-bit level reads back as itself, and one significant digit fewer would not.
TEST(WireRoundTripTest, LevelsReadBackExactlyFromTheShortestText) {
  Generator generator(7);
  for (int i = 0; i < 4000; ++i) {
    const float level = generator.level();
    // A non-finite level has no number text; it is written as null, which the golden tests cover.
    if (!std::isfinite(level)) continue;
    std::string text;
    write_float32(text, level);
    SCOPED_TRACE(text);
    // Only the level is set; every other member keeps its default.
    const Json json = Json::parse(write_server_message(Message::State{.volume = {.volume = level}}));
    EXPECT_EQ(json["volume"]["level"], Json::parse(text));
    EXPECT_EQ(static_cast<float>(json["volume"]["level"].get<double>()), level);

    const std::size_t digits = significant_digits(text);
    // With one significant digit there is nothing shorter to try.
    if (digits > 1) {
      char shorter[64];
      // Scientific form with precision digits - 2 has digits - 1 significant digits. For 0.0625,
      // with 3 digits, this gives 6.2e-02 or 6.3e-02, and neither reads back as 0.0625.
      const auto end = std::to_chars(shorter, shorter + sizeof shorter, level, std::chars_format::scientific,
                                     static_cast<int>(digits) - 2);
      float back = 0;
      std::from_chars(shorter, end.ptr, back);
      EXPECT_NE(back, level) << std::string(shorter, end.ptr) << " is shorter";
    }
  }
}

}  // namespace
}  // namespace corvalin::server
