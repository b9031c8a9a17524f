/*
 * Renders broadcast JSON lazily for each frame and wakes registered connections with at most one
 * note each. A frame renders each of its two texts at most once under std::call_once.
 * ServerBroadcast::send pushes a frame to subscribers, then sets each listener's flag and queues a
 * BroadcastWaiting only when that flag was clear.
 */
#include "core/server/server_broadcast.hpp"

#include <utility>
#include <variant>

#include "core/server/snapshot.hpp"

namespace corvalin::server {

bool BroadcastFrame::trimmed_for(bool is_bluetooth, bool player_selection) const {
  // Artwork is trimmed only for the Bluetooth bridge and a state only for phones without player
  // selection; any other message is always sent whole.
  if (std::holds_alternative<ServerMessage::ArtworkMessage>(message_.value)) return is_bluetooth;
  if (std::holds_alternative<ServerMessage::State>(message_.value)) return !player_selection;
  return false;
}

std::shared_ptr<const std::string> BroadcastFrame::text_for(bool is_bluetooth, bool player_selection) const {
  if (!trimmed_for(is_bluetooth, player_selection)) {
    std::call_once(whole_once_, [this] { whole_ = std::make_shared<const std::string>(write_server_message(message_)); });
    return whole_;
  }
  std::call_once(trimmed_once_, [this] {
    // Trims a copy, so message() and the whole text keep every session and the full artwork.
    ServerMessage trimmed = message_;
    if (auto* artwork = std::get_if<ServerMessage::ArtworkMessage>(&trimmed.value)) limit_artwork_for_bluetooth(*artwork);
    if (auto* state = std::get_if<ServerMessage::State>(&trimmed.value))
      std::erase_if(state->sessions, [](const media::MediaSession& session) { return !session.available; });
    trimmed_ = std::make_shared<const std::string>(write_server_message(trimmed));
  });
  return trimmed_;
}

void ServerBroadcast::send(ServerMessage message) const {
  // A return of 0 means no receiver took the frame, so no connection is noted.
  if (frames_.send(std::make_shared<const BroadcastFrame>(std::move(message))) == 0) return;
  // The notes go out after the lock: a queue's wake may end a connection, which forgets itself.
  std::vector<std::shared_ptr<const Listener>> listening;
  {
    const auto listeners = listeners_.lock();
    listening.reserve(listeners->size());
    for (const auto& [id, listener] : *listeners) listening.push_back(listener);
  }
  for (const auto& listener : listening)
    if (!listener->noted->exchange(true, std::memory_order_acq_rel)) listener->queue.send(OutgoingMessage::BroadcastWaiting{});
}

std::shared_ptr<std::atomic<bool>> ServerBroadcast::notify(std::uint64_t connection_id,
                                                           support::Sender<OutgoingMessage> queue) const {
  auto noted = std::make_shared<std::atomic<bool>>(false);
  listeners_.lock()->insert_or_assign(connection_id, std::make_shared<const Listener>(Listener{std::move(queue), noted}));
  return noted;
}

void ServerBroadcast::forget(std::uint64_t connection_id) const { listeners_.lock()->erase(connection_id); }

}  // namespace corvalin::server
