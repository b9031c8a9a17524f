/*
 * Keeps the shared adapter state in step with the stream's reports and derives the media events
 * each report causes. apply_adapter_update maps the JSON to a session. Under the lock it then
 * compares that session with the stored one, replaces the session and artwork, and builds the
 * events. decode_artwork and recognise_image_type serve the artwork part. clear_adapter_state
 * resets everything and sends its event after releasing the lock.
 */
#include "core/media/macos/adapter_state.hpp"

#include <algorithm>
#include <array>

#include "support/ids.hpp"

namespace corvalin::media::macos {

namespace {

// The size test keeps the comparison inside the span; characters are compared as unsigned bytes.
bool starts_with(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view signature) {
  return bytes.size() >= offset + signature.size() &&
         std::equal(signature.begin(), signature.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char expected, std::uint8_t byte) { return static_cast<std::uint8_t>(expected) == byte; });
}

// Whether the session the system reports as playing is another one than before, for listeners of
// CurrentSessionChanged: another id, or another item.
bool another_item(const MediaSession& before, const MediaSession& now) {
  // Position, status and other fields are left out, so a track whose position advances is still
  // the same item.
  return before.id != now.id || before.title != now.title || before.artist != now.artist || before.album != now.album;
}

}  // namespace

std::string recognise_image_type(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, 0, "\x89PNG")) return "image/png";
  if (starts_with(bytes, 0, "GIF8")) return "image/gif";
  if (bytes.size() >= 12 && starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) return "image/webp";
  // Any other bytes, image or not, are labelled JPEG.
  return "image/jpeg";
}

std::optional<Artwork> decode_artwork(std::string_view base64_text, const nlohmann::json& item) {
  std::optional<support::Bytes> bytes = support::base64_decode(base64_text);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string mime_type;
  if (auto given = item.find("artworkMimeType"); given != item.end() && given->is_string()) {
    mime_type = given->get<std::string>();
  }
  // An empty "artworkMimeType" string also falls back to recognition from the bytes.
  if (mime_type.empty()) mime_type = recognise_image_type(*bytes);
  return Artwork{std::move(*bytes), std::move(mime_type)};
}

std::vector<MediaEvent> apply_adapter_update(const nlohmann::json& item, SharedAdapterState& shared, NameCache& names,
                                             const MappingSeams& seams) {
  // The mapping runs before the lock is taken.
  std::optional<MediaSession> session = session_from_now_playing(item, names, seams);
  std::optional<std::string> artwork_text;
  if (item.is_object()) {
    if (auto data = item.find("artworkData"); data != item.end() && data->is_string()) {
      artwork_text = data->get<std::string>();
    }
  }

  std::vector<MediaEvent> events;
  std::lock_guard lock(shared.mutex);
  AdapterState& state = shared.state;
  std::optional<MediaSession> old_session;
  if (!state.sessions.empty()) old_session = state.sessions.front();

  bool current_changed = false;
  // When the session disappears, no CurrentSessionChanged is sent, and with no current session
  // left no ArtworkChanged follows either; only SessionsChanged is sent.
  if (session && (!old_session || another_item(*old_session, *session))) {
    events.emplace_back(MediaEvent::CurrentSessionChanged{session->id});
    current_changed = true;
  } else if (old_session && !session) {
    current_changed = true;
  }
  // This uses full equality, unlike another_item, so a change of position or status still yields
  // SessionsChanged.
  const bool sessions_equal = old_session == session;

  state.current_session_id = session ? std::optional<std::string>(session->id) : std::nullopt;
  state.sessions.clear();
  if (session) state.sessions.push_back(std::move(*session));

  bool artwork_changed = false;
  // Repeated identical text is not decoded again; a text that fails to decode leaves artwork empty
  // while artwork_text is still stored.
  if (artwork_text != state.artwork_text) {
    artwork_changed = true;
    if (artwork_text) {
      state.artwork = decode_artwork(*artwork_text, item);
    } else {
      state.artwork.reset();
    }
    state.artwork_text = std::move(artwork_text);
  }
  state.artwork_session_id = state.current_session_id;

  if ((artwork_changed || current_changed) && state.current_session_id) {
    // Without artwork the event carries no data and an empty MIME type, so a session that has no
    // artwork is reported too.
    MediaEvent::ArtworkChanged changed{*state.current_session_id, std::nullopt, ""};
    if (state.artwork) {
      changed.data = state.artwork->data;
      changed.mime_type = state.artwork->mime_type;
    }
    events.emplace_back(std::move(changed));
  }
  if (!sessions_equal) events.emplace_back(MediaEvent::SessionsChanged{});
  return events;
}

void clear_adapter_state(SharedAdapterState& shared, const support::Sender<MediaEvent>& events) {
  bool held_sessions = false;
  {
    std::lock_guard lock(shared.mutex);
    held_sessions = !shared.state.sessions.empty();
    shared.state = AdapterState{};
  }
  // The event is sent after the lock is released; a send that finds no listener is ignored.
  if (held_sessions) (void)events.send(MediaEvent::SessionsChanged{});
}

}  // namespace corvalin::media::macos
