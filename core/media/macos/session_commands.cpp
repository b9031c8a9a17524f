// Commands and session preparation of the macOS backend. Play, pause and toggle first try the
// player itself (Music through Apple Events, a web player's button in Chrome through
// Accessibility); everything else, and those three when the player cannot be reached directly,
// goes through the media adapter's request lines.

#include "core/media/macos/mac_backend.hpp"

#include <algorithm>

#include "core/media/macos/adapter_commands.hpp"
#include "core/media/macos/music.hpp"
#include "core/media/macos/session_resolution.hpp"

namespace corvalin::media::macos {

namespace {

bool is_play_pause_or_toggle(const MediaCommand& command) {
  const MediaCommand::Kind kind = command.kind();
  return kind == MediaCommand::Kind::Play || kind == MediaCommand::Kind::Pause || kind == MediaCommand::Kind::Toggle;
}

// Music's event id for play, pause and play/pause.
std::string_view music_event_id(MediaCommand::Kind kind) {
  // These event ids go with the class "hook". Any kind other than Play or Pause maps to "PlPs",
  // but only the three play/pause kinds reach this function.
  if (kind == MediaCommand::Kind::Play) return "Play";
  if (kind == MediaCommand::Kind::Pause) return "Paus";
  return "PlPs";
}

// Play, pause or toggle by pressing a web player's play/pause control, which must still be there.
Result<void, MediaError> press_player_button(BrowserPlayers& players, const ClientSession& client,
                                             MediaCommand::Kind kind) {
  // The control is looked up again at send time, so one that has gone since resolution gives
  // Unavailable.
  std::unique_ptr<PlayerButton> button =
      players.find_player_button(client.process_id, client.session.id, client.session.title.value_or(""));
  if (!button) return make_unexpected(MediaError::Unavailable{});
  // When the control shows no definite state, the session's resolved status decides. For example,
  // Play on a session resolved as Playing, with no shown state, presses nothing.
  const bool playing = button->state().value_or(client.session.status) == PlaybackStatus::Playing;
  // The control is a single toggle, so Play while playing and Pause while paused succeed without a
  // press. Toggle always presses.
  if ((kind == MediaCommand::Kind::Play && playing) || (kind == MediaCommand::Kind::Pause && !playing)) return {};
  const std::int32_t result = button->press();
  if (result != 0) {
    return make_unexpected(MediaError::Platform{"player button rejected the command (" + std::to_string(result) + ")"});
  }
  return {};
}

}  // namespace

Result<void, MediaError> MacMediaBackend::send_command(std::string_view session_id, const MediaCommand& command) {
  // command_lock_ serialises every command on this backend, so resolving and sending for two
  // commands never interleave.
  std::lock_guard lock(command_lock_);
  if (is_play_pause_or_toggle(command)) {
    // Only play, pause and toggle try the client route. When it resolves nothing, they fall
    // through to the adapter like every other command.
    if (std::optional<ClientSession> client = resolve_client_session(launch_, platform_, session_id)) {
      if (client->session.id == music_bundle_id) {
        // Music's result is returned as it is. A failed event does not fall back to the adapter,
        // and neither does a failed button press below.
        return platform_.music->send_event("hook", music_event_id(command.kind()));
      }
      return press_player_button(*platform_.browser_players, *client, command.kind());
    }
  }
  auto adapter = resolve_adapter_session(launch_, platform_, session_id);
  if (!adapter) return make_unexpected(adapter.error());
  // The request is built with the clock's current milliseconds and the adapter's resolved session.
  auto request = adapter_request(command, *adapter, platform_.clock->now_ms());
  if (!request) return make_unexpected(request.error());
  return run_adapter_request(launch_, std::move(*request));
}

Result<void, MediaError> MacMediaBackend::send_transition_command(std::string_view session_id,
                                                                  const MediaCommand& command) {
  return send_command(session_id, command);
}

Result<MediaSource, MediaError> MacMediaBackend::send_command_with_source(std::string_view session_id,
                                                                          const MediaCommand& command,
                                                                          bool transition) {
  // The source is taken from the session list before sending. An id that is not listed gives
  // "unknown"/"unknown", but the command is still sent.
  const std::vector<MediaSession> sessions = list_sessions();
  const auto listed =
      std::find_if(sessions.begin(), sessions.end(), [&](const MediaSession& session) { return session.id == session_id; });
  MediaSource source = listed != sessions.end() ? classify_media_source(listed->id, listed->app_name)
                                                : MediaSource{"unknown", "unknown"};
  // A failed send returns its error and drops the source.
  auto sent = transition ? send_transition_command(session_id, command) : send_command(session_id, command);
  if (!sent) return make_unexpected(sent.error());
  return source;
}

bool MacMediaBackend::is_session_reachable(std::string_view session_id) {
  // A session is reachable when either route resolves it. The client route is tried first, and the
  // adapter is asked only when that gives nothing.
  return resolve_client_session(launch_, platform_, session_id) ||
         resolve_adapter_session(launch_, platform_, session_id).has_value();
}

Result<MediaSession, MediaError> MacMediaBackend::prepare_session(std::string_view session_id,
                                                                  std::optional<std::string_view> window_identity) {
  // With a window identity, the session is prepared only while an application with this bundle id
  // and exactly this instance key (pid and launch time) is running. After a relaunch the key
  // differs and the result is Unavailable.
  if (window_identity) {
    const std::vector<RunningApp> apps = platform_.running_apps->list_running_apps();
    const bool still_runs = std::any_of(apps.begin(), apps.end(), [&](const RunningApp& app) {
      return app.bundle_id == session_id && app.instance_key == *window_identity;
    });
    if (!still_runs) return make_unexpected(MediaError::Unavailable{});
  }
  if (std::optional<ClientSession> client = resolve_client_session(launch_, platform_, session_id)) {
    // The client route controls play and pause itself, so both are marked available whatever the
    // now-playing data said.
    client->session.capabilities.play = true;
    client->session.capabilities.pause = true;
    return std::move(client->session);
  }
  auto adapter = resolve_adapter_session(launch_, platform_, session_id);
  if (!adapter) return make_unexpected(adapter.error());
  return std::move(adapter->session);
}

}  // namespace corvalin::media::macos
