#pragma once

// The server broadcast: every message is written as JSON once and shared as bytes by every phone
// that receives it. Connections subscribe at once (so nothing broadcast after their start is
// lost) and, once logged in, register to be told when something waits: a connection parks on its
// own queue alone, and a broadcast puts one note on it however many messages came meanwhile.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/server/guarded.hpp"
#include "core/server/outgoing_message.hpp"
#include "core/server/wire.hpp"
#include "support/channel.hpp"

namespace corvalin::server {

// One broadcast message and its JSON text in the two forms a phone may receive: whole, and
// trimmed (a "state" with only the available sessions for a phone without player selection; an
// "artwork" within the Bluetooth limit for the Bluetooth bridge). Each text is written once, by
// whichever connection needs it first. Thread-safe.
class BroadcastFrame {
 public:
  explicit BroadcastFrame(ServerMessage message) : message_(std::move(message)) {}

  const ServerMessage& message() const { return message_; }

  // The text this connection receives.
  std::shared_ptr<const std::string> text_for(bool is_bluetooth, bool player_selection) const;

 private:
  bool trimmed_for(bool is_bluetooth, bool player_selection) const;

  ServerMessage message_;
  mutable std::once_flag whole_once_;
  mutable std::once_flag trimmed_once_;
  mutable std::shared_ptr<const std::string> whole_;
  mutable std::shared_ptr<const std::string> trimmed_;
};

using SharedFrame = std::shared_ptr<const BroadcastFrame>;

// The sending side of the broadcast (capacity: the messages a receiver may fall behind by before
// it skips the oldest), with the connections that want to hear of new messages.
class ServerBroadcast {
 public:
  explicit ServerBroadcast(std::size_t capacity) : frames_(capacity) {}

  // Shares the message with every subscriber and notes it on each registered connection's queue
  // that has no note waiting yet. Dropped when nobody subscribes.
  void send(ServerMessage message) const;

  // A receiver that sees every message sent from now on.
  support::BroadcastReceiver<SharedFrame> subscribe() const { return frames_.subscribe(); }

  // From now on `queue` gets an OutgoingMessage::BroadcastWaiting whenever a message was sent and
  // the returned flag was clear; the flag is set with the note. The connection clears it (with
  // acquire-release ordering) before it reads its receiver dry.
  std::shared_ptr<std::atomic<bool>> notify(std::uint64_t connection_id, support::Sender<OutgoingMessage> queue) const;
  // No more notes for that connection.
  void forget(std::uint64_t connection_id) const;

 private:
  struct Listener {
    support::Sender<OutgoingMessage> queue;
    std::shared_ptr<std::atomic<bool>> noted;
  };

  support::BroadcastSender<SharedFrame> frames_;
  mutable Guarded<std::map<std::uint64_t, std::shared_ptr<const Listener>>> listeners_;
};

}  // namespace corvalin::server
