#pragma once

// What a phone receives right after it authenticated: the current state, then the artwork of
// every session; and the artwork message itself, shared with the state broadcaster.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/media/model.hpp"
#include "core/server/message_sink.hpp"
#include "core/server/shared_state.hpp"
#include "core/server/wire.hpp"
#include "support/task.hpp"

namespace corvalin::server {

// The most base64 text of an image that goes to a phone over Bluetooth.
inline constexpr std::size_t bluetooth_artwork_limit = 32768;

// "artwork" for the session at `revision`; with the image's MIME type and standard base64 when
// there is an image, without both when the session has none.
ServerMessage::ArtworkMessage build_artwork_message(std::string session_id, std::uint64_t revision,
                                                   const std::optional<media::Artwork>& artwork);

// Drops the image of an artwork message too large for the Bluetooth link (more than
// bluetooth_artwork_limit characters of base64); the phone still learns that the artwork changed.
void limit_artwork_for_bluetooth(ServerMessage::ArtworkMessage& message);

// Sends the connection "state" (available sessions only), then one artwork message per session
// in the catalog's order. Artwork is fetched on the blocking pool, one session at a time; a session
// whose media was reset during the fetch is skipped. Failed sends are ignored.
support::Task<void> send_initial_snapshot(MessageSink& sink, std::shared_ptr<ServerShared> shared, bool is_bluetooth);

}  // namespace corvalin::server
