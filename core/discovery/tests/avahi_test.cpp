// The advertisement against a real avahi-daemon inside a network namespace of the test's own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/discovery/advertisement.hpp"
#include "core/discovery/tests/avahi_sandbox.hpp"
#include "core/discovery/tests/mdns_query.hpp"

namespace corvalin::discovery {
namespace {

using testing::AvahiSandbox;
using testing::BrowsedService;
using testing::find_named;
using namespace std::chrono_literals;

// The expected host names end with this id's first eight characters, as in Studio-0123abcd.local.
const std::string device_id = "0123abcd-4567-4ef0-8123-456789abcdef";

// has and lacks build predicates for browse_until. They copy the name because the lambda outlives
// the call.
auto has(std::string name) {
  return [name](const std::vector<BrowsedService>& services) { return find_named(services, name) != nullptr; };
}

auto lacks(std::string name) {
  return [name](const std::vector<BrowsedService>& services) { return find_named(services, name) == nullptr; };
}

// Each test gets a fresh sandbox in SetUp. sandbox_ goes with the fixture, and its destructor ends
// everything the sandbox started.
class AvahiAdvertisementTest : public ::testing::Test {
 protected:
  void start_sandbox(bool with_daemon) {
    testing::make_sandbox_for_test(with_daemon, sandbox_);
    // When no sandbox could be made, the test is already marked skipped or failed, so gtest runs
    // no test body that would use the null sandbox_. setenv's overwrite flag replaces the bus
    // address that an earlier test of this process set.
    if (!sandbox_) return;
    // Avahi's client library finds the system bus through this variable.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", sandbox_->bus_address().c_str(), 1);
  }
  // NoAvahiDaemonTest overrides this to start only the bus.
  void SetUp() override { start_sandbox(true); }

  // Starts the advertisement from a thread inside the namespace: the responder's thread, which
  // that thread starts, then sees and follows the namespace's interfaces, as the program does there.
  Result<MdnsAdvertisement, std::string> advertise(const std::string& name,
                                                   const AdvertisementSettings& settings = system_advertisement_settings()) {
    // run_inside joins its thread before returning, so `started` is filled whenever entering
    // succeeded and is empty only on the error path below.
    std::optional<Result<MdnsAdvertisement, std::string>> started;
    auto entered = testing::run_inside(sandbox_->netns_path(),
                                       [&] { started.emplace(MdnsAdvertisement::start(name, 4000, device_id, settings)); });
    if (!entered) return make_unexpected(std::move(entered.error()));
    return std::move(*started);
  }

