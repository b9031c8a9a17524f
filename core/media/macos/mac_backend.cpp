/*
 * Builds and runs the Mac media backend. create takes one adapter snapshot into a
 * SharedAdapterState, then gives that state, the event sender, the stop flag and the child slot to
 * a supervisor thread. The backend reads the shared state under its mutex for the current session
 * and artwork. list_sessions adds the adapter's now-playing clients, probing each through Music's
 * player state or a browser player button. Teardown sets the stop flag, takes the adapter child
 * out of the shared slot, ends it, and detaches the supervisor instead of joining it.
 */
#include "core/media/macos/mac_backend.hpp"

#include <algorithm>
#include <csignal>
#include <system_error>

#include <signal.h>

#include "core/media/macos/music.hpp"
#include "core/media/macos/session_resolution.hpp"

namespace corvalin::media::macos {

namespace {

// The players whose clients are listed: Music, Chrome and Chrome's installed web apps.
bool is_listed_client(std::string_view id) { return id == music_bundle_id || is_chrome_player(id); }

// "playbackState" 1 and 2 mean the client can be controlled.
bool has_usable_playback_state(const nlohmann::json& client) {
  // A missing or non-integer member reads as nothing, which equals neither 1 nor 2, so such a
  // client counts as unusable.
  const std::optional<std::int64_t> state = read_integer(client, "playbackState");
  return state == 1 || state == 2;
}

}  // namespace

Result<std::unique_ptr<MacMediaBackend>, MediaError> MacMediaBackend::create(AdapterPaths paths,
                                                                          MacMediaPlatform platform,
                                                                          MacMediaSettings settings) {
  AdapterLaunch launch{std::move(paths), std::move(settings.perl_program), std::move(settings.adapter_environment),
                       settings.adapter_request_time_limit};
  auto [sender, receiver] = support::unbounded<MediaEvent>();
  auto state = std::make_shared<SharedAdapterState>();

  // A failed first snapshot returns before any thread exists; the channel ends and the state are
  // simply dropped.
  auto first = run_adapter_get(launch);
  if (!first) return make_unexpected(first.error());
  // The first snapshot is nobody's news: its events are dropped.
  NameCache names;
  (void)apply_adapter_update(*first, *state, names, platform.mapping());

  // launch is copied into the backend here, before the supervision below moves it away; swapping
  // these steps would leave the backend an emptied launch for its later requests.
  std::unique_ptr<MacMediaBackend> backend(new MacMediaBackend(launch, platform, state, std::move(receiver)));
  AdapterSupervision supervision{std::move(launch), settings.restart, platform.mapping(),        std::move(state),
                                 std::move(sender), backend->stop_,   backend->adapter_child_};
  try {
    backend->supervisor_ = std::thread(run_adapter_supervisor, std::move(supervision));
  } catch (const std::system_error& error) {
    // The unique_ptr destroys the backend as this returns, so its destructor runs with a
    // supervisor_ that is not joinable.
    return make_unexpected(MediaError::Platform{support::os_error_text(error.code().value())});
  }
  return backend;
}

MacMediaBackend::MacMediaBackend(AdapterLaunch launch, MacMediaPlatform platform,
                                 std::shared_ptr<SharedAdapterState> state, support::Receiver<MediaEvent> events)
    : launch_(std::move(launch)), platform_(std::move(platform)), state_(std::move(state)), events_(std::move(events)) {}

MacMediaBackend::~MacMediaBackend() {
  stop_->store(true);
  std::optional<support::Child> child;
  {
    std::lock_guard lock(adapter_child_->mutex);
    // Moving from an optional leaves the source engaged, so the reset on the next line is what
    // actually empties the shared slot.
    child = std::move(adapter_child_->child);
    adapter_child_->child.reset();
  }
  if (child) {
    // Not yet reaped, and only we can reap it now: the id still names our child.
    ::kill(child->pid(), SIGTERM);
    (void)child->wait();
    child->close_pipes();
  }
  // Detaching means destruction never waits for the supervisor; the thread keeps its own shared
  // copies of the state, stop flag and slot.
  if (supervisor_.joinable()) supervisor_.detach();
}

std::vector<MediaSession> MacMediaBackend::list_sessions() {
  std::vector<MediaSession> sessions;
  {
    std::lock_guard lock(state_->mutex);
    sessions = state_->state.sessions;
  }
  // Only when both Accessibility trust and Music Automation permission are missing (a non-zero
  // status means not permitted) are the stored sessions returned without fetching clients; the
  // permission check is made without prompting.
  if (!platform_.browser_players->accessibility_trusted() && platform_.music->automation_permission(false) != 0) {
    return sessions;
  }
  auto clients = fetch_now_playing_clients(launch_);
  if (!clients) return sessions;

  const std::optional<std::string> current = current_session_id();
  for (const nlohmann::json& client : *clients) {
    std::optional<MediaSession> session = client_session(client, current);
    if (!session) continue;
    // A client replaces any entry with the same id, stored or from an earlier client, so each id
    // appears once. For example, stored [Music] plus a Music client ends as [that client's Music].
    std::erase_if(sessions, [&](const MediaSession& listed) { return listed.id == session->id; });
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

std::optional<MediaSession> MacMediaBackend::client_session(const nlohmann::json& client,
                                                            const std::optional<std::string>& current_session_id) {
  // Only an explicit true passes; a missing or non-boolean member skips the client.
  if (read_bool(client, "hasMetadata") != true) return std::nullopt;
  NameCache names;
  std::optional<MediaSession> session = session_from_now_playing(client, names, platform_.mapping());
  if (!session || !is_listed_client(session->id)) return std::nullopt;
  const std::optional<std::int32_t> pid = read_process_id(client);
  if (!pid) return std::nullopt;

  bool unusable = false;
  // Music's Apple Events state overrides the adapter's status; a failed read or Stopped marks the
  // client unusable.
  if (session->id == music_bundle_id) {
    auto state = platform_.music->player_state();
    if (state) {
      session->status = *state;
      unusable = *state == PlaybackStatus::Stopped;
    } else {
      unusable = true;
    }
  } else {
    std::unique_ptr<PlayerButton> button =
        platform_.browser_players->find_player_button(*pid, session->id, session->title.value_or(""));
    // No button found makes a browser client unusable; a button with no readable state keeps the
    // status the adapter reported.
    if (!button) {
      unusable = true;
    } else if (auto shown = button->state()) {
      session->status = *shown;
    }
  }

  if (current_session_id == session->id) {
    session->available = true;  // the adapter's own session keeps its capabilities
    return session;
  }
  // Other clients keep at most play and pause. For example, playbackState 2 with Music Paused
  // gives available, play and pause true; playbackState 0 gives all false.
  const bool usable = has_usable_playback_state(client) && !unusable;
  MediaCapabilities& capabilities = session->capabilities;
  session->available = usable;
  capabilities.play = usable;
  capabilities.pause = usable;
  capabilities.stop = false;
  capabilities.next = false;
  capabilities.previous = false;
  capabilities.seek = false;
  if (capabilities.shuffle) capabilities.shuffle = false;
  if (capabilities.repeat) capabilities.repeat = false;
  return session;
}

std::optional<std::string> MacMediaBackend::current_session_id() {
  std::lock_guard lock(state_->mutex);
  return state_->state.current_session_id;
}

std::optional<Artwork> MacMediaBackend::artwork_for(std::string_view session_id) {
  std::lock_guard lock(state_->mutex);
  const AdapterState& state = state_->state;
  // The artwork is returned only when its recorded session id equals the one asked for.
  if (!state.artwork_session_id || *state.artwork_session_id != session_id) return std::nullopt;
  return state.artwork;
}

std::optional<support::Receiver<MediaEvent>> MacMediaBackend::take_events() { return events_.take(); }

std::vector<RunningApp> MacMediaBackend::running_apps() { return platform_.running_apps->list_running_apps(); }

}  // namespace corvalin::media::macos
