/*
 * Reads members of the adapter's now-playing JSON objects under fixed rules and builds a
 * MediaSession from one. The session id is the parent application's bundle identifier, else the
 * item's own. The display name comes from the NameCache, else from the executable path of the
 * item's process, else from a fixed table of known players, else from the id's last dotted part.
 * Whatever name is found is stored in the cache. Status, position, duration, shuffle, repeat and
 * capabilities are filled from other members, and the clock seam supplies the timestamp when the
 * item has none.
 */
#include "core/media/macos/now_playing.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/media/ascii.hpp"
#include "support/text.hpp"

namespace corvalin::media::macos {

namespace {

using nlohmann::json;

// The member, when `object` is an object that has it.
const json* member(const json& object, std::string_view key) {
  // A non-object counts as lacking every member, so each reader returns nothing for it.
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

struct KnownPlayer {
  std::string_view bundle_id;  // lower case
  std::string_view name;
};

// Entries are matched exactly against a lower-cased id, first match first; two ids share the name
// "Apple Music".
constexpr std::array<KnownPlayer, 13> known_players{{
    {"com.apple.music", "Apple Music"},
    {"com.apple.itunes", "Apple Music"},
    {"com.apple.tv", "Apple TV"},
    {"com.apple.podcasts", "Podcasts"},
    {"com.apple.safari", "Safari"},
    {"com.apple.quicktimeplayerx", "QuickTime Player"},
    {"com.spotify.client", "Spotify"},
    {"com.google.chrome", "Chrome"},
    {"com.microsoft.edgemac", "Edge"},
    {"org.mozilla.firefox", "Firefox"},
    {"org.videolan.vlc", "VLC"},
    {"com.colliderli.iina", "IINA"},
    {"com.tidal.desktop", "TIDAL"},
}};

constexpr std::string_view app_suffix = ".app";

// The application's name from its executable path: the first path component that ends in ".app",
// with every trailing ".app" removed. "/Applications/Spotify.app/Contents/MacOS/Spotify" gives
// "Spotify".
std::optional<std::string> name_from_executable_path(std::string_view path) {
  // An invalid path gives nothing, so the caller falls back to the table or the bundle id.
  if (!support::is_valid_utf8(path)) return std::nullopt;
  std::size_t start = 0;
  // The bound includes path.size() so a trailing empty component is visited; after it, start
  // becomes size + 1 and the loop ends. "/A.app/" visits "", "A.app" and "".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component.ends_with(app_suffix)) {
      while (component.ends_with(app_suffix)) component.remove_suffix(app_suffix.size());
      if (component.empty()) return std::nullopt;
      return std::string(component);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Bytes taken by the UTF-8 sequence that starts with this lead byte (the text is valid UTF-8).
std::size_t sequence_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte < 0x80) return 1;
  // Lead bytes 0x80 to 0xBF are continuation bytes, never lead bytes in valid text, so only 0xC0
  // to 0xDF reach this case.
  if (byte < 0xE0) return 2;
  if (byte < 0xF0) return 3;
  return 4;
}

// The last dot-separated part of the id with its first character upper-cased; the whole id when
// it ends with a dot. "com.example.fooPlayer" gives "FooPlayer".
std::string name_from_bundle_id(std::string_view id) {
  const std::size_t dot = id.rfind('.');
  std::string_view last = dot == std::string_view::npos ? id : id.substr(dot + 1);
  if (last.empty()) return std::string(id);
  // min keeps the cut inside last even if the lead byte claims more bytes than remain.
  const std::size_t first = std::min(sequence_length(last.front()), last.size());
  return support::to_upper(last.substr(0, first)) + std::string(last.substr(first));
}

std::string display_name(const std::string& id, const json& item, NameCache& names, const MappingSeams& seams) {
  // A cache hit wins even if the process path would now give another name.
  if (auto cached = names.find(id); cached != names.end()) return cached->second;

  std::optional<std::string> name;
  if (auto pid = read_integer(item, "processIdentifier")) {
    // Either lookup may fail (no path, or no ".app" component), leaving name empty for the next
    // fallback.
    if (auto path = seams.process_paths->executable_path(*pid)) name = name_from_executable_path(*path);
  }
  if (!name) {
    // Lower-casing first lets "com.Spotify.Client" match "com.spotify.client".
    if (auto known = known_player_name(ascii_lower(id))) name = std::string(*known);
  }
  if (!name) name = name_from_bundle_id(id);
  names[id] = *name;
  return *name;
}

}  // namespace

std::optional<std::string> read_text(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // Whitespace-only text trims to empty and so reads as nothing.
  std::string_view trimmed = support::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<bool> read_bool(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> read_integer(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // An unsigned value above the signed maximum, such as 9223372036854775808, reads as nothing.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  // Numbers stored as floating point, even 3.0, are neither case above, so they read as nothing.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> read_micros_as_ms(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double micros = value->get<double>();
  if (!std::isfinite(micros)) return std::nullopt;
  // For example, 1500999 µs gives 1500 ms, and -5 µs gives 0.
  const double ms = std::trunc(std::max(micros, 0.0) / 1000.0);
  // 2^64: the first value past the unsigned 64-bit range, exactly representable as a double.
  constexpr double past_u64 = 18446744073709551616.0;
  // Casting a double at or above 2^64 to uint64 is undefined behaviour, so such values are clamped
  // first; 1e30 µs (1e27 ms) gives the maximum.
  if (ms >= past_u64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::optional<std::string_view> known_player_name(std::string_view lower_case_bundle_id) {
  for (const KnownPlayer& player : known_players) {
    // A linear scan of the table with exact comparison.
    if (player.bundle_id == lower_case_bundle_id) return player.name;
  }
  return std::nullopt;
}

std::optional<MediaSession> session_from_now_playing(const json& item, NameCache& names, const MappingSeams& seams) {
  std::optional<std::string> id = read_text(item, "parentApplicationBundleIdentifier");
  if (!id) id = read_text(item, "bundleIdentifier");
  if (!id) return std::nullopt;

  MediaSession session;
  // The name is computed before the id is moved out on the next line, since display_name reads
  // *id.
  session.app_name = display_name(*id, item, names, seams);
  session.id = std::move(*id);
  session.available = true;
  session.title = read_text(item, "title");
  session.artist = read_text(item, "artist");
  session.album = read_text(item, "album");
  // Only an explicit true is Playing; false, a missing member or a non-boolean is Paused.
  session.status = read_bool(item, "playing") == true ? PlaybackStatus::Playing : PlaybackStatus::Paused;
  session.position_ms = read_micros_as_ms(item, "elapsedTimeMicros");
  // Below 1000 µs the duration truncates to 0 ms, so it stays unset, which also turns seek off
  // below.
  if (auto duration = read_micros_as_ms(item, "durationMicros"); duration && *duration >= 1) {
    session.duration_ms = duration;
  }
  session.position_updated_at = read_micros_as_ms(item, "timestampEpochMicros").value_or(seams.clock->now_ms());

  // 1 means off and 2 or 3 means on; a missing member or any other value leaves shuffle_active
  // untouched.
  switch (read_integer(item, "shuffleMode").value_or(0)) {
    case 1: session.shuffle_active = false; break;
    case 2:
    case 3: session.shuffle_active = true; break;
    default: break;
  }
  switch (read_integer(item, "repeatMode").value_or(0)) {
    case 1: session.repeat_mode = RepeatMode::Off; break;
    case 2: session.repeat_mode = RepeatMode::One; break;
    case 3: session.repeat_mode = RepeatMode::All; break;
    default: break;
  }

  // Either flag set to true disables next and previous.
  const bool skip_prohibited = read_bool(item, "prohibitsSkip") == true || read_bool(item, "isAdvertisement") == true;
  MediaCapabilities& capabilities = session.capabilities;
  capabilities.play = true;
  capabilities.pause = true;
  capabilities.stop = true;
  capabilities.next = !skip_prohibited;
  capabilities.previous = !skip_prohibited;
  capabilities.seek = session.duration_ms.has_value();
  if (session.shuffle_active) capabilities.shuffle = true;
  // Any reported repeat mode, Off included, enables the repeat capability; otherwise it keeps its
  // default.
  if (session.repeat_mode) capabilities.repeat = true;
  return session;
}

}  // namespace corvalin::media::macos
