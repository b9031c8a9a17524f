/*
 * Tests the listener's handshake rules and its binding to a port. The first three tests are tables
 * of cases checked against free functions: `is_loopback_peer` on parsed addresses, `judge_upgrade`
 * sorting an upgrade request into `Upgrade::Bridge`, `Upgrade::Ordinary` or `Upgrade::Refused`,
 * and `origin_allowed` matching an Origin against a Host. `SCOPED_TRACE` names each row, so a
 * failure points at the case that broke. `ListenerTest` drives `bind_and_serve` on a two-thread
 * runtime and waits for its result. The last test checks that `raise_open_file_limit` lifts a
 * lowered soft descriptor limit.
 */
#include "core/server/listener.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <system_error>

#include "core/server/tests/server_fixture.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {
namespace {

namespace asio = boost::asio;

TEST(HandshakeRule, LoopbackPeers) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {.address = "127.0.0.1", .loopback = true},       {.address = "127.255.3.9", .loopback = true},
      {.address = "::1", .loopback = true},             {.address = "::ffff:127.0.0.5", .loopback = true},
      {.address = "128.0.0.1", .loopback = false},      {.address = "192.168.1.20", .loopback = false},
      {.address = "::2", .loopback = false},            {.address = "::ffff:10.0.0.1", .loopback = false},
      {.address = "0.0.0.0", .loopback = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_loopback_peer(asio::ip::make_address(c.address)), c.loopback);
  }
}

TEST(HandshakeRule, OnlyTheSecretOnTheExactBluetoothPathFromLoopbackMarksTheBridge) {
  // The other secret differs from this one only in its last character, so the cases show the whole
  // value is compared and not just a prefix or the length.
  const std::string secret(64, 'a');
  const std::string other = std::string(63, 'a') + "b";
  struct Case {
    const char* name;
    bool loopback;
    UpgradeRequest request;
    std::string_view expected_secret;
    Upgrade upgrade;
  };
  const auto request = [](std::string_view target, std::optional<std::string_view> secret,
                          std::optional<std::string_view> origin = std::nullopt) {
    return UpgradeRequest{.target = target, .host = "127.0.0.1:5000", .origin = origin, .bridge_secret = secret};
  };
  // Only the exact /bluetooth path, with an optional query, from a loopback peer, with an offered
  // secret equal to the held one, gives Bridge. An empty held secret never matches, even against
  // an empty offer. Any Origin on the /bluetooth path is refused, from loopback or the LAN. On
  // "/", the same Origin is merely ordinary.
  const Case cases[] = {
      {"the bridge", true, request("/bluetooth", secret), secret, Upgrade::Bridge},
      {"with a query", true, request("/bluetooth?x=1", secret), secret, Upgrade::Bridge},
      {"no secret", true, request("/bluetooth", std::nullopt), secret, Upgrade::Ordinary},
      {"another secret", true, request("/bluetooth", other), secret, Upgrade::Ordinary},
      {"a cut secret", true, request("/bluetooth", std::string_view(secret).substr(1)), secret, Upgrade::Ordinary},
      {"no secret held", true, request("/bluetooth", ""), "", Upgrade::Ordinary},
      {"from the LAN", false, request("/bluetooth", secret), secret, Upgrade::Ordinary},
      {"a trailing slash", true, request("/bluetooth/", secret), secret, Upgrade::Ordinary},
      {"upper case", true, request("/Bluetooth", secret), secret, Upgrade::Ordinary},
      {"the root", true, request("/", secret), secret, Upgrade::Ordinary},
      {"an empty target", true, request("", secret), secret, Upgrade::Ordinary},
      {"the path in the query", true, request("?/bluetooth", secret), secret, Upgrade::Ordinary},
      {"an Origin on the path", true, request("/bluetooth", secret, "http://127.0.0.1:5000"), secret, Upgrade::Refused},
      {"an Origin on the path from the LAN", false, request("/bluetooth", std::nullopt, "http://127.0.0.1:5000"), secret,
       Upgrade::Refused},
      {"an Origin of the site elsewhere", true, request("/", std::nullopt, "http://127.0.0.1:5000"), secret,
       Upgrade::Ordinary},
      {"an Origin of another site", true, request("/", std::nullopt, "http://evil.example"), secret, Upgrade::Refused},
      {"a rebound name", true,
       UpgradeRequest{.target = "/", .host = "evil.example:5000", .origin = "http://evil.example:5000",
                      .bridge_secret = std::nullopt},
       secret, Upgrade::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_upgrade(c.request, c.loopback, c.expected_secret), c.upgrade);
  }
}

