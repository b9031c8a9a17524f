/*
 * Tests spawn_bridge against WsTestServer on loopback. Each test spawns a bridge for "central-1"
 * with the secret "the-secret", sends lines through its BridgeEnd, and reads BridgeReply values
 * from the unbounded channel the fixture owns. The server's commands produce pings, binary frames,
 * unasked pongs and closes, which show what the bridge relays. Its recorded requests and
 * connection counts show the handshake and when the bridge lets go of its connection.
 */
#include "core/bluetooth/bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/bluetooth/testing/ws_test_server.hpp"
#include "support/runtime.hpp"

namespace corvalin::bluetooth {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::WsTestServer;

class BridgeTest : public ::testing::Test {
 protected:
  std::unique_ptr<BridgeEnd> bridge(std::uint16_t port, BridgeLimits limits = {}) {
    return spawn_bridge(runtime.executor(), "central-1", port, "the-secret", reply_tx, limits);
  }

  // The next reply, waiting at most a few seconds.
  std::optional<BridgeReply> next_reply() {
    // Blocks the test thread for up to 5 s while the runtime's threads run the bridge.
    auto reply = reply_rx.recv_blocking_until(std::chrono::steady_clock::now() + 5s);
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }

  // The next reply's message; a missing reply fails the comparison instead of being dereferenced.
  std::string next_message() {
    auto reply = next_reply();
    return reply ? reply->message : "(no reply)";
  }

  // A bridge whose line channel refuses lines has ended.
  static bool ended(BridgeEnd& end) {
    // Every probe that is accepted is a real line sent to the bridge; the check turns true once
    // send_line refuses.
    return eventually([&] { return !end.send_line("probe"); });
  }

  support::Runtime runtime{2};
  // Declared before the two references, which bind to its members and would dangle if it came
  // later.
  std::pair<ReplySender, ReplyReceiver> replies = support::unbounded<BridgeReply>();
  ReplySender& reply_tx = replies.first;
  ReplyReceiver& reply_rx = replies.second;
};

TEST_F(BridgeTest, ConnectsToTheBluetoothPathWithItsSecretAndWithoutAnOrigin) {
  EXPECT_EQ(bridge_url(4000), "ws://127.0.0.1:4000/bluetooth");
  WsTestServer server(runtime.executor());
  auto end = bridge(server.port());
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  const auto request = server.requests()[0];
  EXPECT_EQ(request.target, "/bluetooth");
  EXPECT_EQ(request.host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(request.has_origin);
  EXPECT_EQ(request.bridge_secret, "the-secret");
}

TEST_F(BridgeTest, LinesAndRepliesPassUnchanged) {
  WsTestServer server(runtime.executor());
  auto end = bridge(server.port());
  // An empty line and UTF-8 text with quotes must arrive unchanged, in order, in both directions.
  const std::vector<std::string> lines = {R"({"type":"ping"})", "", "caf\xc3\xa9 \"x\""};
  for (const auto& line : lines) ASSERT_TRUE(end->send_line(line));
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const auto reply = next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->central, "central-1");
    EXPECT_EQ(reply->message, line);
  }
  EXPECT_EQ(server.messages(), lines);
}

TEST_F(BridgeTest, ControlAndBinaryMessagesReachNoReply) {
  WsTestServer server(runtime.executor());
  auto end = bridge(server.port());
  // "ping:abc" makes the server ping with "abc"; the pong the bridge answers with is what the
  // server records.
  for (const auto* line : {"ping:abc", "binary", "pong"}) ASSERT_TRUE(end->send_line(line));
  ASSERT_TRUE(eventually([&] { return server.pongs() == std::vector<std::string>{"abc"}; }));
  // The binary message and the unasked pong were skipped; the bridge relays on.
  EXPECT_EQ(next_message(), "after binary");
  EXPECT_EQ(next_message(), "after pong");
  // Nothing else is queued, so the binary frame and the unasked pong produced no reply.
  EXPECT_EQ(reply_rx.size(), 0u);
}

TEST_F(BridgeTest, EndsWhenTheServerCloses) {
  WsTestServer server(runtime.executor());
  auto end = bridge(server.port());
  ASSERT_TRUE(end->send_line("close"));
  EXPECT_TRUE(ended(*end));
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

TEST_F(BridgeTest, EndsAtOnceWhenNothingListens) {
  std::uint16_t port = 0;
  {
    // A port that was just free: nothing listens there now.
    boost::asio::ip::tcp::acceptor probe(runtime.executor(), {boost::asio::ip::address_v4::loopback(), 0});
    // The acceptor closes at the end of the block, so the bridge's connect to this port is
    // refused.
    port = probe.local_endpoint().port();
  }
  auto end = bridge(port);
  EXPECT_TRUE(ended(*end));
}

TEST_F(BridgeTest, TheConnectAndHandshakeHaveATimeLimit) {
  WsTestServer silent(runtime.executor(), {.answer_handshake = false});
  // The server accepts the TCP connection but never answers the upgrade, so only the 100 ms limit
  // can end the bridge.
  auto end = bridge(silent.port(), BridgeLimits{.connect_limit = 100ms});
  ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
  EXPECT_TRUE(ended(*end));
  // The open count falling to 0 shows that the bridge closed its socket, not just that it stopped
  // relaying.
  EXPECT_TRUE(eventually([&] { return silent.open_connections() == 0; }));
}

TEST_F(BridgeTest, ServerMessagesAreLimitedInSize) {
  WsTestServer server(runtime.executor());
  // A 64-byte echo fits the limit and is relayed; the 65-byte echo ends the bridge with no reply.
  auto end = bridge(server.port(), BridgeLimits{.read_message_bytes = 64});
  ASSERT_TRUE(end->send_line(std::string(64, 'a')));
  EXPECT_EQ(next_message(), std::string(64, 'a'));
  ASSERT_TRUE(end->send_line(std::string(65, 'a')));
  EXPECT_TRUE(ended(*end));
  EXPECT_EQ(reply_rx.size(), 0u);
}

TEST_F(BridgeTest, DroppingTheEndClosesTheServerConnection) {
  WsTestServer server(runtime.executor());
  auto end = bridge(server.port());
  ASSERT_TRUE(end->send_line("hello"));
  ASSERT_TRUE(next_reply());
  ASSERT_EQ(server.open_connections(), 1u);
  // Destroying the BridgeEnd is the only signal; the server has to see its connection close.
  end.reset();
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

}  // namespace
}  // namespace corvalin::bluetooth
