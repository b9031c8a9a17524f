// Commands and session preparation of the macOS backend. Until the command routes (Music through
// Apple Events, Chrome's player buttons, the adapter's send/seek/shuffle/repeat requests) are
// built, every session answers as one whose player cannot be reached.

#include "core/media/macos/mac_backend.hpp"

namespace corvalin::media::macos {

Result<void, MediaError> MacMediaBackend::send_command(std::string_view /*session_id*/,
                                                       const MediaCommand& /*command*/) {
  std::lock_guard lock(command_lock_);
  return make_unexpected(MediaError::Unavailable{});
}

Result<void, MediaError> MacMediaBackend::send_transition_command(std::string_view session_id,
                                                                  const MediaCommand& command) {
  return send_command(session_id, command);
}

Result<MediaSource, MediaError> MacMediaBackend::send_command_with_source(std::string_view session_id,
                                                                          const MediaCommand& command,
                                                                          bool transition) {
  auto sent = transition ? send_transition_command(session_id, command) : send_command(session_id, command);
  if (!sent) return make_unexpected(sent.error());
  return MediaSource{"unknown", "unknown"};
}

bool MacMediaBackend::is_session_reachable(std::string_view /*session_id*/) { return false; }

Result<MediaSession, MediaError> MacMediaBackend::prepare_session(std::string_view /*session_id*/,
                                                                  std::optional<std::string_view> /*window_identity*/) {
  return make_unexpected(MediaError::Unavailable{});
}

}  // namespace corvalin::media::macos
