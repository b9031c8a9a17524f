/*
 * Resolves a session id to a player that can be controlled now. The client route first checks
 * Music's Automation permission or Chrome's Accessibility trust without prompting. It then fetches
 * the adapter's now-playing clients, picks the first that fits, maps it to a session and probes
 * the player for its live state. The adapter route runs the adapter's get and accepts its session
 * only if the id matches. Both routes map through session_from_now_playing with a new NameCache
 * and the platform's mapping seams.
 */
#include "core/media/macos/session_resolution.hpp"

#include <limits>

#include "core/media/macos/music.hpp"
#include "core/media/macos/now_playing.hpp"

namespace corvalin::media::macos {

namespace {

// Whether the client route may be tried for this id at all.
bool client_route_permitted(const MacMediaPlatform& platform, std::string_view id) {
  // Asking with false means resolution never prompts the user. Any non-zero status blocks the
  // route.
  if (id == music_bundle_id) return platform.music->automation_permission(false) == 0;
  if (is_chrome_player(id)) return platform.browser_players->accessibility_trusted();
  // Any other id never takes the client route.
  return false;
}

// The first client that names this player, has metadata and a usable playback state (1 or 2).
const nlohmann::json* find_client(const std::vector<nlohmann::json>& clients, std::string_view id) {
  for (const nlohmann::json& client : clients) {
    const std::optional<std::int64_t> state = read_integer(client, "playbackState");
    // hasMetadata must be exactly true, so a missing or non-boolean value fails. Only playback
    // states 1 and 2 pass.
    if (read_text(client, "bundleIdentifier") == id && read_bool(client, "hasMetadata") == true &&
        (state == 1 || state == 2)) {
      return &client;
    }
  }
  return nullptr;
}

// The player's own state, or nothing when it cannot be controlled now.
std::optional<PlaybackStatus> probe(const MacMediaPlatform& platform, const MediaSession& session,
                                    std::int32_t process_id) {
  if (session.id == music_bundle_id) {
    auto state = platform.music->player_state();
    // Music that fails to report, or reports Stopped, counts as not controllable, so the command
    // goes to the adapter instead.
    if (!state || *state == PlaybackStatus::Stopped) return std::nullopt;
    return *state;
  }
  // For Chrome, the session's status is the fallback when the control shows no state. No control
  // found gives nothing.
  return player_button_state(*platform.browser_players, process_id, session.id, session.title.value_or(""),
                             session.status);
}

}  // namespace

bool is_chrome_player(std::string_view id) { return id == chrome_bundle_id || id.starts_with(chrome_app_prefix); }

std::optional<std::int32_t> read_process_id(const nlohmann::json& client) {
  const std::optional<std::int64_t> pid = read_integer(client, "processIdentifier");
  // Values outside the int32 range are rejected instead of truncated; for example, 2147483648
  // gives nothing.
  if (!pid || *pid < std::numeric_limits<std::int32_t>::min() || *pid > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*pid);
}

std::optional<ClientSession> resolve_client_session(const AdapterLaunch& launch, const MacMediaPlatform& platform,
                                                    std::string_view id) {
  if (!client_route_permitted(platform, id)) return std::nullopt;
  auto clients = fetch_now_playing_clients(launch);
  if (!clients) return std::nullopt;
  const nlohmann::json* client = find_client(*clients, id);
  if (client == nullptr) return std::nullopt;
  const std::optional<std::int32_t> process_id = read_process_id(*client);
  if (!process_id) return std::nullopt;

  NameCache names;
  std::optional<MediaSession> session = session_from_now_playing(*client, names, platform.mapping());
  // A client may name another parent application than its own bundle identifier.
  if (!session || session->id != id) return std::nullopt;
  const std::optional<PlaybackStatus> status = probe(platform, *session, *process_id);
  if (!status) return std::nullopt;
  session->status = *status;
  return ClientSession{std::move(*session), *process_id};
}

Result<AdapterSession, MediaError> resolve_adapter_session(const AdapterLaunch& launch,
                                                           const MacMediaPlatform& platform, std::string_view id) {
  auto item = run_adapter_get(launch);
  if (!item) return make_unexpected(item.error());
  NameCache names;
  std::optional<MediaSession> session = session_from_now_playing(*item, names, platform.mapping());
  if (!session || session->id != id) return make_unexpected(MediaError::Unavailable{});
  const auto rate = item->find("playbackRate");
  // A missing or non-numeric playbackRate gives 1.0.
  const double playback_rate = rate != item->end() && rate->is_number() ? rate->get<double>() : 1.0;
  return AdapterSession{std::move(*session), playback_rate};
}

}  // namespace corvalin::media::macos
