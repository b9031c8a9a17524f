/*
 * Checks how one now-playing JSON object becomes a MediaSession through session_from_now_playing,
 * and the number readers behind it. The fixture passes simulated process paths and a manual clock
 * in as MappingSeams. map() shares one NameCache across calls, while map_fresh() starts from an
 * empty cache each time, so names carry between items only where a test means them to. The cases
 * cover the session id, the order of sources for the display name, times read from microseconds,
 * the shuffle and repeat codes, the skip flags, and which JSON types each field accepts.
 */
#include "core/media/macos/now_playing.hpp"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "platform/sim/process_paths.hpp"

namespace corvalin::media::macos {
namespace {

using nlohmann::json;

// The manual clock's fixed reading; an item without a timestamp is dated with it.
constexpr std::uint64_t clock_start_ms = 1'700'000'000'000;

class NowPlayingMapping : public ::testing::Test {
 protected:
  std::optional<MediaSession> map(const json& item) { return session_from_now_playing(item, names_, seams_); }
  // Without a fresh cache, a name found in one case would answer a later case with the same id and
  // hide the path being tested.
  std::optional<MediaSession> map_fresh(const json& item) {
    NameCache fresh;
    return session_from_now_playing(item, fresh, seams_);
  }

  std::shared_ptr<platform::sim::SimProcessPaths> paths_ = std::make_shared<platform::sim::SimProcessPaths>();
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>(clock_start_ms);
  MappingSeams seams_{paths_, clock_};
  NameCache names_;
};

// The title is trimmed. 42'000'999 µs truncates to 42'000 ms. The epoch timestamp in microseconds
// becomes position_updated_at in milliseconds. Shuffle code 2 turns shuffle on, and repeat code 3
// is All. artworkData does not appear in the session.
TEST_F(NowPlayingMapping, MapsEveryMemberOfACompleteObject) {
  paths_->set_path(812, "/Applications/Spotify.app/Contents/MacOS/Spotify");
  const json item = {{"bundleIdentifier", "com.spotify.client"},
                     {"processIdentifier", 812},
                     {"title", " Harbour Lights "},
                     {"artist", "The Lanterns"},
                     {"album", "Night Ferry"},
                     {"playing", true},
                     {"elapsedTimeMicros", 42'000'999},
                     {"durationMicros", 215'000'000},
                     {"timestampEpochMicros", 1'700'000'123'456'789},
                     {"shuffleMode", 2},
                     {"repeatMode", 3},
                     {"artworkData", "ignored here"}};
  MediaSession expected;
  expected.id = "com.spotify.client";
  expected.app_name = "Spotify";
  expected.available = true;
  expected.title = "Harbour Lights";
  expected.artist = "The Lanterns";
  expected.album = "Night Ferry";
  expected.status = PlaybackStatus::Playing;
  expected.position_ms = 42'000;
  expected.duration_ms = 215'000;
  expected.position_updated_at = 1'700'000'123'456;
  expected.shuffle_active = true;
  expected.repeat_mode = RepeatMode::All;
  expected.capabilities = {.play = true, .pause = true, .stop = true, .next = true, .previous = true, .seek = true,
                           .shuffle = true, .repeat = true};
  EXPECT_EQ(map(item), expected);
}

// With only an id, the session is paused, dated by the clock and has no metadata. Seek is off
// because there is no duration, and the shuffle and repeat capabilities stay unset.
TEST_F(NowPlayingMapping, AMinimalObjectGivesAPausedSessionSampledNow) {
  auto session = map({{"bundleIdentifier", "com.example.Player"}});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, PlaybackStatus::Paused);
  EXPECT_EQ(session->position_updated_at, clock_start_ms);
  EXPECT_FALSE(session->title || session->artist || session->album || session->position_ms || session->duration_ms);
  EXPECT_FALSE(session->window_title);
  EXPECT_EQ(session->capabilities, (MediaCapabilities{.play = true, .pause = true, .stop = true, .next = true,
                                                      .previous = true, .seek = false}));
}

TEST_F(NowPlayingMapping, TheSessionIdComesFromTheParentOrTheBundleIdentifier) {
  struct Case {
    const char* name;
    json item;
    std::optional<std::string> id;
  };
  // A parent identifier wins when it is non-blank text; a blank or non-text parent falls back to
  // bundleIdentifier. Trimming removes Unicode spaces such as the em space as well as ASCII ones.
  // An item with no id, or that is not an object, maps to no session.
  const Case cases[] = {
      {"parent wins", {{"parentApplicationBundleIdentifier", "com.google.Chrome"}, {"bundleIdentifier", "x.y"}},
       "com.google.Chrome"},
      {"blank parent", {{"parentApplicationBundleIdentifier", "  \t"}, {"bundleIdentifier", "com.apple.Music"}},
       "com.apple.Music"},
      {"parent not a text", {{"parentApplicationBundleIdentifier", 7}, {"bundleIdentifier", "a.b"}}, "a.b"},
      {"trimmed, case kept", {{"bundleIdentifier", " Com.Example.App\u2003"}}, "Com.Example.App"},
      {"no identifier", {{"title", "Song"}, {"playing", true}}, std::nullopt},
      {"empty object", json::object(), std::nullopt},
      {"not an object", json::array({1, 2}), std::nullopt},
      {"null", json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = map_fresh(c.item);
    EXPECT_EQ(session ? std::optional<std::string>(session->id) : std::nullopt, c.id);
  }
}

// The name is taken from the first path component ending in .app, with every .app suffix removed
// and a bare .app component skipped. Failing that, a known player's name for the id is used.
// Failing that, the id's last dot-separated part is used with its first letter upper-cased.
TEST_F(NowPlayingMapping, TheDisplayNameFollowsProcessPathKnownPlayersThenTheId) {
  paths_->set_path(1, "/Applications/Spotify.app/Contents/MacOS/Spotify");
  paths_->set_path(2, "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Helper.app/Contents/MacOS/x");
  paths_->set_path(3, "/Applications/Player.app.app/Contents/MacOS/Player");
  paths_->set_path(4, "/Volumes/x/.app/Contents/MacOS/y");
  paths_->set_path(5, "/usr/bin/some-daemon");
  paths_->set_path(6, std::string("/Applications/Bad\xFF.app/Contents/MacOS/Bad"));
  struct Case {
    const char* name;
    json item;
    std::string app_name;
  };
  // A path that is not valid UTF-8 is skipped. A pid written as 1.0 is not read as an integer, so
  // no path is looked up. An id ending in a dot has no last part and is used whole. Upper-casing
  // is full Unicode, so ß becomes SS.
  const Case cases[] = {
      {"path", {{"bundleIdentifier", "com.spotify.client"}, {"processIdentifier", 1}}, "Spotify"},
      {"first .app component", {{"bundleIdentifier", "com.google.Chrome"}, {"processIdentifier", 2}}, "Google Chrome"},
      {"every .app removed", {{"bundleIdentifier", "com.example.p"}, {"processIdentifier", 3}}, "Player"},
      {"component .app alone", {{"bundleIdentifier", "com.spotify.client"}, {"processIdentifier", 4}}, "Spotify"},
      {"path without .app", {{"bundleIdentifier", "com.example.daemon"}, {"processIdentifier", 5}}, "Daemon"},
      {"path not UTF-8", {{"bundleIdentifier", "org.videolan.vlc"}, {"processIdentifier", 6}}, "VLC"},
      {"unknown process", {{"bundleIdentifier", "com.tidal.desktop"}, {"processIdentifier", 99}}, "TIDAL"},
      {"pid as fraction", {{"bundleIdentifier", "com.example.p"}, {"processIdentifier", 1.0}}, "P"},
      {"known, any case", {{"bundleIdentifier", "com.apple.Music"}}, "Apple Music"},
      {"iTunes is Music", {{"bundleIdentifier", "com.apple.iTunes"}}, "Apple Music"},
      {"last part upper-cased", {{"bundleIdentifier", "com.example.fooPlayer"}}, "FooPlayer"},
      {"no dot", {{"bundleIdentifier", "example"}}, "Example"},
      {"ends with a dot", {{"bundleIdentifier", "com.example."}}, "com.example."},
      {"full upper-casing", {{"bundleIdentifier", "com.example.\u00dfound"}}, "SSound"},
      {"non-ASCII first letter", {{"bundleIdentifier", "org.example.\u00e9mile"}}, "\u00c9mile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = map_fresh(c.item);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->app_name, c.app_name);
  }
}

// The first name found for an id is stored and reused without consulting the process again, so a
// different pid cannot rename it. Entries written into the cache directly are used the same way.
// Ids are matched case-sensitively, so a differently cased id adds a new entry.
TEST_F(NowPlayingMapping, TheNameCacheKeepsTheFirstNameFoundForAnId) {
  paths_->set_path(1, "/Applications/Spotify.app/Contents/MacOS/Spotify");
  paths_->set_path(2, "/Applications/Other.app/Contents/MacOS/Other");
  EXPECT_EQ(map({{"bundleIdentifier", "com.spotify.client"}, {"processIdentifier", 1}})->app_name, "Spotify");
  EXPECT_EQ(names_.at("com.spotify.client"), "Spotify");
  // Cached: the process path is no longer consulted, even for another application's process.
  EXPECT_EQ(map({{"bundleIdentifier", "com.spotify.client"}, {"processIdentifier", 2}})->app_name, "Spotify");

  names_["com.example.x"] = "Cached Name";
  EXPECT_EQ(map({{"bundleIdentifier", "com.example.x"}})->app_name, "Cached Name");
  EXPECT_EQ(names_.size(), 2U);
  // Ids are compared exactly.
  EXPECT_EQ(map({{"bundleIdentifier", "com.example.X"}})->app_name, "X");
  EXPECT_EQ(names_.size(), 3U);
}

// Microseconds are divided by 1000 and truncated. Negatives clamp to 0, and values beyond the u64
// range clamp to its maximum. Only JSON numbers are read. The conversion goes through a double, so
// the largest u64 comes out as 18'446'744'073'709'552, not as an exact thousandth.
TEST_F(NowPlayingMapping, TimesAreMicrosecondsReadAsMilliseconds) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    json value;
    std::optional<std::uint64_t> position_ms;
  };
  const Case cases[] = {
      {"truncated", 1999, 1},           {"negative counts as 0", -5, 0},     {"fraction", 2500.9, 2},
      {"beyond u64", 1.5e30, u64_max}, {"largest u64 via double", u64_max, 18'446'744'073'709'552ULL},
      {"a text", "1000", std::nullopt}, {"a boolean", true, std::nullopt},   {"null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_fresh({{"bundleIdentifier", "a.b"}, {"elapsedTimeMicros", c.value}})->position_ms, c.position_ms);
  }
  // Parsing 1e400 with exceptions off still returns a value, and reading the key from it must give
  // no time rather than the clamped maximum.
  EXPECT_EQ(read_micros_as_ms(json::parse(R"({"t": 1e400})", nullptr, false), "t"), std::nullopt);
}

// Durations under 1000 µs truncate to 0 ms, and 0 counts as no duration. Seek is offered exactly
// when a duration is present.
TEST_F(NowPlayingMapping, AnItemShorterThanOneMillisecondHasNoDurationAndNoSeek) {
  struct Case {
    json duration;
    std::optional<std::uint64_t> duration_ms;
  };
  const Case cases[] = {{999, std::nullopt}, {1000, 1}, {0, std::nullopt}, {"60000000", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.dump());
    auto session = map_fresh({{"bundleIdentifier", "a.b"}, {"durationMicros", c.duration}});
    EXPECT_EQ(session->duration_ms, c.duration_ms);
    EXPECT_EQ(session->capabilities.seek, c.duration_ms.has_value());
  }
}

// Codes 1 to 3 are read: shuffle 1 is off and 2 or 3 is on, while repeat 1, 2, 3 are Off, One,
// All. The code 0, out-of-range codes and non-integers such as 2.0 or "2" leave the setting
// unknown. A capability is set to true only alongside a known setting and is never false.
TEST_F(NowPlayingMapping, ShuffleAndRepeatModesMapToSettingsAndCapabilities) {
  struct Case {
    json shuffle_mode;
    json repeat_mode;
    std::optional<bool> shuffle_active;
    std::optional<RepeatMode> repeat_mode_value;
  };
  const Case cases[] = {
      {0, 0, std::nullopt, std::nullopt},
      {1, 1, false, RepeatMode::Off},
      {2, 2, true, RepeatMode::One},
      {3, 3, true, RepeatMode::All},
      {4, 4, std::nullopt, std::nullopt},
      {2.0, 2.0, std::nullopt, std::nullopt},  // written with a fraction part
      {"2", "2", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shuffle_mode.dump());
    auto session = map_fresh({{"bundleIdentifier", "a.b"}, {"shuffleMode", c.shuffle_mode}, {"repeatMode", c.repeat_mode}});
    EXPECT_EQ(session->shuffle_active, c.shuffle_active);
    EXPECT_EQ(session->repeat_mode, c.repeat_mode_value);
    EXPECT_EQ(session->capabilities.shuffle, c.shuffle_active ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(session->capabilities.repeat, c.repeat_mode_value ? std::optional<bool>(true) : std::nullopt);
  }
}

// Only the boolean true refuses next and previous. Play, pause and stop stay offered whatever the
// flags say.
TEST_F(NowPlayingMapping, SkippingIsRefusedOnlyForTrueFlags) {
  struct Case {
    const char* name;
    json flags;
    bool can_skip;
  };
  const Case cases[] = {
      {"no flags", json::object(), true},
      {"prohibitsSkip", {{"prohibitsSkip", true}}, false},
      {"isAdvertisement", {{"isAdvertisement", true}}, false},
      {"false flags", {{"prohibitsSkip", false}, {"isAdvertisement", false}}, true},
      {"flag as a text", {{"prohibitsSkip", "true"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json item = c.flags;
    item["bundleIdentifier"] = "a.b";
    auto session = map_fresh(item);
    EXPECT_EQ(session->capabilities.next, c.can_skip);
    EXPECT_EQ(session->capabilities.previous, c.can_skip);
    EXPECT_TRUE(session->capabilities.play && session->capabilities.pause && session->capabilities.stop);
  }
}

// Only the JSON boolean true means playing; 1 and "true" both give Paused.
TEST_F(NowPlayingMapping, PlayingMustBeTheValueTrue) {
  const std::pair<json, PlaybackStatus> cases[] = {
      {true, PlaybackStatus::Playing}, {false, PlaybackStatus::Paused}, {1, PlaybackStatus::Paused},
      {"true", PlaybackStatus::Paused}};
  for (const auto& [playing, status] : cases) {
    SCOPED_TRACE(playing.dump());
    EXPECT_EQ(map_fresh({{"bundleIdentifier", "a.b"}, {"playing", playing}})->status, status);
  }
}

// read_integer accepts only JSON integers within the int64 range. One past the maximum is refused,
// and so are a fraction and an exponent form even when its value is whole, text, and a missing
// key.
TEST(NowPlayingReading, IntegersMustFitSigned64BitsWithoutFraction) {
  const json object = json::parse(R"({"max": 9223372036854775807, "over": 9223372036854775808, "min": -9223372036854775808,
                                      "fraction": 1.5, "exponent": 1e3, "text": "1"})");
  EXPECT_EQ(read_integer(object, "max"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read_integer(object, "min"), std::numeric_limits<std::int64_t>::min());
  for (const char* key : {"over", "fraction", "exponent", "text", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(read_integer(object, key), std::nullopt);
  }
}

}  // namespace
}  // namespace corvalin::media::macos
