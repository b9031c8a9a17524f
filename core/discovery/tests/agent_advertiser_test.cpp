/*
 * Checks MdnsAdvertiser against the simulated DNS-SD network. A started handle registers exactly
 * the service describe_service gives, and withdraw removes it. Resetting the withdrawn handle
 * sends no second unregister and leaves no responder alive. A failed responder creation comes back
 * as the start's error text.
 */
#include "core/discovery/agent_advertiser.hpp"

#include <gtest/gtest.h>

#include "platform/sim/dns_sd.hpp"

namespace corvalin::discovery {
namespace {

TEST(MdnsAdvertiserTest, ServesTheAgentsSeamWithTheAdvertisementsReleaseRules) {
  platform::sim::DnsSdNetwork network;
  MdnsAdvertiser advertiser({.responder = network.factory()});

  auto handle = advertiser.start("Studio", 4000, "0123abcd-4567");
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(network.services(), (std::vector{describe_service("Studio", 4000, "0123abcd-4567")}));
  (*handle)->withdraw();
  EXPECT_TRUE(network.services().empty());
  handle->reset();  // already withdrawn: released without asking again
  EXPECT_EQ(network.unregister_requests(), 1u);
  EXPECT_EQ(network.live_responders(), 0u);

  network.fail_creation("Daemon not running");
  auto failed = advertiser.start("Studio", 4000, "0123abcd-4567");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Daemon not running");
}

}  // namespace
}  // namespace corvalin::discovery
