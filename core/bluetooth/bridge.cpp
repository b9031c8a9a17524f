#include "core/bluetooth/bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/server/bridge_proof.hpp"
#include "support/runtime.hpp"

namespace corvalin::bluetooth {

namespace {

namespace asio = support::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using WebSocket = websocket::stream<beast::tcp_stream>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class SpawnedBridge final : public BridgeEnd {
 public:
  SpawnedBridge(support::Sender<std::string> lines, support::JoinHandle<void> task)
      : lines_(std::move(lines)), task_(std::move(task)) {}
  // Cancels the task first; the line sender and the handle go after.
  ~SpawnedBridge() override { task_.abort(); }

  bool send_line(std::string line) override { return lines_.send(std::move(line)); }

 private:
  support::Sender<std::string> lines_;
  support::JoinHandle<void> task_;
};

// Lines to the server, one text message each, until the line channel closes or a send fails.
// `ws` lives in run_bridge's frame, which outlives this task.
support::Task<void> send_lines(WebSocket& ws, support::Receiver<std::string>& lines) {
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return;
    ws.text(true);
    auto [error, written] = co_await ws.async_write(asio::buffer(*line), use_tuple);
    if (error) co_return;
  }
}

// Text messages from the server to the reply channel, until the stream ends or the loop is gone.
support::Task<void> receive_messages(WebSocket& ws, const std::string& central, const ReplySender& replies) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [error, read] = co_await ws.async_read(buffer, use_tuple);
    if (error) co_return;
    if (!ws.got_text()) continue;
    if (!replies.send(BridgeReply{central, beast::buffers_to_string(buffer.data())})) co_return;
  }
}

}  // namespace

std::string bridge_url(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + std::string(server::bluetooth_path);
}

std::unique_ptr<BridgeEnd> spawn_bridge(asio::any_io_executor executor, std::string central, std::uint16_t port,
                                        std::string secret, ReplySender replies, BridgeLimits limits) {
  auto [line_tx, line_rx] = support::unbounded<std::string>();
  auto task = support::spawn(std::move(executor),
                             run_bridge(std::move(central), port, std::move(secret), std::move(line_rx),
                                        std::move(replies), limits),
                             "bluetooth bridge");
  return std::make_unique<SpawnedBridge>(std::move(line_tx), std::move(task));
}

support::Task<void> run_bridge(std::string central, std::uint16_t port, std::string secret,
                               support::Receiver<std::string> lines, ReplySender replies, BridgeLimits limits) {
  WebSocket ws(co_await asio::this_coro::executor);
  auto& tcp = beast::get_lowest_layer(ws);
  tcp.expires_after(limits.connect_limit);
  const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), port);
  if (auto [error] = co_await tcp.async_connect(server, use_tuple); error) co_return;
  ws.read_message_max(limits.read_message_bytes);
  ws.set_option(websocket::stream_base::decorator([secret = std::move(secret)](websocket::request_type& request) {
    request.set(server::bridge_secret_header, secret);
  }));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (auto [error] = co_await ws.async_handshake(host, server::bluetooth_path, use_tuple); error) co_return;
  tcp.expires_never();

  // The first side to end cancels the other; leaving closes the connection without a close message.
  co_await support::select(send_lines(ws, lines), receive_messages(ws, central, replies));
}

}  // namespace corvalin::bluetooth
