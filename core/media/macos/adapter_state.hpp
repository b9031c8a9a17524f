#pragma once

// What the media adapter's stream last reported, and the two operations that keep it in step:
// apply_adapter_update for every report, clear_adapter_state after every adapter process.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/media/macos/now_playing.hpp"
#include "core/media/model.hpp"
#include "support/channel.hpp"

namespace corvalin::media::macos {

struct AdapterState {
  std::vector<MediaSession> sessions;             // empty, or the one session now playing
  std::optional<std::string> current_session_id;  // that session's id
  std::optional<std::string> artwork_text;        // the last "artworkData" text, as received
  std::optional<Artwork> artwork;                 // its decoding
  std::optional<std::string> artwork_session_id;  // the session the artwork belongs to

  bool operator==(const AdapterState&) const = default;
};

// The state and its lock, shared by the backend and the supervisor thread. The lock is held only
// while members are copied or replaced.
struct SharedAdapterState {
  std::mutex mutex;
  AdapterState state;
};

// "image/png", "image/gif", "image/webp" by the bytes' signature; "image/jpeg" otherwise.
std::string recognise_image_type(std::span<const std::uint8_t> bytes);

// The artwork of a base64 text (standard alphabet, canonical padding): nothing when the text does
// not decode or gives no bytes. The MIME type is the object's "artworkMimeType" when that is a
// non-empty string, else it is recognised from the bytes.
std::optional<Artwork> decode_artwork(std::string_view base64_text, const nlohmann::json& item);

// Applies one now-playing object (possibly empty) to the state and returns the events it causes,
// at most one of each in the order CurrentSessionChanged, ArtworkChanged, SessionsChanged.
std::vector<MediaEvent> apply_adapter_update(const nlohmann::json& item, SharedAdapterState& shared, NameCache& names,
                                             const MappingSeams& seams);

// Empties the state; sends SessionsChanged when it held a session (dropped when nobody listens).
void clear_adapter_state(SharedAdapterState& shared, const support::Sender<MediaEvent>& events);

}  // namespace corvalin::media::macos
