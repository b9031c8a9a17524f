#pragma once

// The media adapter describes a now-playing session as a JSON object with optional members
// ("bundleIdentifier", "title", "playing", "elapsedTimeMicros", ...). session_from_now_playing
// turns one into a MediaSession: its identity (the player's bundle identifier), its display name,
// its state and its capabilities. The `get` answer, every stored stream payload and each element of
// the clients answer all go through it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/media/model.hpp"
#include "support/clock.hpp"
#include "platform/process_paths.hpp"

namespace corvalin::media::macos {

// Display names found so far, by session id (compared exactly). Callers use a fresh one each
// time, except the stream supervisor, which keeps one per adapter process so a player keeps the
// first name found for it.
using NameCache = std::unordered_map<std::string, std::string>;

// Where the mapping learns a process's executable path and the time.
struct MappingSeams {
  std::shared_ptr<const platform::ProcessPaths> process_paths = platform::system_process_paths();
  std::shared_ptr<const support::Clock> clock = support::system_clock();
};

// The reading rules for members of a now-playing object; nothing when the member is absent,
// `object` is no object, or the value does not qualify.
// A string, trimmed of Unicode white space, not empty.
std::optional<std::string> read_text(const nlohmann::json& object, std::string_view key);
// true or false.
std::optional<bool> read_bool(const nlohmann::json& object, std::string_view key);
// A number without fraction part (written without one) within the signed 64-bit range.
std::optional<std::int64_t> read_integer(const nlohmann::json& object, std::string_view key);
// Any finite number of microseconds as milliseconds: negative counts as 0, the quotient is cut
// toward zero, and what exceeds the unsigned 64-bit range becomes its largest value.
std::optional<std::uint64_t> read_micros_as_ms(const nlohmann::json& object, std::string_view key);

// The display name of a well-known player, by its bundle identifier in lower case.
std::optional<std::string_view> known_player_name(std::string_view lower_case_bundle_id);

// The session the object describes, or nothing when it names no bundle identifier. May add one
// entry to `names`.
std::optional<MediaSession> session_from_now_playing(const nlohmann::json& item, NameCache& names,
                                                     const MappingSeams& seams);

}  // namespace corvalin::media::macos
