/*
 * Covers what happens once the desktop user allows a pairing. approve_pairing stores the phone in
 * the config with a hash of a new token, saves it, marks the connection authenticated, and sends
 * the token, the state and the artwork. authenticate_token later matches presented tokens against
 * the stored hashes and the Bluetooth approval list. The pair helper runs each request through the
 * order the server needs: enqueue, read the head, decide, take the decision on the requesting
 * connection, then run approve_pairing on the runtime. Other tests cover re-pairing a known device
 * id, entry order, Bluetooth approval, a failed save, token matching rules and removal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server/pairing.hpp"
#include "core/server/pairing_queue.hpp"
#include "core/server/secret.hpp"
#include "core/server/snapshot.hpp"
#include "core/server/testing/recording_sink.hpp"
#include "core/server/tests/server_fixture.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {
namespace {

using namespace std::chrono_literals;
using config::DevicePlatform;

// Only the characters are checked, so an empty string passes; the caller checks the length first.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class PairingTest : public test::ServerFixture {
 protected:
  // A phone asks, the user allows, the connection takes the decision and approves: the way every
  // pairing goes. Returns the token the phone received ("" when it received none).
  std::string pair(test::TestConnection& phone, const std::string& device_id, const std::string& name,
                   std::optional<DevicePlatform> platform, testing::RecordingSink& sink) {
    // EXPECT is used instead of ASSERT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(enqueue_pairing(*shared_, phone.record, device_id, name, platform));
    const auto head = shared_->pending_pairing();
    EXPECT_TRUE(head && shared_->decide_pairing(head->request_id, true));
    auto taken = take_decided_pairing(*shared_, phone.record.connection_id, head->request_id);
    EXPECT_TRUE(taken);
    runtime_.block_on(approve_pairing(std::move(*taken), shared_, phone.record, sink));
    const auto frames = sink.frames();
    // Only the first frame is read: a pair_ok yields its token, while a pair_rejected or no frame
    // at all yields an empty string.
    if (frames.empty()) return "";
    const auto reply = nlohmann::json::parse(frames.front());
    return reply.value("type", "") == "pair_ok" ? reply.at("token").get<std::string>() : "";
  }

  support::Runtime runtime_{2};
};

TEST_F(PairingTest, ApprovalStoresThePhoneAndSendsTokenStateAndArtwork) {
  // bluetooth_approved_devices is filled beforehand, so the expected config also shows that a LAN
  // pairing leaves that list as it was.
  config::Config before = shared_->config.copy();
  before.bluetooth_approved_devices = {"other"};
  *shared_->config.lock() = before;
  catalog_->set_sessions({test::session("music"), test::session("web.b")});
  catalog_->set_current_session_id("music");
  catalog_->set_artwork("music", media::Artwork{.data = {1, 2, 3}, .mime_type = "image/png"});
  auto analytics = shared_->analytics_events.subscribe();

  auto phone = connect();
  testing::RecordingSink sink;
  phone.record.client_info = {.os_version = "14", .app_version = "2.1"};
  // client_info is set before pairing so the analytics event can carry the phone's OS version.
  const std::string token = pair(phone, "phone-1", "Pixel 8", DevicePlatform::Android, sink);

  // Only the token's hash is stored, so the expected entry is built with
  // config::hash_token(token).
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(token)) << token;

  config::Config expected = before;
  expected.paired_devices.push_back(config::PairedDevice{.device_id = "phone-1",
                                                         .name = "Pixel 8",
                                                         .token_hash = config::hash_token(token),
                                                         .paired_at = start_ms,
                                                         .last_seen = start_ms,
                                                         .platform = DevicePlatform::Android});
  // The saved file and the in-memory config must both equal the expected config, with paired_at
  // and last_seen both at the fixture's start time.
  EXPECT_EQ(config_file(), config::to_text(expected));
  EXPECT_EQ(shared_->config.copy(), expected);

  const std::vector<std::string> frames = sink.frames();
  // Frames arrive in a fixed order: pair_ok with the token and the desktop's name, then the full
  // state, then one artwork message per session in catalog order, with no artwork for web.b.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], write_server_message(ServerMessage::PairOk{.token = token, .os_computer_name = "Studio Mac"}));
  EXPECT_EQ(frames[1], write_server_message(shared_->build_state_message()));
  EXPECT_EQ(frames[2], write_server_message(build_artwork_message(
                           "music", 0, media::Artwork{.data = {1, 2, 3}, .mime_type = "image/png"})));
  EXPECT_EQ(frames[3], write_server_message(build_artwork_message("web.b", 0, std::nullopt)));

  EXPECT_TRUE(phone.record.authenticated);
  EXPECT_EQ(phone.record.device_id, "phone-1");
  EXPECT_EQ(phone.record.name, "Pixel 8");
  EXPECT_EQ(phone.record.platform, DevicePlatform::Android);
  // device_connections maps the device id to the set of its connection ids.
  EXPECT_EQ(shared_->device_connections.copy().at("phone-1"), std::set<std::uint64_t>{phone.record.connection_id});

  const auto events = agent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type(), "pair_requested");
  EXPECT_EQ(events[1], AgentEvent(AgentEvent::PairCompleted{.device_name = "Pixel 8", .platform = DevicePlatform::Android}));

  const auto connected = analytics.try_recv();
  ASSERT_TRUE(connected);
  EXPECT_EQ(std::get<AnalyticsEvent::MobileConnected>(connected->kind).new_pairing, true);
  EXPECT_EQ(connected->identity.mobile_os_version, "14");

  // The new token now authenticates over the LAN as exactly the stored entry.
  EXPECT_EQ(authenticate_token(token, *shared_, false), expected.paired_devices.back());
}

// A device id is no secret: a request for a paired device waits for the user like any other, and
// only the user's approval replaces the phone's token.
TEST_F(PairingTest, APairedDeviceIdIsQueuedAndOnlyTheUsersApprovalReplacesItsToken) {
  // Five seconds pass after the first pairing so that the second approval's last_seen, start plus
  // 5000, can be told apart from paired_at.
  auto original = connect();
  testing::RecordingSink original_sink;
  const std::string old_token = pair(original, "phone-1", "Pixel", DevicePlatform::Android, original_sink);
  ASSERT_FALSE(old_token.empty());
  agent_events();
  clock_->advance(5s);

  auto other = connect("192.168.1.66");
  // Another address names the same device id and gets pair_pending, not a token. The old token
  // keeps working until the user decides.
  ASSERT_TRUE(enqueue_pairing(*shared_, other.record, "phone-1", "Pixel", std::nullopt));
  const auto pending = other.drain();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(std::get<OutgoingMessage::Server>(pending[0].value).message.type(), "pair_pending");
  ASSERT_EQ(agent_events().size(), 1u);  // PairRequested: the user is asked
  EXPECT_TRUE(authenticate_token(old_token, *shared_, false));  // nothing changed yet

  const auto head = shared_->pending_pairing();
  ASSERT_TRUE(head && shared_->decide_pairing(head->request_id, true));
  auto taken = take_decided_pairing(*shared_, other.record.connection_id, head->request_id);
  ASSERT_TRUE(taken);
  testing::RecordingSink sink;
  runtime_.block_on(approve_pairing(std::move(*taken), shared_, other.record, sink));
  const auto reply = nlohmann::json::parse(sink.frames().at(0));
  ASSERT_EQ(reply.at("type"), "pair_ok");
  const std::string new_token = reply.at("token");

  // Approval replaces the stored hash, so the old token fails and the new one authenticates the
  // same device.
  EXPECT_FALSE(authenticate_token(old_token, *shared_, false));
  const auto device = authenticate_token(new_token, *shared_, false);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->paired_at, start_ms);             // the first pairing's time stays
  EXPECT_EQ(device->last_seen, start_ms + 5'000);
  EXPECT_EQ(device->platform, DevicePlatform::Android);  // kept: the request gave none
  EXPECT_EQ(other.record.platform, std::nullopt);
  // PairCompleted carries no platform because the request gave none, even though the stored entry
  // keeps Android.
  EXPECT_EQ(agent_events(), (std::vector<AgentEvent>{AgentEvent::PairCompleted{.device_name = "Pixel"}}));
}

// Re-pairing a paired id drops its old entry and appends the new one with the new name A2, so the
// list reads B then A2.
TEST_F(PairingTest, AnotherPairingMovesTheDeviceToTheEnd) {
  testing::RecordingSink sink_a, sink_b, sink_again;
  auto a = connect();
  auto b = connect();
  pair(a, "a", "A", DevicePlatform::Ios, sink_a);
  pair(b, "b", "B", DevicePlatform::Ios, sink_b);
  auto again = connect();
  pair(again, "a", "A2", DevicePlatform::Ios, sink_again);
  std::vector<std::string> order;
  for (const auto& device : shared_->config.copy().paired_devices) order.push_back(device.name);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A2"}));
}

TEST_F(PairingTest, ABluetoothApprovalListsTheDeviceOnce) {
  // Both rounds pair the same id over Bluetooth connections, and the second round must not add a
  // second entry to bluetooth_approved_devices.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto phone = connect("Bluetooth", true);
    testing::RecordingSink sink;
    ASSERT_FALSE(pair(phone, "phone-bt", "Watch", DevicePlatform::Ios, sink).empty());
    EXPECT_EQ(shared_->config.copy().bluetooth_approved_devices, std::vector<std::string>{"phone-bt"});
  }
}

TEST_F(PairingTest, AFailedSaveRejectsThePairingAndChangesNothing) {
  // The unwritable config folder makes the save fail. The phone is sent pair_rejected with reason
  // save_failed, a warning is logged under the server's target, and the config, the connection
  // record and device_connections stay unchanged.
  make_config_folder_unwritable();
  const config::Config before = shared_->config.copy();
  log::ScopedCapture capture;

  auto phone = connect();
  testing::RecordingSink sink;
  // pair returns an empty string because the only frame sent is the rejection.
  EXPECT_EQ(pair(phone, "phone-1", "Pixel", DevicePlatform::Android, sink), "");

  EXPECT_EQ(sink.frames(), std::vector<std::string>{R"({"type":"pair_rejected","reason":"save_failed"})"});
  const auto warnings = capture->records();
  const auto warn = std::find_if(warnings.begin(), warnings.end(), [](const log::Record& record) {
    return record.level == log::Level::Warn && record.message.starts_with("Could not save approved device: ");
  });
  ASSERT_NE(warn, warnings.end());
  EXPECT_EQ(warn->target, "corvalin_core::server");
  EXPECT_EQ(shared_->config.copy(), before);
  EXPECT_FALSE(phone.record.authenticated);
  EXPECT_FALSE(phone.record.name);
  EXPECT_TRUE(shared_->device_connections.copy().empty());
  ASSERT_EQ(agent_events().size(), 1u);  // only the request's PairRequested
}

TEST_F(PairingTest, TokenCheck) {
  config::Config settings = shared_->config.copy();
  const std::string lan_token = new_secret();
  const std::string bt_token = new_secret();
  const std::string shared_token = new_secret();
  auto device = [](std::string id, const std::string& token) {
    return config::PairedDevice{.device_id = std::move(id), .name = "n", .token_hash = config::hash_token(token)};
  };
  settings.paired_devices = {device("lan", lan_token), device("bt", bt_token), device("first", shared_token),
                             device("second", shared_token), device("short", "x")};
  settings.paired_devices.back().token_hash = "abc";  // a damaged hash matches nothing
  // Only bt and second may use Bluetooth; every listed device may use the LAN.
  settings.bluetooth_approved_devices = {"bt", "second"};
  *shared_->config.lock() = settings;

  struct Case {
    std::string name;
    std::optional<std::string> token;
    bool is_bluetooth;
    std::optional<std::string> device_id;
  };
  // Worked case: over Bluetooth, shared_token matches first, which is not Bluetooth-approved, so
  // the result is nothing even though second has the same hash and is approved. The search stops
  // at the first hash match. The upper-case case fails because tokens are compared exactly as
  // given.
  const std::vector<Case> cases = {
      {"a LAN token on the LAN", lan_token, false, "lan"},
      {"a LAN-only token over Bluetooth", lan_token, true, std::nullopt},
      {"a Bluetooth-approved token over Bluetooth", bt_token, true, "bt"},
      {"a Bluetooth-approved token on the LAN", bt_token, false, "bt"},
      {"no token", std::nullopt, false, std::nullopt},
      {"an empty token", std::string(), false, std::nullopt},
      {"an unknown token", new_secret(), false, std::nullopt},
      {"the upper-case form of a token", [&] {
         std::string upper = lan_token;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(), false, std::nullopt},
      {"two entries with one hash: the first wins", shared_token, false, "first"},
      {"the first match decides over Bluetooth too", shared_token, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = authenticate_token(c.token, *shared_, c.is_bluetooth);
    // Only device ids are compared, so both the result and the expectation are reduced to an
    // optional id.
    EXPECT_EQ(found ? std::optional(found->device_id) : std::nullopt, c.device_id);
  }
}

TEST_F(PairingTest, ARemovedDevicesTokenNoLongerWorks) {
  auto phone = connect();
  testing::RecordingSink sink;
  const std::string token = pair(phone, "phone-1", "Pixel", DevicePlatform::Android, sink);
  ASSERT_TRUE(authenticate_token(token, *shared_, false));
  // remove_paired_device is a task run to completion here, and its result says whether an entry
  // was removed.
  const auto removal = runtime_.block_on(shared_->remove_paired_device("phone-1"));
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->removed);
  EXPECT_FALSE(authenticate_token(token, *shared_, false));
}

}  // namespace
}  // namespace corvalin::server
