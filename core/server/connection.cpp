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

using Received = OutgoingMessage::Received;

// Reads the phone's frames and puts them on the connection's queue one at a time: after each text
// frame it waits for the connection's go-ahead, so it is at most one frame ahead and a phone
// cannot pile frames up in memory. Ping frames are answered by the WebSocket layer; binary and
// pong frames are dropped. Ends after handing over the connection's end, or when the connection
// task has gone.
support::Task<void> read_frames(std::shared_ptr<ConnectionWire> wire, support::Sender<OutgoingMessage> queue,
                                support::Receiver<char> go_ahead) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [error, size] = co_await wire->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    Received item;
    if (error == beast::websocket::error::closed || error == asio::error::eof ||
        error == asio::error::operation_aborted) {
      item.kind = Received::Kind::Ended;
    } else if (error) {
      item = {.kind = Received::Kind::Failed, .text = error.message()};
    } else if (!wire->ws.got_text()) {
      continue;
    } else {
      item = {.kind = Received::Kind::Text, .text = beast::buffers_to_string(buffer.data())};
    }
    const bool ended = item.kind != Received::Kind::Text;
    // The connection task handles the frame at once, on this thread, before this goes on.
    if (!queue.hand_over(std::move(item)) || ended) co_return;
    auto waiting = go_ahead.recv();
    if (!co_await std::move(waiting)) co_return;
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
      if (!authenticated_) slot_.authenticate();
      authenticated_ = true;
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

  // When the connection has to look again: the end of its idle time; nothing while it is logged
  // in or has a request waiting.
  std::optional<Clock::time_point> deadline() const {
    if (authenticated_ || !idle_since_) return std::nullopt;
    return *idle_since_ + idle_limit_;
  }

 private:
  std::shared_ptr<ServerShared> shared_;
  const ClientConnection& connection_;
  ConnectionSlots::Slot& slot_;
  std::chrono::milliseconds idle_limit_;
  std::optional<Clock::time_point> idle_since_ = Clock::now();
  bool authenticated_ = false;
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
  Session(std::shared_ptr<ServerShared> shared, ClientConnection& connection, MessageSink& sink,
          support::BroadcastReceiver<SharedFrame> broadcast, support::BoundedSender<char> go_ahead)
      : shared_(std::move(shared)),
        connection_(connection),
        sink_(sink),
        broadcast_(std::move(broadcast)),
        go_ahead_(std::move(go_ahead)) {}

  // Handles one item of the connection's queue; false when it ends the connection.
  support::Task<bool> on_item(OutgoingMessage item) {
    if (auto* received = std::get_if<Received>(&item.value)) {
      auto handling = on_frame(std::move(*received));
      co_return co_await std::move(handling);
    }
    if (auto* server = std::get_if<OutgoingMessage::Server>(&item.value))
      co_return static_cast<bool>(co_await send_server_message(sink_, server->message));
    if (auto* decision = std::get_if<OutgoingMessage::PairDecision>(&item.value)) {
      auto deciding = on_decision(std::move(*decision));
      co_await std::move(deciding);
      co_return true;
    }
    if (std::holds_alternative<OutgoingMessage::BroadcastWaiting>(item.value)) {
      auto forwarding = forward_broadcasts();
      co_return co_await std::move(forwarding);
    }
    co_return false;  // Disconnect
  }

  // Once the connection is logged in: asks to be told of broadcasts and forwards those that
  // waited for the login, after everything the login itself sent.
  support::Task<bool> after_login() {
    if (broadcast_noted_ || !connection_.authenticated) co_return true;
    const auto queue = shared_->client_queue(connection_.connection_id);
    if (!queue) co_return false;
    broadcast_noted_ = shared_->server_broadcast.notify(connection_.connection_id, *queue);
    auto forwarding = forward_broadcasts();
    co_return co_await std::move(forwarding);
  }

 private:
  support::Task<bool> on_frame(Received received) {
    if (received.kind == Received::Kind::Failed) log::debug(log_target, "websocket error: " + received.text);
    if (received.kind != Received::Kind::Text) co_return false;
    auto handling = handle_client_message(shared_, connection_, sink_, std::move(received.text));
    co_await std::move(handling);
    (void)go_ahead_.try_hand_over(0);  // the reader reads on at once
    co_return true;
  }

  // Sends every broadcast message waiting in the receiver, oldest first; a receiver that fell
  // behind skips what it missed. The note is cleared first, so a message sent meanwhile brings a
  // new one.
  support::Task<bool> forward_broadcasts() {
    broadcast_noted_->exchange(false, std::memory_order_acq_rel);
    for (;;) {
      auto received = broadcast_.try_recv();
      if (!received) {
        const auto kind = received.error().kind;
        if (kind == support::BroadcastError::Kind::Lagged) continue;
            co_return kind != support::BroadcastError::Kind::Closed;
      }
      auto text = (*received)->text_for(connection_.is_bluetooth, connection_.player_selection);
      auto sending = sink_.send_shared(std::move(text));
      if (!co_await std::move(sending)) co_return false;
    }
  }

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
  support::BroadcastReceiver<SharedFrame> broadcast_;
  support::BoundedSender<char> go_ahead_;
  std::shared_ptr<std::atomic<bool>> broadcast_noted_;  // set once logged in
};

}  // namespace

support::Task<void> handle_connection(tcp::socket stream, std::shared_ptr<ServerShared> shared,
                                      ConnectionSlots::Slot slot, ServerLimits limits) {
  const auto strand = co_await asio::this_coro::executor;
  const Peer peer = read_peer(stream);
  // Every frame leaves at once: a message written right after another (the "state" after
  // "hello_ok") must not wait for the phone to acknowledge the first.
  boost::system::error_code no_delay_error;
  stream.set_option(tcp::no_delay(true), no_delay_error);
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

  // The reader shares the queue: the task waits on it alone.
  auto [go_ahead, go_ahead_receiver] = support::bounded<char>(1);
  asio::co_spawn(strand, read_frames(wire, *shared->client_queue(connection.connection_id), std::move(go_ahead_receiver)),
                 report_reader_end);
  WebSocketSink sink(strand, wire, limits.send_time);
  Session session(shared, connection, sink, std::move(broadcast), std::move(go_ahead));

  for (bool open = standing.update(); open;) {
    const auto deadline = standing.deadline();
    auto receiving = deadline ? outgoing.recv_until(*deadline) : outgoing.recv();
    auto item = co_await std::move(receiving);
    if (item) {
      auto handling = session.on_item(std::move(*item));
      open = co_await std::move(handling);
    } else if (item.error() != support::RecvError::TimedOut) {
      break;  // the task was cancelled
    }
    open = open && standing.update();
    if (open) {
      auto forwarding = session.after_login();
      open = co_await std::move(forwarding);
    }
  }
}

}  // namespace corvalin::server
