// The limits the server puts on what faces the network, over real loopback sockets.

#include "core/server/limits.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/server/tests/connection_fixture.hpp"
#include "support/log.hpp"

namespace corvalin::server {
namespace {

using namespace std::chrono_literals;
using test::json;
using testing::TestPhone;

class LimitsTest : public test::ConnectionFixture {
 protected:
  // A phone that paired on its own connection, so it is authenticated there.
  std::unique_ptr<TestPhone> paired_phone() {
    auto paired = phone();
    EXPECT_FALSE(pair(*paired, "phone-1").empty());
    paired->receive_until_quiet(100ms);
    return paired;
  }

  // A phone connecting from `address` (a loopback address: 127.0.0.0/8 all reaches this host).
  std::unique_ptr<TestPhone> phone_from(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << address;
    return phone({.socket_fd = fd});
  }

  bool volume_becomes(float level) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (volume_->output_state().volume == level) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(LimitsTest, AnOverlongMessageEndsOnlyThatConnection) {
  auto other = phone();
  auto sender = phone();
  sender->send(std::string(message_size_limit, 'x'));  // at the limit: read, and refused as a message
  EXPECT_EQ(sender->receive_type("error")->at("code"), "bad_message");
  sender->send(std::string(2 * message_size_limit, 'x'));
  EXPECT_TRUE(sender->wait_closed());
  EXPECT_TRUE(answers(*other));
}

TEST_F(LimitsTest, APeerThatDoesNotFinishTheHandshakeIsDropped) {
  serve({.handshake_time = 200ms});
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {.name = "silent after connect", .sent = ""},
      {.name = "half a request", .sent = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testing::connect_silent(port_);
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    }
    EXPECT_TRUE(testing::peer_closes(fd, 10s));
    ::close(fd);
  }
}

TEST_F(LimitsTest, ConnectionsOverTheCapOnAllAreClosedAtOnceWhileAPairedPhoneWorks) {
  serve({.connections = 4});  // the paired phone and three others
  auto paired = paired_phone();
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(testing::connect_silent(port_));
  EXPECT_FALSE(TestPhone::connect(port_));
  const int excess = testing::connect_silent(port_);
  EXPECT_TRUE(testing::peer_closes(excess, 10s));
  ::close(excess);

  paired->send(json{{"type", "command"}, {"action", "set_volume"}, {"level", 20}});
  EXPECT_TRUE(volume_becomes(0.2f));
  EXPECT_TRUE(answers(*paired));
  for (int fd : waiting) ::close(fd);
}

TEST_F(LimitsTest, StrangersHoldingEveryPlaceKeepNeitherAPhoneNorTheBridgeOut) {
  config::upsert_paired_device(*shared_->config.lock(), {.device_id = "phone-1", .name = "Pixel",
                                                         .token_hash = config::hash_token("token-1"), .paired_at = 1});
  struct Case {
    const char* name;
    ServerLimits limits;
    std::vector<const char*> strangers;  // their addresses, in the order they connect
  };
  const Case cases[] = {
      {.name = "from the phone's own address", .limits = {.unauthenticated_per_peer = 3},
       .strangers = {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
      {.name = "from other addresses", .limits = {.unauthenticated_connections = 3},
       .strangers = {"127.0.0.2", "127.0.0.3", "127.0.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.limits);
    std::vector<std::unique_ptr<TestPhone>> strangers;
    for (const char* address : c.strangers) {
      strangers.push_back(phone_from(address));
      ASSERT_TRUE(strangers.back() && answers(*strangers.back()));  // upgraded, holding its place
    }

    auto paired = phone_from("127.0.0.1");
    ASSERT_TRUE(paired);
    paired->send(hello("token-1"));
    EXPECT_TRUE(paired->receive_type("hello_ok"));
    EXPECT_TRUE(strangers[0]->wait_closed());  // the oldest of the peer holding the most made room
    auto bridge = bridge_connection();
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(answers(*bridge));
    auto asking = phone_from("127.0.0.1");
    ASSERT_TRUE(asking);
    asking->send(pair_request("phone-2"));
    EXPECT_TRUE(asking->receive_type("pair_pending"));
    EXPECT_TRUE(answers(*paired));
  }
}

// Every loopback address asking to pair as often as it may: all of them are the one local peer,
// so few requests wait and idle connections remain to make room for a paired phone and the bridge.
TEST_F(LimitsTest, ManyLoopbackAddressesAskingToPairKeepNeitherAPhoneNorTheBridgeOut) {
  config::upsert_paired_device(*shared_->config.lock(), {.device_id = "phone-1", .name = "Pixel",
                                                         .token_hash = config::hash_token("token-1"), .paired_at = 1});
  serve({.unauthenticated_connections = 12, .unauthenticated_per_peer = 12});
  std::vector<std::unique_ptr<TestPhone>> strangers;
  for (int address = 2; address < 6; ++address) {
    for (std::size_t request = 0; request < pairing_requests_per_peer_limit; ++request) {
      const std::string from = "127.0.1." + std::to_string(address);
      auto stranger = phone_from(from.c_str());
      if (!stranger) continue;  // refused at accept
      stranger->send(pair_request(from + "-" + std::to_string(request)));
      EXPECT_TRUE(stranger->receive());  // its place in the queue, or the refusal
      strangers.push_back(std::move(stranger));
    }
  }

  auto paired = phone_from("127.0.0.1");
  ASSERT_TRUE(paired);
  paired->send(hello("token-1"));
  EXPECT_TRUE(paired->receive_type("hello_ok"));
  auto bridge = bridge_connection();
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(answers(*bridge));
  EXPECT_TRUE(answers(*paired));
}

TEST_F(LimitsTest, OnlyAnIdleConnectionMakesRoom) {
  serve({.unauthenticated_per_peer = 2});
  auto asking = phone();
  asking->send(pair_request("phone-1"));
  ASSERT_TRUE(asking->receive_type("pair_pending"));
  auto idle = phone();
  ASSERT_TRUE(idle && answers(*idle));

  auto newcomer = phone();  // takes the idle one's place, not the waiting one's
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(idle->wait_closed());
  newcomer->send(pair_request("phone-2"));
  ASSERT_TRUE(newcomer->receive_type("pair_pending"));
  EXPECT_FALSE(TestPhone::connect(port_));  // nobody idle is left to make room
  EXPECT_TRUE(answers(*asking));
  EXPECT_TRUE(answers(*newcomer));
}

TEST_F(LimitsTest, AnIdleConnectionEndsAfterItsTimeWhileWaitingAndLoggedInOnesStay) {
  serve({.unauthenticated_idle_time = 1s});
  auto logged_in = paired_phone();
  auto asking = phone();
  asking->send(pair_request("phone-2"));
  ASSERT_TRUE(asking->receive_type("pair_pending"));
  auto idle = phone();
  ASSERT_TRUE(idle);

  EXPECT_TRUE(idle->wait_closed());
  EXPECT_TRUE(answers(*asking));
  EXPECT_TRUE(answers(*logged_in));
  // Its request denied, the asking phone is idle in turn.
  ASSERT_TRUE(shared_->decide_pairing(shared_->pending_pairing()->request_id, false));
  EXPECT_EQ(asking->receive_type("pair_rejected")->at("reason"), "denied");
  EXPECT_TRUE(asking->wait_closed());
}

TEST_F(LimitsTest, APhoneThatStopsReadingDoesNotHoldAnotherPhonesCommands) {
  // Every command of the stalled phone fails with a long text, so its replies fill its socket and
  // its connection blocks in a send; the other phone's command must go through meanwhile.
  catalog_->set_command_result(make_unexpected(media::MediaError(media::MediaError::Platform{std::string(64 * 1024, 'e')})));
  auto stalled = logged_in_phone("phone-1", {.reading = false});
  auto other = logged_in_phone("phone-2");
  const json failing = {{"type", "command"}, {"action", "next"}, {"session_id", "s"}};
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(stalled->send(failing));
  std::size_t handled = 0;  // until the stalled phone's connection stops handling its commands
  for (std::size_t now = catalog_->call_count("send_command_with_source"); now != handled || handled == 0;
       now = catalog_->call_count("send_command_with_source")) {
    handled = now;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_LT(handled, 400u);  // its socket is full: it is stuck in a send

  other->send(json{{"type", "command"}, {"action", "set_volume"}, {"level", 70}});
  EXPECT_TRUE(volume_becomes(0.7f));
}

TEST_F(LimitsTest, ASendThatTakesTooLongEndsThatConnection) {
  serve({.send_time = 200ms});
  catalog_->set_command_result(make_unexpected(media::MediaError(media::MediaError::Platform{std::string(64 * 1024, 'e')})));
  auto stalled = logged_in_phone("phone-1", {.reading = false});
  auto other = logged_in_phone("phone-2");
  const json failing = {{"type", "command"}, {"action", "next"}, {"session_id", "s"}};
  for (int i = 0; i < 400; ++i) stalled->send(failing);  // the replies fill its socket

  const auto deadline = std::chrono::steady_clock::now() + 10s;  // its connection ends and is unregistered
  while (shared_->device_connections.copy().contains("phone-1") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(shared_->device_connections.copy().contains("phone-1"));
  EXPECT_TRUE(shared_->device_connections.copy().contains("phone-2"));
  EXPECT_TRUE(answers(*other));
}

TEST_F(LimitsTest, SendsThatGoOnForLongerThanTheLimitEachWithinItEndNothing) {
  serve({.send_time = 100ms});
  auto phone = logged_in_phone("phone-1");
  // Pongs sent one after another for six times the limit, each written at once.
  const auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(answers(*phone));
  std::this_thread::sleep_for(250ms);  // past the timer set for the last of them
  EXPECT_TRUE(shared_->device_connections.copy().contains("phone-1"));
  EXPECT_TRUE(answers(*phone));
}

TEST_F(LimitsTest, AnOriginOfAnotherSiteAndAnyOriginOnTheBluetoothPathAreRefusedWith403) {
  serve();
  const std::string same_site = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string path;
    std::optional<std::string> origin;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {.path = "/", .origin = std::nullopt, .refusal = std::nullopt},
      {.path = "/", .origin = same_site, .refusal = std::nullopt},
      {.path = "/", .origin = "http://evil.example", .refusal = "HTTP 403"},
      {.path = "/", .origin = "null", .refusal = "HTTP 403"},
      // A page whose name was rebound to 127.0.0.1 sends Host and Origin alike.
      {.path = "/bluetooth", .origin = same_site, .refusal = "HTTP 403"},
      {.path = "/bluetooth?x", .origin = "null", .refusal = "HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.origin.value_or("(none)"));
    auto connected = TestPhone::connect(
        port_, {.path = c.path, .origin = c.origin,
                .headers = {{std::string(bridge_secret_header), shared_->bridge_secret}}});
    if (c.refusal) {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error(), *c.refusal);
    } else {
      ASSERT_TRUE(connected) << connected.error();
      EXPECT_TRUE(answers(**connected));
    }
  }
}

TEST_F(LimitsTest, AFailingAcceptWarnsOnceAndTheNextConnectionIsAccepted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need free file descriptors (they probe memory through a pipe)";
#endif
  serve();
  log::ScopedCapture capture;
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  for (int fd = ::dup(client); fd >= 0; fd = ::dup(client)) filler.push_back(fd);  // no descriptor left

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (capture->find(log::Level::Warn, "accept failed: Too many open files").empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(350ms);  // several more failed accepts, inside one warning interval

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(capture->find(log::Level::Warn, "accept failed: Too many open files").size(), 1u);
  auto next = phone();
  ASSERT_TRUE(next);
  EXPECT_TRUE(answers(*next));
  ::close(client);
}

}  // namespace
}  // namespace corvalin::server
