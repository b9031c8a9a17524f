/*
 * Turns a MediaCommand into the adapter's argument list and runs it. adapter_request picks the
 * arguments for each command alternative. Seek goes through adapter_seek_args; Skip first
 * extrapolates the session's position with skip_target and then goes through adapter_seek_args
 * too. run_adapter_request hands the list to run_adapter_once and maps the outcome to a
 * MediaError. Positions stay in milliseconds until the final conversion to microseconds, and every
 * step uses the saturating helpers so nothing wraps.
 */
#include "core/media/macos/adapter_commands.hpp"

#include <limits>
#include <type_traits>

#include "support/process.hpp"
#include "support/text.hpp"

namespace corvalin::media::macos {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t max_i64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min_i64 = std::numeric_limits<std::int64_t>::min();

// The adapter counts microseconds.
constexpr std::uint64_t micros_per_ms = 1000;

// Negative and NaN become 0, what lies beyond the range the largest value.
std::uint64_t saturating_u64(double value) {
  // Written as a negated comparison so NaN, which fails every comparison, lands here together with
  // zero and negative values.
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return max_u64;  // 2^64
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Overflow can only happen in the direction of b's sign, so a positive b saturates high and a
  // negative one low.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? max_i64 : min_i64;
  return sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return max_u64;
  return product;
}

std::vector<std::string> send(char digit) { return {"send", std::string(1, digit)}; }

}  // namespace

std::vector<std::string> adapter_seek_args(std::uint64_t position_ms, std::optional<std::uint64_t> duration_ms) {
  // The clamp happens before the multiplication; for example position 90000 with duration 60000
  // gives "seek" "60000000".
  if (duration_ms && *duration_ms < position_ms) position_ms = *duration_ms;
  return {"seek", std::to_string(saturating_mul(position_ms, micros_per_ms))};
}

std::uint64_t skip_target(const AdapterSession& adapter, std::int64_t delta_ms, std::uint64_t now_ms) {
  const MediaSession& session = adapter.session;
  std::uint64_t position = session.position_ms.value_or(0);
  if (session.status == PlaybackStatus::Playing) {
    // Zero, negative and NaN rates all fail the comparison and count as 1.0.
    const double rate = adapter.playback_rate > 0.0 ? adapter.playback_rate : 1.0;
    const std::uint64_t elapsed_ms =
        now_ms > session.position_updated_at ? now_ms - session.position_updated_at : 0;
    position = saturating_add(position, saturating_u64(rate * static_cast<double>(elapsed_ms)));
  }
  // The position is clamped to the signed maximum first so the cast is defined. Example: position
  // 10000, rate 2.0 and an update 500 ms ago give 11000; a delta of -15000 then gives -4000,
  // returned as 0.
  const auto signed_position = static_cast<std::int64_t>(std::min<std::uint64_t>(position, max_i64));
  const std::int64_t target = saturating_add(signed_position, delta_ms);
  return target < 0 ? 0 : static_cast<std::uint64_t>(target);
}

Result<std::vector<std::string>, MediaError> adapter_request(const MediaCommand& command, const AdapterSession& adapter,
                                                             std::uint64_t now_ms) {
  using Arguments = Result<std::vector<std::string>, MediaError>;
  const std::optional<std::uint64_t> duration_ms = adapter.session.duration_ms;
  // Each alternative of the variant needs its own branch here; there is no default result.
  return std::visit(
      [&](const auto& action) -> Arguments {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, MediaCommand::Play>) return send('0');
        if constexpr (std::is_same_v<Action, MediaCommand::Pause>) return send('1');
        if constexpr (std::is_same_v<Action, MediaCommand::Toggle>) return send('2');
        if constexpr (std::is_same_v<Action, MediaCommand::Stop>) return send('3');
        if constexpr (std::is_same_v<Action, MediaCommand::Next>) return send('4');
        if constexpr (std::is_same_v<Action, MediaCommand::Previous>) return send('5');
        if constexpr (std::is_same_v<Action, MediaCommand::Seek>) {
          return adapter_seek_args(action.position_ms, duration_ms);
        }
        if constexpr (std::is_same_v<Action, MediaCommand::Skip>) {
          // adapter_seek_args clamps the skip target to the duration again.
          return adapter_seek_args(skip_target(adapter, action.delta_ms, now_ms), duration_ms);
        }
        if constexpr (std::is_same_v<Action, MediaCommand::SetShuffle>) {
          return std::vector<std::string>{"shuffle", action.enabled ? "3" : "1"};
        }
        if constexpr (std::is_same_v<Action, MediaCommand::SetRepeat>) {
          const char* mode = action.mode == RepeatMode::Off ? "1" : action.mode == RepeatMode::One ? "2" : "3";
          return std::vector<std::string>{"repeat", mode};
        }
        if constexpr (std::is_same_v<Action, MediaCommand::SetVolume> || std::is_same_v<Action, MediaCommand::SetMute>) {
          return make_unexpected(MediaError::Unsupported{});
        }
      },
      command.value);
}

Result<void, MediaError> run_adapter_request(const AdapterLaunch& launch, std::vector<std::string> arguments) {
  // The first argument names the request in the time-out log; it is copied before the arguments
  // are moved into the command.
  const std::string request = arguments.empty() ? std::string() : arguments.front();
  auto output = run_adapter_once(launch, launch.request(std::move(arguments)), request);
  if (!output) return make_unexpected(MediaError::Platform{"failed to run the media adapter: " + output.error()});
  // A request that ran out of time counts as failed even when its status reads as success.
  if (output->status.success() && !output->timed_out) return {};
  const std::string reason = support::utf8_lossy(output->stderr_bytes);
  const std::string_view trimmed = support::trim(reason);
  // The adapter's own error text, when it printed any, is preferred over the bare exit status.
  if (!trimmed.empty()) return make_unexpected(MediaError::Platform{std::string(trimmed)});
  return make_unexpected(MediaError::Platform{"media adapter exited with " + output->status.to_string()});
}

}  // namespace corvalin::media::macos