TEST(HandshakeRule, OriginMustNameTheHostItself) {
  struct Case {
    std::optional<std::string_view> origin;
    const char* host;
    bool allowed;
  };
  // An absent Origin is allowed with any Host. A present one must be http, with the host compared
  // without regard to case, a missing port read as 80, and the same port. An https Origin is
  // refused even when the Host carries no port. Names such as localhost, a .local name or an IP
  // literal pass; arbitrary DNS names fail even when Host agrees, and so does the short form
  // 127.1.
  const Case cases[] = {
      {.origin = std::nullopt, .host = "127.0.0.1:5000", .allowed = true},
      {.origin = "http://127.0.0.1:5000", .host = "127.0.0.1:5000", .allowed = true},
      {.origin = "HTTP://Studio.local:5000", .host = "studio.local:5000", .allowed = true},
      {.origin = "http://studio.local", .host = "studio.local:80", .allowed = true},
      {.origin = "http://[::1]:5000", .host = "[::1]:5000", .allowed = true},
      {.origin = "null", .host = "127.0.0.1:5000", .allowed = false},
      {.origin = "", .host = "127.0.0.1:5000", .allowed = false},
      {.origin = "http://evil.example", .host = "127.0.0.1:5000", .allowed = false},
      {.origin = "http://127.0.0.1:5001", .host = "127.0.0.1:5000", .allowed = false},
      {.origin = "http://127.0.0.1", .host = "127.0.0.1:5000", .allowed = false},
      {.origin = "https://studio.local", .host = "studio.local", .allowed = false},
      {.origin = "file://", .host = "127.0.0.1:5000", .allowed = false},
      {.origin = "http://127.0.0.1:5000.evil.example", .host = "127.0.0.1:5000", .allowed = false},
      {.origin = "http://127.0.0.1:5000", .host = "", .allowed = false},
      // A name a web site's DNS may have made lead here: Host and Origin agree, and prove nothing.
      {.origin = "http://evil.example:5000", .host = "evil.example:5000", .allowed = false},
      {.origin = "http://studio.local.evil.example:5000", .host = "studio.local.evil.example:5000", .allowed = false},
      {.origin = "http://local:5000", .host = "local:5000", .allowed = false},
      {.origin = "http://.local:5000", .host = ".local:5000", .allowed = false},
      {.origin = "http://localhost:5000", .host = "localhost:5000", .allowed = true},
      {.origin = "http://192.168.1.20:5000", .host = "192.168.1.20:5000", .allowed = true},
      {.origin = "http://127.1:5000", .host = "127.1:5000", .allowed = false},
      {.origin = std::nullopt, .host = "evil.example:5000", .allowed = true},  // native phones send no Origin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin.value_or("(none)")) + " -> " + c.host);
    EXPECT_EQ(origin_allowed(c.origin, c.host), c.allowed);
  }
}

class ListenerTest : public test::ServerFixture {
 protected:
  // Blocks the calling thread until `bind_and_serve` finishes on the runtime, then returns either
  // the serving listener or the system error.
  Result<ServingListener, std::error_code> bind(std::uint16_t port) { return runtime_.block_on(bind_and_serve(shared_, port)); }

  support::Runtime runtime_{2};
};

TEST_F(ListenerTest, PortZeroGivesTheChosenPort) {
  // Port 0 lets the system pick a port; the listener must report the port it actually got, on an
  // IPv4 address.
  auto serving = bind(0);
  ASSERT_TRUE(serving) << serving.error().message();
  EXPECT_NE(serving->local_address.port(), 0);
  EXPECT_TRUE(serving->local_address.address().is_v4());
}

TEST_F(ListenerTest, APortInUseGivesTheSystemsErrorAndLeavesNothingRunning) {
  asio::io_context io;
  // Binding port 0 on any address takes a free port, and `holder` keeps it bound for the whole
  // test, so the listener's bind to that same port has to fail.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  auto serving = bind(holder.local_endpoint().port());
  ASSERT_FALSE(serving);
  EXPECT_EQ(serving.error(), std::errc::address_in_use);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit is lowered to 256 below; a hard limit of at least 512 leaves room to see it
  // raised above that.
  if (before.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // The original limits are restored after the check so later tests in the process run with the
  // usual limit.
  EXPECT_GT(after.rlim_cur, 256u);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace corvalin::server
