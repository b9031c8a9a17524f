// The adapter route's request lines and the arithmetic of seek and skip.

#include <limits>

#include <gtest/gtest.h>

#include "core/media/macos/adapter_commands.hpp"

namespace corvalin::media::macos {
namespace {

using Arguments = std::vector<std::string>;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t max_i64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min_i64 = std::numeric_limits<std::int64_t>::min();
// The clock reading passed to every call; adapter_session dates each sample relative to it, so
// sampled_ms_ago of 2'000 gives position_updated_at = now_ms - 2'000.
constexpr std::uint64_t now_ms = 1'700'000'010'000;

// Sets only the fields that seek and skip read: status, position, duration, the sample time and
// the playback rate. The id is a fixed value.
AdapterSession adapter_session(PlaybackStatus status, std::optional<std::uint64_t> position_ms,
                               std::uint64_t sampled_ms_ago, double rate = 1.0,
                               std::optional<std::uint64_t> duration_ms = std::nullopt) {
  AdapterSession adapter;
  adapter.session.id = "com.spotify.client";
  adapter.session.status = status;
  adapter.session.position_ms = position_ms;
  adapter.session.duration_ms = duration_ms;
  adapter.session.position_updated_at = now_ms - sampled_ms_ago;
  adapter.playback_rate = rate;
  return adapter;
}

TEST(AdapterSeekArgs, CountMicrosecondsWithinTheDuration) {
  struct Case {
    std::uint64_t position_ms;
    std::optional<std::uint64_t> duration_ms;
    std::string micros;
  };
  // The position in milliseconds is clamped to the duration, then multiplied by 1000. For example,
  // 90'000 against 60'000 gives 60'000 * 1000 = 60000000. A duration of 0 clamps any position to
  // 0, so it counts as a real duration, not an absent one.
  const Case cases[] = {
      {0, std::nullopt, "0"},
      {1234, std::nullopt, "1234000"},
      {90'000, 60'000, "60000000"},  // past the end: the end
      {60'000, 60'000, "60000000"},
      {59'999, 60'000, "59999000"},
      {5'000, 0, "0"},
      // Beyond what microseconds can hold: the largest value, not a wrapped one.
      {max_u64 / 1000 + 1, std::nullopt, std::to_string(max_u64)},
      {max_u64, std::nullopt, std::to_string(max_u64)},
      {max_u64 / 1000, std::nullopt, std::to_string(max_u64 / 1000 * 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position_ms);
    EXPECT_EQ(adapter_seek_args(c.position_ms, c.duration_ms), (Arguments{"seek", c.micros}));
  }
}

TEST(SkipTarget, ExtrapolatesAPlayingSessionAndSaturates) {
  using enum PlaybackStatus;
  struct Case {
    const char* name;
    AdapterSession adapter;
    std::int64_t delta_ms;
    std::uint64_t target_ms;
  };
  // A playing session advances by the elapsed time times the rate before the delta is added. At
  // double rate, 10'000 + 2'000 * 2.0 - 1'000 = 13'000. At half rate, 10'000 + 3'001 * 0.5 =
  // 11'500.5, read as 11'500. A rate of 0 or below counts as 1. A missing position counts as 0 but
  // still advances. Positions and results are held within the signed 64-bit range: max_u64 minus 1
  // gives max_i64 - 1.
  const Case cases[] = {
      {"paused, back past the start", adapter_session(Paused, 4'000, 2'000), -10'000, 0},
      {"no position", adapter_session(Paused, std::nullopt, 0), -10'000, 0},
      {"no position, forward", adapter_session(Playing, std::nullopt, 1'000), 5'000, 6'000},
      {"paused: no extrapolation", adapter_session(Paused, 10'000, 2'000), 5'000, 15'000},
      {"stopped: no extrapolation", adapter_session(Stopped, 10'000, 2'000), 5'000, 15'000},
      {"playing, rate 0 counts as 1", adapter_session(Playing, 10'000, 2'000, 0.0), 5'000, 17'000},
      {"playing, negative rate counts as 1", adapter_session(Playing, 10'000, 2'000, -2.0), 5'000, 17'000},
      {"playing at double rate", adapter_session(Playing, 10'000, 2'000, 2.0), -1'000, 13'000},
      {"playing at half rate", adapter_session(Playing, 10'000, 3'001, 0.5), 0, 11'500},
      {"sampled just now", adapter_session(Playing, 10'000, 0), 0, 10'000},
      {"position beyond the signed range", adapter_session(Paused, max_u64, 0), -1, static_cast<std::uint64_t>(max_i64) - 1},
      {"forward past the signed range", adapter_session(Paused, 10, 0), max_i64, static_cast<std::uint64_t>(max_i64)},
      {"back by the most", adapter_session(Paused, 10, 0), min_i64, 0},
      {"huge rate", adapter_session(Playing, 10, 1'000, 1e300), -5, static_cast<std::uint64_t>(max_i64) - 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skip_target(c.adapter, c.delta_ms, now_ms), c.target_ms);
  }

  // The elapsed time is taken as zero when the sample is dated after the clock reading, never
  // negative, so 10'000 + 0 + 1 = 10'001.
  AdapterSession future = adapter_session(PlaybackStatus::Playing, 10'000, 0);
  future.session.position_updated_at = now_ms + 5'000;  // the clock reads before the sample
  EXPECT_EQ(skip_target(future, 1, now_ms), 10'001U);
}

TEST(AdapterRequest, EveryCommandHasItsRequestLine) {
  const AdapterSession adapter = adapter_session(PlaybackStatus::Playing, 10'000, 2'000, 0.0, 60'000);
  struct Case {
    MediaCommand command;
    Arguments arguments;
  };
  // Send codes 0 to 5 follow play, pause, toggle, stop, next, previous. Shuffle sends 1 for off
  // and 3 for on, and repeat sends 1, 2, 3 for off, one, all. Skip uses the rate-0 playing session
  // (rate counted as 1): 10'000 + 2'000 + 5'000 = 17'000 ms, sent in microseconds. A skip of
  // 100'000 clamps to the 60'000 ms duration.
  const Case cases[] = {
      {MediaCommand::Play{}, {"send", "0"}},
      {MediaCommand::Pause{}, {"send", "1"}},
      {MediaCommand::Toggle{}, {"send", "2"}},
      {MediaCommand::Stop{}, {"send", "3"}},
      {MediaCommand::Next{}, {"send", "4"}},
      {MediaCommand::Previous{}, {"send", "5"}},
      {MediaCommand::Seek{90'000}, {"seek", "60000000"}},
      {MediaCommand::Seek{1'500}, {"seek", "1500000"}},
      {MediaCommand::Skip{5'000}, {"seek", "17000000"}},
      {MediaCommand::Skip{100'000}, {"seek", "60000000"}},  // within the duration
      {MediaCommand::SetShuffle{false}, {"shuffle", "1"}},
      {MediaCommand::SetShuffle{true}, {"shuffle", "3"}},
      {MediaCommand::SetRepeat{RepeatMode::Off}, {"repeat", "1"}},
      {MediaCommand::SetRepeat{RepeatMode::One}, {"repeat", "2"}},
      {MediaCommand::SetRepeat{RepeatMode::All}, {"repeat", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(command_name(c.command));
    auto request = adapter_request(c.command, adapter, now_ms);
    // ASSERT rather than EXPECT, because the next line dereferences the result. If the route
    // refused the command, the message shows the error's text.
    ASSERT_TRUE(request) << request.error().to_string();
    EXPECT_EQ(*request, c.arguments);
  }
  // Volume and mute have no request line on this route, so both yield the Unsupported error
  // instead of arguments.
  for (const MediaCommand& command : {MediaCommand(MediaCommand::SetVolume{}), MediaCommand(MediaCommand::SetMute{})}) {
    SCOPED_TRACE(command_name(command));
    EXPECT_EQ(adapter_request(command, adapter, now_ms), make_unexpected(MediaError(MediaError::Unsupported{})));
  }
}

}  // namespace
}  // namespace corvalin::media::macos