  // The addresses that the responder answers for `label`.local (A records, sorted), queried until
  // they are `expected` or 15 s pass; the last answer.
  std::vector<std::string> host_addresses_until(const std::string& label, const std::vector<std::string>& expected) const {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::vector<std::string> addresses;
    while (true) {
      addresses.clear();
      if (auto answer = testing::query_responder(sandbox_->netns_path(), {label, "local"}, testing::dns_type_a)) {
        for (const auto& record : *answer)
          if (record.type == testing::dns_type_a) addresses.push_back(record.address);
      }
      std::sort(addresses.begin(), addresses.end());
      // The last answer is returned even after the 15 s run out, so the caller's EXPECT_EQ shows
      // what was actually seen.
      if (addresses == expected || std::chrono::steady_clock::now() > deadline) return addresses;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::unique_ptr<AvahiSandbox> sandbox_;
};

TEST_F(AvahiAdvertisementTest, PublishesTheServiceUnderItsOwnHostNameAndWithdrawsIt) {
  auto advertisement = advertise("Alice's MacBook Pro");
  ASSERT_TRUE(advertisement) << advertisement.error();

  auto found = sandbox_->browse_until(has("Alice's MacBook Pro"));
  // Exactly one service is expected because the sandbox's daemon publishes nothing of its own and
  // works on lo only.
  ASSERT_EQ(found.size(), 1u);
  // The apostrophe and the spaces of the instance name become hyphens, and the device id's first
  // eight characters follow.
  EXPECT_EQ(found[0].host, "Alice-s-MacBook-Pro-0123abcd.local");
  EXPECT_EQ(found[0].address, "127.0.0.1");
  EXPECT_EQ(found[0].port, 4000);
  EXPECT_EQ(found[0].txt, (std::vector<std::string>{"id=" + device_id, "name=Alice's MacBook Pro", "ver=1"}));

  // On the wire: the TXT entries in their order, and IPv4 addresses only for the host name.
  auto txt = testing::query_responder(sandbox_->netns_path(), {"Alice's MacBook Pro", "_corvalin", "_tcp", "local"},
                                      testing::dns_type_txt);
  ASSERT_TRUE(txt) << txt.error();
  ASSERT_FALSE(txt->empty());
  // parse_answers keeps TXT strings in packet order, unlike browse, which sorts them.
  EXPECT_EQ(txt->front().txt, (std::vector<std::string>{"id=" + device_id, "name=Alice's MacBook Pro", "ver=1"}));
  // dns_type_any returns every record held for the host name, so the loop can check that none of
  // them is AAAA.
  auto host = testing::query_responder(sandbox_->netns_path(), {"Alice-s-MacBook-Pro-0123abcd", "local"},
                                       testing::dns_type_any);
  ASSERT_TRUE(host) << host.error();
  std::vector<std::string> addresses;
  for (const auto& record : *host) {
    EXPECT_NE(record.type, testing::dns_type_aaaa) << record.address;
    if (record.type == testing::dns_type_a) addresses.push_back(record.address);
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1"}));

  advertisement->withdraw();
  // An empty result means no other instance remains either.
  EXPECT_TRUE(sandbox_->browse_until(lacks("Alice's MacBook Pro")).empty());
}

TEST_F(AvahiAdvertisementTest, ARenameReplacesTheInstanceAndAStoppedDaemonNeverHoldsUpAWithdrawal) {
  // Only withdraw_limit differs from the system settings, so the final withdraw after the daemon
  // stops must return without relying on that limit.
  const AdvertisementSettings settings{.responder = system_advertisement_settings().responder,
                                       .withdraw_limit = std::chrono::hours(1)};  // a wait would hang
  auto current = advertise("Old name", settings);
  ASSERT_TRUE(current) << current.error();
  ASSERT_TRUE(find_named(sandbox_->browse_until(has("Old name")), "Old name"));

  // The old instance is withdrawn before the new one starts, and the move assignment then puts the
  // renamed advertisement in its place.
  current->withdraw();
  auto renamed = advertise("New name", settings);
  ASSERT_TRUE(renamed) << renamed.error();
  *current = std::move(*renamed);
  // Waiting for both conditions makes the single result necessarily the renamed instance.
  auto found = sandbox_->browse_until([](const auto& services) { return has("New name")(services) && lacks("Old name")(services); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "New name");
  EXPECT_EQ(found[0].host, "New-name-0123abcd.local");

  // With the daemon gone, withdraw must return on its own; the test passes only by reaching its
  // end.
  sandbox_->stop_daemon();
  current->withdraw();
}

TEST_F(AvahiAdvertisementTest, ACollidingNameMovesToTheAlternativeWhichStaysTheRegisteredName) {
  // Another program on the same network got there first.
  ASSERT_TRUE(sandbox_->start_client("/usr/bin/avahi-publish", {"-a", "-R", "theirs.local", "127.0.0.1"}));
  ASSERT_TRUE(sandbox_->start_client("/usr/bin/avahi-publish",
                                     {"-s", "-H", "theirs.local", "Studio", "_corvalin._tcp", "5000"}));
  ASSERT_TRUE(find_named(sandbox_->browse_until(has("Studio")), "Studio"));

  auto advertisement = advertise("Studio");
  ASSERT_TRUE(advertisement) << advertisement.error();
  // Ours has to yield and appears as Studio #2 on port 4000, while its TXT name entry keeps the
  // requested Studio.
  const auto found = sandbox_->browse_until(has("Studio #2"));
  const BrowsedService* ours = find_named(found, "Studio #2");
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->port, 4000);
  EXPECT_EQ(ours->txt, (std::vector<std::string>{"id=" + device_id, "name=Studio", "ver=1"}));

  advertisement->withdraw();
  // After our withdrawal, theirs must still be there with its own port 5000.
  const auto after = sandbox_->browse_until(lacks("Studio #2"));
  EXPECT_FALSE(find_named(after, "Studio #2"));
  const BrowsedService* theirs = find_named(after, "Studio");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->port, 5000);
}

TEST_F(AvahiAdvertisementTest, ANameClaimedOnTheNetworkLaterMovesToTheAlternative) {
  auto advertisement = advertise("Studio");
  ASSERT_TRUE(advertisement) << advertisement.error();
  ASSERT_TRUE(find_named(sandbox_->browse_until(has("Studio")), "Studio"));

  // Another responder claims the name and, like any holder, answers again while ours probes anew.
  for (int answer = 0; answer < 6; ++answer) {
    // Six forged answers, 150 ms apart (about 0.9 s in all), keep claiming Studio for
    // elsewhere.local at port 9000 while our responder probes again.
    ASSERT_TRUE(testing::announce_service_record(sandbox_->netns_path(), {"Studio", "_corvalin", "_tcp", "local"},
                                                 {"elsewhere", "local"}, 9000));
    std::this_thread::sleep_for(150ms);
  }
  const auto found = sandbox_->browse_until(has("Studio #2"));
  const BrowsedService* ours = find_named(found, "Studio #2");
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->port, 4000);
  // Only the instance name moves; the host name still derives from the requested Studio.
  EXPECT_EQ(ours->host, "Studio-0123abcd.local");
  const BrowsedService* theirs = find_named(found, "Studio");
  // The forged record need not stay browsable, so it is checked only when present.
  if (theirs) {
    EXPECT_EQ(theirs->port, 9000);
  }

  advertisement->withdraw();
  EXPECT_FALSE(find_named(sandbox_->browse_until(lacks("Studio #2")), "Studio #2"));
}

TEST_F(AvahiAdvertisementTest, TheHostsAddressRecordsFollowTheInterfaces) {
  auto advertisement = advertise("Studio");
  ASSERT_TRUE(advertisement) << advertisement.error();
  // At first the only address on lo is 127.0.0.1.
  ASSERT_EQ(host_addresses_until("Studio-0123abcd", {"127.0.0.1"}), (std::vector<std::string>{"127.0.0.1"}));

  // An address comes (DHCP, another network) and goes again.
  ASSERT_TRUE(sandbox_->configure_network({"address", "add", "10.9.8.7/32", "dev", "lo"}));
  EXPECT_EQ(host_addresses_until("Studio-0123abcd", {"10.9.8.7", "127.0.0.1"}),
            (std::vector<std::string>{"10.9.8.7", "127.0.0.1"}));
  ASSERT_TRUE(sandbox_->configure_network({"address", "del", "10.9.8.7/32", "dev", "lo"}));
  EXPECT_EQ(host_addresses_until("Studio-0123abcd", {"127.0.0.1"}), (std::vector<std::string>{"127.0.0.1"}));
}

TEST_F(AvahiAdvertisementTest, ARestartedDaemonGetsTheRegistrationAgain) {
  auto advertisement = advertise("Studio");
  ASSERT_TRUE(advertisement) << advertisement.error();
  ASSERT_TRUE(find_named(sandbox_->browse_until(has("Studio")), "Studio"));

  // SIGKILL gives the daemon no chance to clean up. start_daemon then starts a fresh one in the
  // same namespace, and our registration must reappear on that daemon by itself.
  sandbox_->stop_daemon(SIGKILL);
  ASSERT_TRUE(sandbox_->start_daemon());
  const auto found = sandbox_->browse_until(has("Studio"));
  const BrowsedService* service = find_named(found, "Studio");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->host, "Studio-0123abcd.local");
  EXPECT_EQ(service->address, "127.0.0.1");
  EXPECT_EQ(service->port, 4000);

  // The new connection serves the withdrawal too.
  advertisement->withdraw();
  EXPECT_TRUE(sandbox_->browse_until(lacks("Studio")).empty());
}

// The same fixture with only the private bus, so the advertisement starts while no daemon exists.
class NoAvahiDaemonTest : public AvahiAdvertisementTest {
 protected:
  void SetUp() override { start_sandbox(false); }
};

TEST_F(NoAvahiDaemonTest, ADaemonStartedLaterGetsTheRegistration) {
  auto advertisement = advertise("Studio");
  // Starting succeeds without a daemon, and the registration must reach the daemon that is started
  // afterwards.
  ASSERT_TRUE(advertisement) << advertisement.error();
  ASSERT_TRUE(sandbox_->start_daemon());
  const auto found = sandbox_->browse_until(has("Studio"));
  const BrowsedService* service = find_named(found, "Studio");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->host, "Studio-0123abcd.local");
  EXPECT_EQ(service->port, 4000);
  advertisement->withdraw();
  EXPECT_TRUE(sandbox_->browse_until(lacks("Studio")).empty());
}

}  // namespace
}  // namespace corvalin::discovery
