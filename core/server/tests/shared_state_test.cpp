/*
 * Checks ServerShared through the fixture's temporary home, fixed volume and fake catalog, with no
 * real connection task. The tests cover how error texts map to codes, how per-session media
 * revisions rise and are broadcast, how connections are numbered and reached through their queues,
 * and how phones' connection sets are kept. The removal tests show how the result, config.json,
 * connections and log agree when a paired device is removed, including when the file cannot be
 * written. Async calls are run to completion with block_on on the test's own runtime.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/server/error_code.hpp"
#include "core/server/shared_state.hpp"
#include "core/server/tests/server_fixture.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {
namespace {

using config::DevicePlatform;

class SharedStateTest : public test::ServerFixture {
 protected:
  // Every entry gets the hash of the same token, so entries differ only by id and duplicate ids
  // compare equal.
  config::PairedDevice paired(std::string id) {
    return config::PairedDevice{.device_id = std::move(id), .name = "Phone", .token_hash = config::hash_token("t")};
  }

  // Drives the awaitable removals to completion through block_on.
  support::Runtime runtime_{2};
};

// Matching is by leading text: "session not found" with or without a suffix matches, a cut-short
// "session not foun" does not, and unmatched or empty text falls back to "other".
TEST(ErrorCodeTest, ClassifiesByTheFirstMatchingRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"session not found: com.example", "session_not_found"},
      {"session not found", "session_not_found"},
      {"session not foun", "other"},
      {"no active session", "no_active_session"},
      {"command not supported by this session", "unsupported"},
      {"set_volume requires level", "missing_argument"},
      {"media task panicked", "task_panicked"},
      {"platform error: device busy", "platform"},
      {"selected player is unavailable", "other"},
      {"", "other"},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_code_for(text), code);
  }
}

// Revisions are counted per session id, start at 0 and rise on each reset whether or not anyone is
// subscribed; other ids stay at 0.
TEST_F(SharedStateTest, MediaResetRaisesTheRevisionAndBroadcastsIt) {
  EXPECT_EQ(shared_->media_revision("s"), 0u);
  shared_->reset_media("s");  // nobody listens: the revision still rises
  EXPECT_EQ(shared_->media_revision("s"), 1u);

  // Subscribing after the first reset means only the second reset's message, carrying revision 2,
  // can be received.
  auto listener = shared_->server_broadcast.subscribe();
  shared_->reset_media("s");
  EXPECT_EQ(shared_->media_revision("s"), 2u);
  EXPECT_EQ(shared_->media_revision("other"), 0u);
  const auto message = listener.try_recv();
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)->message(), ServerMessage(ServerMessage::MediaReset{.session_id = "s", .media_revision = 2}));
}

// An unavailable session ("a") is still listed, and the list keeps the catalog's order rather than
// sorting; the volume comes from the fixture's FixedVolume.
TEST_F(SharedStateTest, TheStateMessageListsEverySessionInTheCatalogsOrder) {
  catalog_->set_sessions({test::session("b"), test::session("a", false), test::session("c")});
  catalog_->set_current_session_id("c");
  const ServerMessage expected = ServerMessage::State{
      .active_session_id = "c",
      .sessions = {test::session("b"), test::session("a", false), test::session("c")},
      .volume = {.volume = 0.5f, .muted = false},
  };
  EXPECT_EQ(shared_->build_state_message(), expected);
}

// Ids start at 1 and are never reused: after 2 is unregistered the next connection gets 3. Sends
// to unknown or unregistered ids are dropped without error.
TEST_F(SharedStateTest, ConnectionsAreNumberedAndReachedThroughTheirQueue) {
  auto first = connect();
  auto second = connect();
  EXPECT_EQ(first.record.connection_id, 1u);
  EXPECT_EQ(second.record.connection_id, 2u);

  shared_->send_to_client(2, OutgoingMessage::Disconnect{});
  shared_->send_to_client(99, OutgoingMessage::Disconnect{});  // unknown: dropped
  EXPECT_TRUE(first.drain().empty());
  EXPECT_EQ(second.drain(), std::vector<OutgoingMessage>{OutgoingMessage::Disconnect{}});

  shared_->unregister_client(second.record.connection_id, std::nullopt);
  shared_->send_to_client(2, OutgoingMessage::Disconnect{});  // gone: dropped
  EXPECT_TRUE(second.drain().empty());
  EXPECT_EQ(connect().record.connection_id, 3u);
}

// The phone's entry keeps the remaining ids and disappears once its last connection is
// unregistered.
TEST_F(SharedStateTest, APhonesConnectionSetGoesWithItsLastConnection) {
  shared_->register_device_connection(1, "phone");
  shared_->register_device_connection(2, "phone");
  shared_->unregister_client(1, "phone");
  EXPECT_EQ(shared_->device_connections.copy().at("phone"), std::set<std::uint64_t>{2});
  shared_->unregister_client(2, "phone");
  EXPECT_TRUE(shared_->device_connections.copy().empty());
}

TEST_F(SharedStateTest, AccountSummaryAndComputerName) {
  shared_->set_account_summary(AccountSummary{.display_name = "Ana", .provider = Provider::Apple});
  EXPECT_EQ(shared_->account_summary.copy(), (AccountSummary{.display_name = "Ana", .provider = Provider::Apple}));
  shared_->set_account_summary(std::nullopt);
  EXPECT_FALSE(shared_->account_summary.copy());
  EXPECT_EQ(shared_->computer_name_of(), "Corvalin Desk");
  EXPECT_EQ(provider_name(Provider::Google), "google");
  EXPECT_EQ(provider_name(Provider::Apple), "apple");
}

// "ghost" is only Bluetooth-approved, not paired, so the result is the default (nothing removed,
// no save error) and no config.json is written, yet the approval is already dropped in memory.
TEST_F(SharedStateTest, RemovingAnUnknownDeviceWritesNothing) {
  shared_->config.lock()->bluetooth_approved_devices = {"ghost"};
  const auto removal = runtime_.block_on(shared_->remove_paired_device("ghost"));
  ASSERT_TRUE(removal);
  EXPECT_EQ(*removal, PairedDeviceRemoval{});
  EXPECT_FALSE(config_file());
  EXPECT_TRUE(shared_->config.copy().bluetooth_approved_devices.empty());  // in memory until the next save
}

// Two "phone" entries exist so the test shows that every matching entry goes, along with its
// Bluetooth approval, while "keep" and its connection stay untouched.
TEST_F(SharedStateTest, RemovingAPairedDeviceSavesAndEndsEachOfItsConnections) {
  {
    auto settings = shared_->config.lock();
    settings->paired_devices = {paired("keep"), paired("phone"), paired("phone")};
    settings->bluetooth_approved_devices = {"phone", "keep"};
  }
  auto first = connect();
  auto second = connect();
  auto bystander = connect();
  shared_->register_device_connection(first.record.connection_id, "phone");
  shared_->register_device_connection(second.record.connection_id, "phone");
  shared_->register_device_connection(bystander.record.connection_id, "keep");

  const auto removal = runtime_.block_on(shared_->remove_paired_device("phone"));
  ASSERT_TRUE(removal);
  EXPECT_EQ(*removal, PairedDeviceRemoval{.removed = true});

  // The saved file must equal the serialization of the in-memory config, so the two cannot drift
  // apart.
  config::Config expected = shared_->config.copy();
  EXPECT_EQ(expected.paired_devices, std::vector<config::PairedDevice>{paired("keep")});
  EXPECT_EQ(expected.bluetooth_approved_devices, std::vector<std::string>{"keep"});
  EXPECT_EQ(config_file(), config::to_text(expected));
  EXPECT_EQ(first.drain(), std::vector<OutgoingMessage>{OutgoingMessage::Disconnect{}});
  EXPECT_EQ(second.drain(), std::vector<OutgoingMessage>{OutgoingMessage::Disconnect{}});
  EXPECT_TRUE(bystander.drain().empty());
  EXPECT_FALSE(shared_->device_connections.copy().contains("phone"));
}

// The removal holds in memory even when config.json cannot be written; the caller is told.
TEST_F(SharedStateTest, ARemovalThatCannotBeSavedStillHoldsAndSaysSo) {
  shared_->config.lock()->paired_devices = {paired("phone")};
  auto connection = connect();
  shared_->register_device_connection(connection.record.connection_id, "phone");
  // Done after the connection is registered so only the save fails, not the setup.
  make_config_folder_unwritable();
  log::ScopedCapture capture;

  const auto removal = runtime_.block_on(shared_->remove_paired_device("phone"));
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->removed);
  ASSERT_TRUE(removal->save_error);
  EXPECT_TRUE(shared_->config.copy().paired_devices.empty());
  EXPECT_EQ(connection.drain(), std::vector<OutgoingMessage>{OutgoingMessage::Disconnect{}});
  // Exactly one warning is logged; it embeds the save error text and tags the device with its
  // short id rather than the full one.
  const auto warnings = capture->find(log::Level::Warn, "Could not save removed device: " + *removal->save_error);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_text("sid"), support::short_id("phone"));
}

}  // namespace
}  // namespace corvalin::server
