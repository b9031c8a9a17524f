#include "core/server/connection.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/server/listener.hpp"
#include "core/server/log_target.hpp"
#include "core/server/message_handler.hpp"
#include "core/server/pairing.hpp"
#include "core/server/pairing_queue.hpp"
#include "core/server/snapshot.hpp"
#include "core/server/websocket.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What the reader hands the connection task: a text frame, or the end of the connection.
struct Incoming {
  enum class Kind { Text, Ended, Failed } kind = Kind::Ended;
  std::string text;  // the frame, or the error's text for Failed
};

// Reads the phone's frames and hands over text frames one at a time: the channel holds one, so
// the reader is at most one frame ahead and a phone cannot pile frames up in memory. Ping frames
// are answered by the WebSocket layer; binary and pong frames are dropped. Ends after handing over
// the connection's end, or when the connection task has gone.
support::Task<void> read_frames(std::shared_ptr<ConnectionWire> wire, support::BoundedSender<Incoming> frames) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [error, size] = co_await wire->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    Incoming item;
    if (error == beast::websocket::error::closed || error == asio::error::eof ||
        error == asio::error::operation_aborted) {
      item.kind = Incoming::Kind::Ended;
    } else if (error) {
      item = {.kind = Incoming::Kind::Failed, .text = error.message()};
    } else if (!wire->ws.got_text()) {
      continue;
    } else {
      item = {.kind = Incoming::Kind::Text, .text = beast::buffers_to_string(buffer.data())};
    }
    const bool ended = item.kind != Incoming::Kind::Text;
    auto handing = frames.send(std::move(item));
    if (!co_await std::move(handing) || ended) co_return;
  }
}

void report_reader_end(std::exception_ptr error) {
  if (error) support::report_task_failure("read_frames", error);
}

struct Peer {
  std::string ip;         // "" when unreadable
  bool loopback = false;  // false when unreadable
};

Peer read_peer(const tcp::socket& socket) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return {};
  return {.ip = peer.address().to_string(), .loopback = is_loopback_peer(peer.address())};
}

// How the connection is ended when it has to make room for another (from any thread).
ConnectionSlots::Eviction eviction_of(const asio::any_io_executor& strand, const std::shared_ptr<ConnectionWire>& wire) {
  return [strand, weak = std::weak_ptr<ConnectionWire>(wire)] {
    asio::post(strand, [weak] {
      if (const auto wire = weak.lock()) {
        log::debug(log_target, "idle connection ended to make room for another");
        wire->close();
      }
    });
  };
}

// Where the connection stands under the caps. Logged in, it leaves the unauthenticated counts.
// Before that it is idle while it has no pairing request waiting: it may then be ended to make
// room (the Bluetooth bridge's excepted), and it ends by itself once idle for `idle_limit`.
class Standing {
 public:
  Standing(std::shared_ptr<ServerShared> shared, const ClientConnection& connection, ConnectionSlots::Slot& slot,
           std::chrono::milliseconds idle_limit)
      : shared_(std::move(shared)), connection_(connection), slot_(slot), idle_limit_(idle_limit) {}

  // After every event; false once the connection has been idle for too long.
  bool update() {
    if (connection_.authenticated) {
      slot_.authenticate();
      return true;
    }
    const bool idle = !has_waiting_pairing(*shared_, connection_.connection_id);
    slot_.set_idle(idle && !connection_.is_bluetooth);
    if (!idle) {
      idle_since_.reset();
      return true;
    }
    const auto now = Clock::now();
    if (!idle_since_) idle_since_ = now;
    if (now - *idle_since_ < idle_limit_) return true;
    log::debug(log_target, "idle connection ended: no login and no pairing request");
    return false;
  }

 private:
  std::shared_ptr<ServerShared> shared_;
  const ClientConnection& connection_;
  ConnectionSlots::Slot& slot_;
  std::chrono::milliseconds idle_limit_;
  std::optional<Clock::time_point> idle_since_ = Clock::now();
};

// The connection's entries in ServerShared, taken back however the task ends: the queue sender,
// the phone's live-connection entry, its pairing requests; then the desktop hears of the end.
class Registration {
 public:
  Registration(std::shared_ptr<ServerShared> shared, const ClientConnection& connection)
      : shared_(std::move(shared)), connection_(connection) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    shared_->unregister_client(connection_.connection_id, connection_.device_id);
    withdraw_pairings(*shared_, connection_.connection_id);
    if (connection_.name) shared_->agent_events.send(AgentEvent::ClientDisconnected{.device_name = *connection_.name});
  }

 private:
  std::shared_ptr<ServerShared> shared_;
  const ClientConnection& connection_;
};

// Closes the socket when the task ends, so the reader's pending read ends too.
struct WireCloser {
  std::shared_ptr<ConnectionWire> wire;
  ~WireCloser() { wire->close(); }
};

// One registered connection's loop and what it handles. Lives in handle_connection's frame; its
// member coroutines are awaited there, one at a time.
class Session {
 public:
  Session(std::shared_ptr<ServerShared> shared, ClientConnection& connection, MessageSink& sink)
      : shared_(std::move(shared)), connection_(connection), sink_(sink) {}

  // Each returns false when the event ends the connection.
  bool on_tick() {
    expire_pairings(*shared_);
    return true;
  }

