// The connection task over real loopback sockets: the handshake, the four sources, the filters
// and the teardown.

#include "core/server/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/server/outgoing_message.hpp"
#include "core/server/snapshot.hpp"
#include "core/server/tests/connection_fixture.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace corvalin::server {
namespace {

using namespace std::chrono_literals;
using test::json;
using testing::TestPhone;

// Adds a helper that fills the pairing queue to two requests, on top of the fixture's real
// listener and phones.
class ConnectionTest : public test::ConnectionFixture {
 protected:
  // Two phones waiting to pair, the first shown to the user; the request id of the first.
  std::string two_waiting(TestPhone& first, TestPhone& second) {
    // The first request goes to an empty queue, so it becomes the head at position 0; the second
    // waits behind it at position 1.
    first.send(pair_request("phone-1"));
    const auto head = first.receive_type("pair_pending");
    second.send(pair_request("phone-2"));
    const auto behind = second.receive_type("pair_pending");
    EXPECT_TRUE(head && behind && behind->at("queue_position") == 1);
    // Takes the agent events produced so far, so callers check only the events that follow.
    agent_events();
    return head ? head->at("request_id").get<std::string>() : "";
  }
};

TEST_F(ConnectionTest, APhonePairsAndASecondConnectionLogsInWithTheToken) {
  catalog_->set_sessions({test::session("music")});
  catalog_->set_current_session_id("music");
  catalog_->set_artwork("music", media::Artwork{.data = {1, 2, 3}, .mime_type = "image/png"});
  auto first = phone();
  // Before any login, `identify` is still answered, while a command only gets `auth_required`.
  first->send(json{{"type", "identify"}});
  EXPECT_EQ(first->receive_type("desktop_info")->at("device_id"), "desk-1");
  first->send(json{{"type", "command"}, {"action", "play"}});
  EXPECT_TRUE(first->receive_type("auth_required"));

  first->send(pair_request("phone-1"));
  const auto pending = first->receive_type("pair_pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->at("queue_position"), 0);
  ASSERT_TRUE(shared_->decide_pairing(pending->at("request_id").get<std::string>(), true));
  const auto ok = first->receive_type("pair_ok");
  ASSERT_TRUE(ok);
  // After `pair_ok`, the same connection gets the snapshot: first the state with the current
  // session, then that session's artwork.
  EXPECT_EQ(first->receive_type("state")->at("active_session_id"), "music");
  EXPECT_EQ(first->receive_type("artwork")->at("data_base64"), "AQID");

  auto second = phone();
  second->send(hello(ok->at("token")));
  EXPECT_TRUE(second->receive_type("hello_ok"));
  EXPECT_TRUE(second->receive_type("state"));
  // `set_volume` sends no reply. The first frame read is therefore the snapshot's artwork, still
  // queued after the state read above, and the next is the pong.
  second->send(json{{"type", "command"}, {"action", "set_volume"}, {"level", 30}});
  second->send(json{{"type", "ping"}});
  EXPECT_EQ(json::parse(*second->receive()), json::parse(R"({"type":"artwork","session_id":"music","media_revision":0,"mime":"image/png","data_base64":"AQID"})"));
  EXPECT_EQ(json::parse(*second->receive()), json::parse(R"({"type":"pong"})"));  // the command itself had no reply
  // A level of 30 reaches the volume source as 0.3.
  EXPECT_FLOAT_EQ(volume_->output_state().volume, 0.3f);
}

TEST_F(ConnectionTest, ControlFramesAndBinaryFrames) {
  auto phone_a = phone();
  // The ping's payload must come back in a pong, which `pongs()` records.
  EXPECT_TRUE(phone_a->send_ping("abc"));
  EXPECT_TRUE(phone_a->send_binary("\x01\x02"));
  EXPECT_TRUE(answers(*phone_a));  // the binary frame was dropped, the connection stays
  EXPECT_EQ(phone_a->pongs(), std::vector<std::string>{"abc"});
}

// Exactly `count` bytes from `fd` ("" when the peer ended or went quiet first).
std::string read_exact(int fd, std::size_t count) {
  // Loops because `recv` may return fewer bytes than asked for. A return of 0 (peer closed) or -1
  // (error, or the receive timeout that the caller set) gives "".
  std::string bytes(count, '\0');
  for (std::size_t got = 0; got < count;) {
    const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Sends `request` on a new raw connection and reads the head of the answer; the socket stays open
// for the caller, who closes it ("" and -1 when the peer ended first).
std::pair<int, std::string> raw_request(std::uint16_t port, const std::string& request) {
  const int raw = testing::connect_silent(port);
  if (raw < 0) return {-1, ""};
  // Each `recv` on this socket gives up after 10 s, so a silent server fails the test instead of
  // hanging it.
  const timeval wait{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::write(raw, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {raw, ""};
  std::string head;
  // Reads one byte at a time so it stops right after the blank line: any frame bytes that follow
  // stay on the socket for the caller.
  while (!head.ends_with("\r\n\r\n")) {
    const std::string byte = read_exact(raw, 1);
    if (byte.empty()) return {raw, head};
    head += byte;
  }
  return {raw, head};
}

std::string upgrade_request(const std::string& path, const std::string& extra_headers = "") {
  // Each extra header must end in CRLF; the final CRLF ends the head.
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extra_headers + "\r\n";
}

// Every answer the listener gives, whether success, interim, error or refusal, must leave out a
// Server header.
TEST_F(ConnectionTest, NoAnswerNamesTheServer) {
  serve();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // With "Expect: 100-continue", the head read ends at the first blank line, so only the interim
  // 100 answer is seen.
  const Case cases[] = {
      {.name = "upgrade", .request = upgrade_request("/"), .status = "HTTP/1.1 101"},
      {.name = "upgrade expecting 100-continue", .request = upgrade_request("/", "Expect: 100-continue\r\n"),
       .status = "HTTP/1.1 100"},
      {.name = "not an upgrade", .request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", .status = "HTTP/1.1 400"},
      {.name = "another WebSocket version", .request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       .status = "HTTP/1.1 426"},
      {.name = "refused origin", .request = upgrade_request("/", "Origin: http://evil.example\r\n"),
       .status = "HTTP/1.1 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [raw, head] = raw_request(port_, c.request);
    ASSERT_GE(raw, 0);
    EXPECT_TRUE(head.starts_with(c.status)) << head;
    // Lowercasing and requiring a preceding CRLF match a header line of any case, but not the text
    // "server:" inside another value.
    EXPECT_EQ(support::to_lower(head).find("\r\nserver:"), std::string::npos) << head;
    ::close(raw);
  }
}

TEST_F(ConnectionTest, ALongMessageGoesOutAsOneFrame) {
  serve();
  const auto [raw, response] = raw_request(port_, upgrade_request("/"));
  ASSERT_GE(raw, 0);
  ASSERT_TRUE(response.starts_with("HTTP/1.1 101")) << response;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (shared_->clients.copy().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto clients = shared_->clients.copy();
  ASSERT_EQ(clients.size(), 1u);

  const std::string artwork(20000, 'A');
  shared_->send_to_client(clients.begin()->first,
                          OutgoingMessage::Server{ServerMessage::ArtworkMessage{
                              .session_id = "s", .media_revision = 1, .mime = "image/png", .data_base64 = artwork}});
  const std::string head = read_exact(raw, 4);
  ASSERT_EQ(head.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x81u);  // the final frame of a text message
  ASSERT_EQ(static_cast<unsigned char>(head[1]), 126u);   // unmasked, a 16-bit length follows
  // The 16-bit length is big-endian: bytes 0x4E 0x3A would mean 78 * 256 + 58 = 20026. The
  // 20000-character payload plus its JSON keys always falls between 126 and 65535, which is the
  // range for this form.
  const std::size_t length = static_cast<unsigned char>(head[2]) * 256u + static_cast<unsigned char>(head[3]);
  // With exceptions off, a short or broken read parses to a discarded value, and `is_object` then
  // fails.
  const auto message = json::parse(read_exact(raw, length), nullptr, false);
  ASSERT_TRUE(message.is_object());
  EXPECT_EQ(message.value("data_base64", ""), artwork);
  ::close(raw);
}

// A failed upgrade between two good phones must not use up a connection id, log more than one
// debug line, or raise an agent event.
TEST_F(ConnectionTest, AFailedHandshakeTakesNoConnectionId) {
  log::ScopedCapture capture;
  auto first = phone();
  const int raw = testing::connect_silent(port_);
  ASSERT_GE(raw, 0);
  const std::string not_an_upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(raw, not_an_upgrade.data(), not_an_upgrade.size()), static_cast<ssize_t>(not_an_upgrade.size()));
  EXPECT_TRUE(testing::peer_closes(raw, 10s));
  ::close(raw);
  auto second = phone();
  EXPECT_TRUE(answers(*second));
  const auto clients = shared_->clients.copy();
  std::vector<std::uint64_t> ids;
  for (const auto& entry : clients) ids.push_back(entry.first);
  // Ids 1 and 2 in a row show that the refused request in between took none.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
  std::size_t failures = 0;  // the error's text is the WebSocket layer's own
  for (const auto& record : capture->records())
    if (record.level == log::Level::Debug && record.message.starts_with("websocket handshake failed: ")) ++failures;
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(agent_events().empty());
}

TEST_F(ConnectionTest, OnlyTheBridgesSecretOnTheBluetoothPathMarksTheBridge) {
  serve();
  const std::string secret = shared_->bridge_secret;
  std::string wrong = secret;
  // Changes only the last character, so this secret differs from the real one by a single
  // character.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string path;
    std::optional<std::string> secret;
    const char* peer_ip;
  };
  // Only an exact secret on the exact path "/bluetooth", with or without a query, is taken as the
  // bridge. A missing, wrong, shortened or empty secret, another path, or a different case all
  // fall back to the loopback address.
  const Case cases[] = {
      {.path = "/bluetooth", .secret = secret, .peer_ip = "Bluetooth"},
      {.path = "/bluetooth?v=1", .secret = secret, .peer_ip = "Bluetooth"},
      {.path = "/bluetooth", .secret = std::nullopt, .peer_ip = "127.0.0.1"},
      {.path = "/bluetooth", .secret = wrong, .peer_ip = "127.0.0.1"},
      {.path = "/bluetooth", .secret = secret.substr(1), .peer_ip = "127.0.0.1"},
      {.path = "/bluetooth", .secret = "", .peer_ip = "127.0.0.1"},
      {.path = "/", .secret = secret, .peer_ip = "127.0.0.1"},
      {.path = "/Bluetooth", .secret = secret, .peer_ip = "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " with " + (c.secret ? "\"" + *c.secret + "\"" : "no secret"));
    testing::PhoneOptions options{.path = c.path};
    if (c.secret) options.headers = {{std::string(bridge_secret_header), *c.secret}};
    auto asking = phone(std::move(options));
    asking->send(pair_request("phone-bt"));
    ASSERT_TRUE(asking->receive_type("pair_pending"));
    EXPECT_EQ(shared_->pending_pairing()->peer_ip, c.peer_ip);
    agent_events();
    // The next case starts with an empty queue: the closed connection withdraws its request.
    asking.reset();
    // Waits up to 10 s for the closed connection's request to leave the queue.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shared_->pending_pairing() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(shared_->pending_pairing());
  }
}

// A token paired over the LAN connection is refused on the bridge connection with `auth_required`.
TEST_F(ConnectionTest, ALanTokenDoesNotLogInThroughTheBridge) {
  auto pairing = phone();
  const std::string token = pair(*pairing, "phone-lan");
  auto bridge = bridge_connection();
  bridge->send(hello(token));
  EXPECT_TRUE(bridge->receive_type("auth_required"));
}

TEST_F(ConnectionTest, BroadcastsWaitForTheLoginAndAreFiltered) {
  auto lan = phone();
  auto bridge = bridge_connection();
  const std::string lan_token = pair(*lan, "phone-lan");
  // Drops what pairing sent, so the next state read is the one that follows the selection change.
  lan->receive_until_quiet(100ms);
  // Player selection is turned on for the LAN phone only; the bridge phone keeps it off.
  lan->send(json{{"type", "enable_player_selection"}});
  ASSERT_TRUE(lan->receive_type("state"));

  // Sent before the bridge's phone logs in: it gets them after its own snapshot.
  const auto big = [](std::size_t size) {
    ServerMessage::ArtworkMessage art{.session_id = "s", .media_revision = 1, .mime = "image/png",
                                      .data_base64 = std::string(size, 'A')};
    return ServerMessage(std::move(art));
  };
  ServerMessage::State state;
  state.sessions = {test::session("a"), test::session("b", false), test::session("c")};
  // Three broadcasts: an artwork exactly at the Bluetooth limit, one a byte over it, and a state
  // with one unavailable session among three.
  shared_->server_broadcast.send(big(bluetooth_artwork_limit));
  shared_->server_broadcast.send(big(bluetooth_artwork_limit + 1));
  shared_->server_broadcast.send(state);

  // A connection that has not logged in gets no broadcasts; they wait until after its snapshot.
  EXPECT_FALSE(bridge->receive(200ms));  // not logged in: nothing yet
  const std::string bt_token = pair(*bridge, "phone-bt");
  ASSERT_FALSE(bt_token.empty());
  ASSERT_TRUE(bridge->receive_type("state"));  // the snapshot
  const auto kept = bridge->receive_type("artwork");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at("data_base64").get<std::string>().size(), bluetooth_artwork_limit);
  const auto cut = bridge->receive_type("artwork");
  ASSERT_TRUE(cut);
  // Over the bridge, an artwork over the limit keeps only its session and revision; `mime` and
  // `data_base64` are dropped. The dump lists keys in sorted order.
  EXPECT_EQ(cut->dump(), R"({"media_revision":1,"session_id":"s","type":"artwork"})");
  const auto bridge_state = bridge->receive_type("state");
  ASSERT_TRUE(bridge_state);
  EXPECT_EQ(bridge_state->at("sessions").size(), 2u);  // available only: no player selection

  EXPECT_TRUE(lan->receive_type("artwork"));
  const auto lan_cut_size = lan->receive_type("artwork");
  ASSERT_TRUE(lan_cut_size);
  // The LAN phone gets the same over-limit artwork whole.
  EXPECT_EQ(lan_cut_size->at("data_base64").get<std::string>().size(), bluetooth_artwork_limit + 1);
  EXPECT_EQ(lan->receive_type("state")->at("sessions").size(), 3u);  // player selection on
  EXPECT_FALSE(lan_token.empty());
}

TEST_F(ConnectionTest, ADenialRejectsAndPromotesTheNextRequest) {
  auto first = phone();
  auto second = phone();
  const std::string head = two_waiting(*first, *second);
  // Denying the head rejects it with "denied", and the second request moves up to position 0.
  ASSERT_TRUE(shared_->decide_pairing(head, false));
  EXPECT_EQ(first->receive_type("pair_rejected")->at("reason"), "denied");
  EXPECT_EQ(second->receive_type("pair_pending")->at("queue_position"), 0);
}

TEST_F(ConnectionTest, AQueuedPhoneThatLeavesPromotesTheNextAndSendsNoEvent) {
  auto first = phone();
  auto second = phone();
  two_waiting(*first, *second);
  // The head leaves before any decision. Its request is withdrawn, and the second request is
  // promoted.
  first->send_close();
  first.reset();
  EXPECT_EQ(second->receive_type("pair_pending")->at("queue_position"), 0);
  const auto events = agent_events();
  // The only event is `PairRequested`; the departing phone, never logged in, adds no disconnect
  // event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AgentEvent::PairRequested>(events[0].value));
}

TEST_F(ConnectionTest, TheServersTimerExpiresRequestsWithoutAnyPhoneActing) {
  auto first = phone();
  auto second = phone();
  const std::string head = two_waiting(*first, *second);
  // The fake clock jumps 120 s. The server's own timer expires the head without any frame from a
  // phone.
  clock_->advance(120s);  // the head's wait is over; the timer notices, no phone sends anything
  EXPECT_EQ(first->receive_type("pair_rejected")->at("reason"), "expired");
  EXPECT_EQ(second->receive_type("pair_pending")->at("queue_position"), 0);
  EXPECT_FALSE(shared_->decide_pairing(head, true));  // too late
  // The next frame is the pong, so no `pair_ok` was queued for the expired request.
  first->send(json{{"type", "ping"}});
  EXPECT_EQ(json::parse(*first->receive()), json::parse(R"({"type":"pong"})"));  // and no pair_ok

  // The promoted request's 120 s wait starts at its promotion, so a second jump is needed to
  // expire it.
  clock_->advance(120s);  // the promoted request's own wait
  EXPECT_EQ(second->receive_type("pair_rejected")->at("reason"), "expired");
  EXPECT_TRUE(shared_->pending_pairings.lock()->empty());

  // The timer rests while the queue is empty and wakes for the next request.
  auto third = phone();
  third->send(pair_request("phone-3"));
  ASSERT_TRUE(third->receive_type("pair_pending"));
  // A request made after the queue emptied still expires, which shows the timer woke again.
  clock_->advance(120s);
  EXPECT_EQ(third->receive_type("pair_rejected")->at("reason"), "expired");
}

TEST_F(ConnectionTest, EveryLoggedInPhoneGetsTheSameTextOfABroadcast) {
  std::vector<std::unique_ptr<TestPhone>> phones;
  for (int i = 0; i < 3; ++i) {
    phones.push_back(logged_in_phone("phone-" + std::to_string(i)));
    // Drains the snapshot's trailing frames, so each phone's next frame is the broadcast.
    phones.back()->receive_until_quiet(100ms);  // the snapshot's artwork
  }
  ServerMessage::State state;
  state.sessions = {test::session("a"), test::session("b", false)};
  state.active_session_id = "a";
  shared_->server_broadcast.send(state);
  std::vector<std::string> texts;
  for (auto& phone : phones) {
    const auto text = phone->receive();
    ASSERT_TRUE(text);
    texts.push_back(*text);
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0], texts[2]);
  // Without player selection only available sessions are sent: one of the two.
  EXPECT_EQ(json::parse(texts[0]).at("sessions").size(), 1u);  // no player selection: available ones
}

TEST_F(ConnectionTest, RemovingAPairedPhoneEndsEachOfItsConnections) {
  auto one = logged_in_phone("phone-1");
  // Pairing the same device id again makes only the newest token valid. Three connections, plus
  // the pairing one, now belong to "phone-1".
  auto two = logged_in_phone("phone-1");  // paired again: only this token works now
  auto pairing = phone();
  const std::string token = pair(*pairing, "phone-1");
  auto three = phone();
  three->send(hello(token));
  ASSERT_TRUE(three->receive_type("hello_ok"));
  agent_events();

  // Removing the device must close all four of its connections, including the one that only
  // paired.
  const auto removed = runtime_.block_on(shared_->remove_paired_device("phone-1"));
  ASSERT_TRUE(removed && removed->removed);
  EXPECT_TRUE(pairing->wait_closed());
  EXPECT_TRUE(three->wait_closed());
  EXPECT_TRUE(one->wait_closed());
  EXPECT_TRUE(two->wait_closed());
  std::size_t disconnected = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Counts `ClientDisconnected` events over repeated polls for up to 10 s, until all four have
  // arrived.
  while (disconnected < 4 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& event : agent_events())
      if (std::holds_alternative<AgentEvent::ClientDisconnected>(event.value)) ++disconnected;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(disconnected, 4u);
  EXPECT_FALSE(shared_->device_connections.copy().contains("phone-1"));
}

TEST_F(ConnectionTest, ShutdownRefusesNewConnectionsWhileOpenOnesGoOn) {
  struct Case {
    const char* name;
    bool drop_sender;
  };
  // Both ways of signalling shutdown are tried: sending true, and dropping the sender.
  const Case cases[] = {{.name = "true sent", .drop_sender = false}, {.name = "sender dropped", .drop_sender = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case binds a new listener, replacing `serving_` from the case before.
    serve();
    auto open = phone();
    if (c.drop_sender) {
      // The sender is moved into a local that dies at the end of this block, which closes the
      // channel.
      const auto dropped = std::move(serving_->server_shutdown);
    } else {
      serving_->server_shutdown.send(true);
    }
    // The accept loop ends, so new connections are refused, but the open phone's connection still
    // answers.
    EXPECT_TRUE(serving_->accept_loop.wait());
    EXPECT_FALSE(TestPhone::connect(port_));
    EXPECT_TRUE(answers(*open));
  }
}

TEST_F(ConnectionTest, ACloseFrameEndsTheConnectionAndReportsThePhoneGone) {
  auto named = logged_in_phone("phone-1");
  agent_events();
  named->send_close();
  EXPECT_TRUE(named->wait_closed());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<AgentEvent> events;
  while (events.empty() && std::chrono::steady_clock::now() < deadline) {
    events = agent_events();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(events.size(), 1u);
  // "Pixel" is the default device name from `pair_request`. The event carries the name the phone
  // paired with.
  EXPECT_EQ(events[0], AgentEvent(AgentEvent::ClientDisconnected{.device_name = "Pixel"}));
  EXPECT_TRUE(shared_->clients.copy().empty());
}

TEST_F(ConnectionTest, AConnectionWhoseTaskIsDestroyedStillTearsDown) {
  std::unique_ptr<TestPhone> named;
  {
    // A runtime and listener of the test's own, so they can be destroyed while the connection task
    // is still suspended.
    support::Runtime own(2);
    auto serving = own.block_on(bind_and_serve(shared_, 0));
    ASSERT_TRUE(serving);
    named = std::move(*TestPhone::connect(serving->local_address.port()));
    ASSERT_FALSE(pair(*named, "phone-1").empty());
    ASSERT_TRUE(named->receive_type("state"));  // sent after PairCompleted
    agent_events();
  }  // the runtime goes with the connection's task still waiting: its frame is destroyed

  // Destroying the task's frame still produces exactly one disconnect event and empties `clients`
  // and `device_connections`.
  const auto events = agent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], AgentEvent(AgentEvent::ClientDisconnected{.device_name = "Pixel"}));
  EXPECT_TRUE(shared_->clients.copy().empty());
  EXPECT_TRUE(shared_->device_connections.copy().empty());
}

}  // namespace
}  // namespace corvalin::server
