#pragma once

// What the control server does with one text frame of a phone: read it as a ClientMessage, check
// that the connection may send it, carry it out and answer through the connection's sink. Runs in
// the connection's task, which lends it the connection's record and sink until it returns.
//
// Commands and play-session requests of all connections run one at a time under playback_lock.
// Their outcome is worked out under the lock and the reply sent after it is released, so a phone
// that stops reading cannot hold every other phone's commands.

#include <memory>
#include <string>

#include "core/media/backend.hpp"
#include "core/media/model.hpp"
#include "core/media/source.hpp"
#include "core/server/client_connection.hpp"
#include "core/server/message_sink.hpp"
#include "core/server/shared_state.hpp"
#include "support/result.hpp"
#include "support/task.hpp"
#include "core/volume/controller.hpp"

namespace corvalin::server {

// The longest phone name, in Unicode characters; and the name of a phone that gave none.
inline constexpr std::size_t phone_name_limit = 100;
inline constexpr std::string_view default_phone_name = "Android Phone";

// Handles one frame's text. Never ends the connection: a reply that cannot be sent is dropped.
support::Task<void> handle_client_message(std::shared_ptr<ServerShared> shared, ClientConnection& connection,
                                          MessageSink& sink, std::string text);

// The blocking jobs of a command (run on the blocking pool).
Result<media::MediaSource, media::MediaError> run_media_command_job(media::MediaBackend& catalog,
                                                                    const std::string& session_id,
                                                                    const media::MediaCommand& command, bool transition);
Result<void, std::string> run_set_volume_job(volume::VolumeController& volume, float level);
Result<void, std::string> run_set_mute_job(volume::VolumeController& volume, bool muted);

}  // namespace corvalin::server
