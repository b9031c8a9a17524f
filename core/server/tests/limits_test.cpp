// The limits the server puts on what faces the network, over real loopback sockets.

#include "core/server/limits.hpp"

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

TEST_F(LimitsTest, ConnectionsOverACapAreClosedAtOnceWhileAPairedPhoneWorks) {
  struct Case {
    const char* name;
    ServerLimits limits;
  };
  const Case cases[] = {
      {.name = "per peer", .limits = {.unauthenticated_per_peer = 3}},
      {.name = "not authenticated", .limits = {.unauthenticated_connections = 3}},
      {.name = "in all", .limits = {.connections = 4}},  // the paired phone and three others
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.limits);
    auto paired = paired_phone();
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(testing::connect_silent(port_));
    EXPECT_FALSE(TestPhone::connect(port_));  // a well-behaved phone is refused too while the cap is full
    const int excess = testing::connect_silent(port_);
    EXPECT_TRUE(testing::peer_closes(excess, 10s));
    ::close(excess);

    paired->send(json{{"type", "command"}, {"action", "set_volume"}, {"level", 20}});
    EXPECT_TRUE(volume_becomes(0.2f));
    EXPECT_TRUE(answers(*paired));
    for (int fd : waiting) ::close(fd);
    ASSERT_TRUE(volume_->set_output_volume(0.5f));
  }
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

TEST_F(LimitsTest, AnOriginOfAnotherSiteIsRefusedWith403) {
  serve();
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {.origin = std::nullopt, .refusal = std::nullopt},
      {.origin = "http://127.0.0.1:" + std::to_string(port_), .refusal = std::nullopt},
      {.origin = "http://evil.example", .refusal = "HTTP 403"},
      {.origin = "null", .refusal = "HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    auto connected = TestPhone::connect(port_, {.origin = c.origin});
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