  support::Task<bool> on_frame(Result<Incoming, support::RecvError> received) {
    if (!received) co_return false;
    if (received->kind == Incoming::Kind::Failed) log::debug(log_target, "websocket error: " + received->text);
    if (received->kind != Incoming::Kind::Text) co_return false;
    auto handling = handle_client_message(shared_, connection_, sink_, std::move(received->text));
    co_await std::move(handling);
    co_return true;
  }

  support::Task<bool> on_outgoing(Result<OutgoingMessage, support::RecvError> received) {
    if (!received) co_return false;
    if (auto* server = std::get_if<OutgoingMessage::Server>(&received->value))
      co_return static_cast<bool>(co_await send_server_message(sink_, server->message));
    if (auto* decision = std::get_if<OutgoingMessage::PairDecision>(&received->value)) {
      auto deciding = on_decision(std::move(*decision));
      co_await std::move(deciding);
      co_return true;
    }
    co_return false;  // Disconnect
  }

  support::Task<bool> on_broadcast(Result<ServerMessage, support::BroadcastError> received) {
    if (!received) co_return received.error().kind == support::BroadcastError::Kind::Lagged;  // skipped: go on
    ServerMessage& message = *received;
    if (auto* artwork = std::get_if<ServerMessage::ArtworkMessage>(&message.value); artwork && connection_.is_bluetooth)
      limit_artwork_for_bluetooth(*artwork);
    if (auto* state = std::get_if<ServerMessage::State>(&message.value); state && !connection_.player_selection)
      std::erase_if(state->sessions, [](const media::MediaSession& session) { return !session.available; });
    co_return static_cast<bool>(co_await send_server_message(sink_, message));
  }

 private:
  support::Task<void> on_decision(OutgoingMessage::PairDecision decision) {
    auto taken = take_decided_pairing(*shared_, connection_.connection_id, decision.request_id);
    if (!taken) co_return;  // expired (the phone was told) or no longer the head
    if (decision.allow) {
      auto approving = approve_pairing(std::move(*taken), shared_, connection_, sink_);
      co_await std::move(approving);
      co_return;
    }
    const ServerMessage denied = ServerMessage::PairRejected{.reason = "denied"};
    co_await send_server_message(sink_, denied);
  }

  std::shared_ptr<ServerShared> shared_;
  ClientConnection& connection_;
  MessageSink& sink_;
};

}  // namespace

support::Task<void> handle_connection(tcp::socket stream, std::shared_ptr<ServerShared> shared,
                                      ConnectionSlots::Slot slot, ServerLimits limits) {
  const auto strand = co_await asio::this_coro::executor;
  const Peer peer = read_peer(stream);
  const auto wire = std::make_shared<ConnectionWire>(std::move(stream));
  const WireCloser closer{wire};
  slot.on_evict(eviction_of(strand, wire));
  wire->ws.read_message_max(limits.message_size);

  Upgrade upgrade = Upgrade::Ordinary;
  {
    const TimeLimit handshake_limit(strand, wire, limits.handshake_time);
    const std::function<Upgrade(const UpgradeRequest&)> judge = [loopback = peer.loopback, shared](const UpgradeRequest& request) {
      return judge_upgrade(request, loopback, shared->bridge_secret);
    };
    auto handshake = accept_client_handshake(wire->ws, judge);
    const auto accepted = co_await std::move(handshake);
    if (!accepted) {
      log::debug(log_target, "websocket handshake failed: " + accepted.error());
      co_return;
    }
    upgrade = *accepted;
  }

  auto broadcast = shared->server_broadcast.subscribe();
  ClientConnection connection;
  connection.connection_id = shared->take_connection_id();
  auto outgoing = shared->register_client(connection.connection_id);
  connection.is_bluetooth = upgrade == Upgrade::Bridge;
  connection.peer_ip = connection.is_bluetooth ? "Bluetooth" : peer.ip;
  const Registration registration(shared, connection);  // depends on: connection
  Standing standing(shared, connection, slot, limits.unauthenticated_idle_time);

  auto [frames_sender, frames] = support::bounded<Incoming>(1);
  asio::co_spawn(strand, read_frames(wire, std::move(frames_sender)), report_reader_end);
  WebSocketSink sink(wire, limits.send_time);
  Session session(shared, connection, sink);

  auto next_tick = Clock::now();  // the first tick is due at once
  for (bool open = true; open;) {
    const auto wait = std::max(next_tick - Clock::now(), Clock::duration::zero());
    std::optional<support::Done> tick;
    std::optional<Result<Incoming, support::RecvError>> frame;
    std::optional<Result<OutgoingMessage, support::RecvError>> out;
    std::optional<Result<ServerMessage, support::BroadcastError>> pushed;
    if (connection.authenticated) {
      std::tie(tick, frame, out, pushed) =
          co_await support::select(support::sleep_for(wait), frames.recv(), outgoing.recv(), broadcast.recv());
    } else {
      std::tie(tick, frame, out) = co_await support::select(support::sleep_for(wait), frames.recv(), outgoing.recv());
    }
    if (!tick && !frame && !out && !pushed) break;  // the task itself was cancelled

    if (tick) {
      open = session.on_tick();
      next_tick = Clock::now() + pairing_tick;
    }
    if (open && frame) {
      auto handling = session.on_frame(std::move(*frame));
      open = co_await std::move(handling);
    }
    if (open && out) {
      auto handling = session.on_outgoing(std::move(*out));
      open = co_await std::move(handling);
    }
    if (open && pushed) {
      auto handling = session.on_broadcast(std::move(*pushed));
      open = co_await std::move(handling);
    }
    open = open && standing.update();
  }
}

}  // namespace corvalin::server
