#pragma once

// The interface of a media source. Two implementations: the macOS backend, which talks to the
// system, and the player catalog, which wraps another backend. The control server only ever sees
// the catalog, through this interface.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/model.hpp"
#include "core/media/source.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"

namespace corvalin::media {

// Used through a shared reference by several threads at once: every operation is thread-safe.
// An operation may block the calling thread for as long as the platform takes (a child process,
// an Apple Event, an Accessibility call), so callers on the asynchronous runtime run it on the
// blocking pool. An implementation must not call back into whoever wraps it.
class MediaBackend {
 public:
  virtual ~MediaBackend() = default;

  // Every session the backend knows now, in the backend's order.
  virtual std::vector<MediaSession> list_sessions() = 0;

  // The id of the session the system reports as now playing.
  virtual std::optional<std::string> current_session_id() = 0;

  // Carries the command out on that session; returns when the player has accepted or refused it.
  [[nodiscard]] virtual Result<void, MediaError> send_command(std::string_view session_id,
                                                              const MediaCommand& command) = 0;

  // The artwork the backend holds for that session, if any.
  virtual std::optional<Artwork> artwork_for(std::string_view session_id) = 0;

  // The receiving end of the backend's event queue, the first time; nothing on every later call.
  virtual std::optional<support::Receiver<MediaEvent>> take_events() = 0;

  // The applications running now.
  virtual std::vector<RunningApp> running_apps() = 0;

  // Like send_command, for the steps of a play-session transition.
  [[nodiscard]] virtual Result<void, MediaError> send_transition_command(std::string_view session_id,
                                                                         const MediaCommand& command) = 0;

  // Classifies the session's source, then sends through send_transition_command when `transition`
  // is true and through send_command otherwise; on success returns the classification.
  [[nodiscard]] virtual Result<MediaSource, MediaError> send_command_with_source(std::string_view session_id,
                                                                                const MediaCommand& command,
                                                                                bool transition) = 0;

  // Whether a command to this session could reach its player now.
  virtual bool is_session_reachable(std::string_view session_id) = 0;

  // Makes the session ready to receive a play command and returns its current record. With a
  // window identity (an instance_key) the backend checks that this application instance still runs.
  [[nodiscard]] virtual Result<MediaSession, MediaError> prepare_session(
      std::string_view session_id, std::optional<std::string_view> window_identity) = 0;
};

}  // namespace corvalin::media
