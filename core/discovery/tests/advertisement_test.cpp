/*
 * Tests how describe_service composes and cuts names, and how MdnsAdvertisement registers,
 * withdraws and releases, against a simulated DNS-SD network. Network pairs the simulation with a
 * withdraw limit a test can change before start; its settings hand out the simulation's responder
 * factory. The simulation can fail creation, refuse registrations, stop, or stay silent on
 * unregister, and it counts live responders and unregister requests, which the lifecycle tests
 * check.
 */
#include "core/discovery/advertisement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/dns_sd.hpp"

namespace corvalin::discovery {
namespace {

using platform::ServiceDescription;
using platform::TxtEntry;
using namespace std::chrono_literals;

// Its first 8 bytes, "0123abcd", end the host label in every case that uses it.
constexpr std::string_view device_id = "0123abcd-4567-4ef0-8123-456789abcdef";

struct Network {
  platform::sim::DnsSdNetwork sim;
  // Reads withdraw_limit when called, so a test that changes it before start changes the started
  // advertisement's wait.
  AdvertisementSettings settings() const { return {.responder = sim.factory(), .withdraw_limit = withdraw_limit}; }
  std::chrono::milliseconds withdraw_limit = discovery::withdraw_limit;
};

// Every advertisement in these tests uses port 4000.
Result<MdnsAdvertisement, std::string> start(const Network& network, std::string_view name) {
  return MdnsAdvertisement::start(name, 4000, device_id, network.settings());
}

TEST(DescribeService, ComposesNamesAndTxtFromTheComputerNameAndTheId) {
  struct Case {
    std::string name;
    std::string id;
    std::string host_name;
    std::string full_name;
  };
  // The apostrophe and the spaces in "Alice's MacBook Pro" each become one "-" in the host label;
  // the full name keeps them.
  const std::vector<Case> cases = {
      {.name = "Alice's MacBook Pro", .id = std::string(device_id),
       .host_name = "Alice-s-MacBook-Pro-0123abcd.local.", .full_name = "Alice's MacBook Pro._corvalin._tcp.local."},
      {.name = "Café ☕", .id = std::string(device_id), .host_name = "Caf----0123abcd.local.",
       .full_name = "Café ☕._corvalin._tcp.local."},
      {.name = "MY-MAC 2", .id = std::string(device_id), .host_name = "MY-MAC-2-0123abcd.local.",
       .full_name = "MY-MAC 2._corvalin._tcp.local."},
      // An empty label cannot go on the wire: the instance is "Corvalin", the TXT name stays empty.
      {.name = "", .id = std::string(device_id), .host_name = "corvalin-pc-0123abcd.local.",
       .full_name = "Corvalin._corvalin._tcp.local."},
      {.name = "Studio", .id = "ab12", .host_name = "Studio-ab12.local.", .full_name = "Studio._corvalin._tcp.local."},
      // An eighth byte inside a character (a hand-edited id): cut before that character.
      {.name = "Studio", .id = "abcdefgé-rest", .host_name = "Studio-abcdefg.local.",
       .full_name = "Studio._corvalin._tcp.local."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.id);
    const ServiceDescription description = describe_service(c.name, 4000, c.id);
    EXPECT_EQ(description.service_type, "_corvalin._tcp.local.");
    EXPECT_EQ(description.host_name, c.host_name);
    EXPECT_EQ(description.port, 4000);
    EXPECT_TRUE(description.automatic_addresses);
    // The TXT order is id, name, ver, and values are the inputs unchanged when short.
    EXPECT_EQ(description.txt, (std::vector<TxtEntry>{{"id", c.id}, {"name", c.name}, {"ver", "1"}}));
    EXPECT_EQ(platform::full_name_of(description), c.full_name);
    EXPECT_TRUE(platform::check_description(description)) << platform::check_description(description).error();
  }
}

TEST(DescribeService, NamesTooLongForDnsAreCutAtACharacterBoundary) {
  const std::string ascii_64 = std::string(64, 'a');
  // 62 ASCII bytes and a three-byte character straddling the 63-byte limit.
  const std::string straddling = std::string(62, 'b') + "☕";
  // The two-byte é starts at byte 249 and straddles the 250-byte room for "name", so the value is
  // cut to 249 bytes.
  const std::string long_txt = std::string(249, 'c') + "é" + "d";  // "name=" + 252 bytes

  struct Case {
    std::string name;
    std::string instance_name;
    std::string host_name;
    std::string txt_name;
  };
  // In each case the host label is 63 - 1 - 8 = 54 bytes, and the instance name stops at 63 bytes
  // or before a straddling character.
  const std::vector<Case> cases = {
      {.name = ascii_64, .instance_name = std::string(63, 'a'),
       .host_name = std::string(54, 'a') + "-0123abcd.local.", .txt_name = ascii_64},
      {.name = straddling, .instance_name = std::string(62, 'b'),
       .host_name = std::string(54, 'b') + "-0123abcd.local.", .txt_name = straddling},
      {.name = long_txt, .instance_name = std::string(63, 'c'),
       .host_name = std::string(54, 'c') + "-0123abcd.local.", .txt_name = std::string(249, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceDescription description = describe_service(c.name, 4000, device_id);
    EXPECT_EQ(description.instance_name, c.instance_name);
    EXPECT_EQ(description.host_name, c.host_name);
    ASSERT_EQ(description.txt.size(), 3u);
    // Entry 1 is "name".
    EXPECT_EQ(description.txt[1].value, c.txt_name);
    EXPECT_TRUE(platform::check_description(description)) << platform::check_description(description).error();
  }
}

TEST(MdnsAdvertisementTest, StartRegistersTheDescriptionOnANewInstance) {
  Network network;
  auto advertisement = start(network, "Alice's MacBook Pro");
  ASSERT_TRUE(advertisement) << advertisement.error();
  EXPECT_EQ(advertisement->full_name(), "Alice's MacBook Pro._corvalin._tcp.local.");
  EXPECT_EQ(network.sim.services(), (std::vector{describe_service("Alice's MacBook Pro", 4000, device_id)}));
  EXPECT_EQ(network.sim.live_responders(), 1u);
}

TEST(MdnsAdvertisementTest, FailuresGiveTheRespondersTextUnchangedAndKeepNoInstance) {
  struct Case {
    std::string label;
    std::string name;
    std::optional<std::string> creation_failure;
    std::optional<std::string> refusal;
    std::string error;
  };
  const std::vector<Case> cases = {
      {.label = "instance not created", .name = "Studio", .creation_failure = "Daemon not running",
       .error = "Daemon not running"},
      {.label = "registration refused", .name = "Studio", .refusal = "Not permitted", .error = "Not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Network network;
    // Each case sets one of the two failures.
    network.sim.fail_creation(c.creation_failure);
    network.sim.refuse_registrations(c.refusal);
    auto advertisement = start(network, c.name);
    ASSERT_FALSE(advertisement);
    EXPECT_EQ(advertisement.error(), c.error);
    // A refused registration must not leave its responder alive.
    EXPECT_EQ(network.sim.live_responders(), 0u);
    EXPECT_TRUE(network.sim.services().empty());
  }
}

TEST(MdnsAdvertisementTest, WithdrawRemovesTheServiceAndASecondWithdrawAsksAgainChangingNothing) {
  Network network;
  auto advertisement = start(network, "Studio");
  ASSERT_TRUE(advertisement);
  advertisement->withdraw();
  EXPECT_TRUE(network.sim.services().empty());
  advertisement->withdraw();
  EXPECT_TRUE(network.sim.services().empty());
  // Each withdraw sends one request; the responder instance stays alive until release.
  EXPECT_EQ(network.sim.unregister_requests(), 2u);
  EXPECT_EQ(network.sim.live_responders(), 1u);  // withdraw keeps the handle
}

TEST(MdnsAdvertisementTest, WithdrawFromAStoppedResponderReturnsWithoutWaiting) {
  Network network;
  network.withdraw_limit = std::chrono::hours(1);  // a wait would hang the test
  auto advertisement = start(network, "Studio");
  ASSERT_TRUE(advertisement);
  // After stop the unregister request fails, so nothing is counted and withdraw returns at once
  // despite the hour-long limit.
  network.sim.stop();
  advertisement->withdraw();
  EXPECT_EQ(network.sim.unregister_requests(), 0u);
}

TEST(MdnsAdvertisementTest, WithdrawFromAResponderThatNeverAnswersReturnsAtTheLimit) {
  Network network;
  network.withdraw_limit = 30ms;
  auto advertisement = start(network, "Studio");
  ASSERT_TRUE(advertisement);
  network.sim.answer_unregisters(false);
  const auto before = std::chrono::steady_clock::now();
  advertisement->withdraw();
  // The wait ran the whole limit, since no answer came.
  EXPECT_GE(std::chrono::steady_clock::now() - before, network.withdraw_limit);
  EXPECT_EQ(network.sim.unregister_requests(), 1u);
}

TEST(MdnsAdvertisementTest, ReleasingWithdrawsOnceAndTheReplacementAfterARenameDoesNotWithdrawAgain) {
  Network network;
  {
    auto dropped = start(network, "Dropped");
    ASSERT_TRUE(dropped);
  }
  EXPECT_TRUE(network.sim.services().empty());
  // Leaving the scope withdrew the dropped advertisement once and freed its responder.
  EXPECT_EQ(network.sim.unregister_requests(), 1u);
  EXPECT_EQ(network.sim.live_responders(), 0u);

  // A rename: withdraw, start under the new name, the new advertisement takes the old one's place.
  auto current = start(network, "Old");
  ASSERT_TRUE(current);
  current->withdraw();
  auto renamed = start(network, "New");
  ASSERT_TRUE(renamed);
  *current = std::move(*renamed);
  // The move assignment released "Old", already withdrawn, so no further request was sent and its
  // responder was freed, leaving only the renamed one alive.
  EXPECT_EQ(network.sim.unregister_requests(), 2u);
  EXPECT_EQ(network.sim.live_responders(), 1u);
  EXPECT_EQ(current->full_name(), "New._corvalin._tcp.local.");
  EXPECT_EQ(network.sim.services(), (std::vector{describe_service("New", 4000, device_id)}));
}

}  // namespace
}  // namespace corvalin::discovery
