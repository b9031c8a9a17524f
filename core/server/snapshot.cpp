/*
 * Builds artwork messages and sends a newly authenticated phone its first view of the media: one
 * "state" message with unavailable sessions removed, then one artwork message per catalog session.
 * The state comes from ServerShared::build_state_message and the session list comes from the
 * catalog in a separate query. Each artwork fetch is checked against the session's media revision
 * as it was read before the fetch.
 */
#include "core/server/snapshot.hpp"

#include <algorithm>
#include <utility>

#include "support/ids.hpp"

namespace corvalin::server {

ServerMessage::ArtworkMessage build_artwork_message(std::string session_id, std::uint64_t revision,
                                                   const std::optional<media::Artwork>& artwork) {
  // Without artwork, mime and data_base64 stay unset, while the session id and revision are always
  // filled in.
  ServerMessage::ArtworkMessage message{.session_id = std::move(session_id), .media_revision = revision};
  if (artwork) {
    message.mime = artwork->mime_type;
    message.data_base64 = support::base64_encode(artwork->data);
  }
  return message;
}

void limit_artwork_for_bluetooth(ServerMessage::ArtworkMessage& message) {
  // Example: 40000 base64 characters exceed 32768, so both fields are cleared and only the session
  // id and revision remain; exactly 32768 characters pass unchanged.
  if (message.data_base64 && message.data_base64->size() > bluetooth_artwork_limit) {
    message.mime.reset();
    message.data_base64.reset();
  }
}

namespace {

ServerMessage available_state(ServerShared& shared) {
  ServerMessage state = shared.build_state_message();
  auto& sessions = std::get<ServerMessage::State>(state.value).sessions;
  // Only this message's copy of the session list is filtered; the catalog itself keeps every
  // session.
  std::erase_if(sessions, [](const media::MediaSession& session) { return !session.available; });
  return state;
}

std::vector<std::string> session_ids(media::MediaBackend& catalog) {
  std::vector<std::string> ids;
  for (media::MediaSession& session : catalog.list_sessions()) ids.push_back(std::move(session.id));
  return ids;
}

}  // namespace

support::Task<void> send_initial_snapshot(MessageSink& sink, std::shared_ptr<ServerShared> shared, bool is_bluetooth) {
  const ServerMessage state = available_state(*shared);
  co_await send_server_message(sink, state);

  const std::vector<std::string> ids = session_ids(*shared->catalog);
  for (const std::string& session_id : ids) {
    // Read before the fetch, so a reset_media that runs during the fetch shows up as a changed
    // revision in the check below.
    const std::uint64_t revision = shared->media_revision(session_id);
    auto fetching = support::spawn_blocking([catalog = shared->catalog, session_id] {
      return catalog->artwork_for(session_id);
    });
    const auto fetched = co_await std::move(fetching);
    const std::optional<media::Artwork> artwork = fetched ? *fetched : std::nullopt;  // a failed job: no artwork

    ServerMessage::ArtworkMessage message = build_artwork_message(session_id, revision, artwork);
    if (is_bluetooth) limit_artwork_for_bluetooth(message);
    if (shared->media_revision(session_id) != revision) continue;  // reset meanwhile: the phone forgets it
    const ServerMessage artwork_message = std::move(message);
    co_await send_server_message(sink, artwork_message);
  }
}

}  // namespace corvalin::server
