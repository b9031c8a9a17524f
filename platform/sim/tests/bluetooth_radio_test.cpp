/*
 * Checks the simulated Bluetooth LE radio from both sides. A peripheral is created with the
 * sending end of a bounded event channel, and the test plays that peripheral by taking read and
 * write requests from the receiving end and answering each through its responder. radio->central
 * plays a remote device whose submitted requests return futures and whose blocking calls wait for
 * the answer. The radio enforces characteristic permissions and power state before queuing, and
 * answers UnlikelyError or a timeout when a request cannot be delivered or answered. Advertising
 * lag, injected call failures and the world-file section are checked as well.
 */
#include "platform/sim/bluetooth_radio.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "support/runtime.hpp"

namespace corvalin::platform::sim {
namespace {

using namespace std::chrono_literals;

// A UUID that is all zero but its last byte, which is enough to tell the service and
// characteristics apart.
Uuid uuid(std::uint8_t last) {
  Uuid id{};
  id[15] = last;
  return id;
}

const Uuid write_encrypted = uuid(1);
const Uuid read_encrypted = uuid(2);
const Uuid read_open = uuid(3);
const Uuid write_open = uuid(4);

// One service whose four characteristics cover each pairing of read or write with an encrypted or
// an open permission.
GattService service() {
  using namespace gatt;
  return {.uuid = uuid(0),
          .characteristics = {{write_encrypted, property_write, permission_write_encryption_required},
                              {read_encrypted, property_read, permission_read_encryption_required},
                              {read_open, property_read, permission_readable},
                              {write_open, property_write, permission_writeable}}};
}

// A radio with one peripheral offering service(); the test plays the peripheral's side.
class RadioTest : public ::testing::Test {
 protected:
  void SetUp() override { start(256); }

  // Creates a fresh peripheral whose event channel holds capacity requests; it must run before any
  // request is submitted, and a test may call it again to replace the peripheral and channel with
  // a smaller one.
  void start(std::size_t capacity) {
    auto [tx, rx] = support::bounded<PeripheralEvent>(capacity);
    events.emplace(std::move(rx));
    // block_on runs the asynchronous call on the one-thread runtime and waits; the service must be
    // added before a central can reach its characteristics.
    peripheral = *runtime.block_on(radio->create_peripheral(std::move(tx)));
    ASSERT_TRUE(runtime.block_on(peripheral->add_service(service())));
  }

  support::Runtime runtime{1};
  std::shared_ptr<SimBluetoothRadio> radio = SimBluetoothRadio::create();
  std::shared_ptr<BlePeripheral> peripheral;
  std::optional<PeripheralEventReceiver> events;
};

TEST_F(RadioTest, CharacteristicPermissionsAreEnforcedAsDeclared) {
  enum Op { Read, Write };
  const struct {
    const char* name;
    bool encrypted;
    Op op;
    Uuid characteristic;
    std::optional<AttResult> refusal;  // none: the request reaches the peripheral
  } cases[] = {
      {"paired write", true, Write, write_encrypted, std::nullopt},
      {"paired read", true, Read, read_encrypted, std::nullopt},
      {"unpaired write", false, Write, write_encrypted, AttResult::InsufficientEncryption},
      {"unpaired read", false, Read, read_encrypted, AttResult::InsufficientEncryption},
      {"unpaired read of an open characteristic", false, Read, read_open, std::nullopt},
      {"unpaired write of an open characteristic", false, Write, write_open, std::nullopt},
      {"read of a write-only characteristic", true, Read, write_encrypted, AttResult::ReadNotPermitted},
      {"write of a read-only characteristic", true, Write, read_encrypted, AttResult::WriteNotPermitted},
      {"unknown characteristic", true, Read, uuid(9), AttResult::AttributeNotFound},
  };
  // A refusal case must be answered by the radio without any event reaching the peripheral; every
  // other case is answered here by hand.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument says whether the central's link is encrypted, as after pairing.
    const auto central = radio->central("phone", c.encrypted);
    std::future<AttResult> answer;
    if (c.op == Read) {
      // The request is submitted while the lambda's capture is built, so it is queued before
      // try_recv looks; the deferred async only wraps the future so both branches give a future of
      // AttResult, and it runs at get(), after the request is answered.
      answer = std::async(std::launch::deferred, [pending = central.submit_read(c.characteristic, 3)]() mutable {
        return pending.get()->result;
      });
    } else {
      answer = std::async(std::launch::deferred, [pending = central.submit_write(c.characteristic, {0x01, 0x02})]() mutable {
        return pending.get()->result;
      });
    }
    // try_recv does not wait, so an absent event shows the radio refused the request itself.
    auto event = events->try_recv();
    if (c.refusal) {
      EXPECT_FALSE(event);
      EXPECT_EQ(answer.get(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(event);
    if (auto* read = std::get_if<ReadRequest>(&*event)) {
      EXPECT_EQ(read->central, "phone");
      EXPECT_EQ(read->characteristic, c.characteristic);
      EXPECT_EQ(read->service, uuid(0));
      EXPECT_EQ(read->offset, 3u);
      // The central sees only what the responder is given, so answering Success completes its
      // pending future.
      read->responder.respond({.value = {0x00}, .result = AttResult::Success});
    } else {
      auto& write = std::get<WriteRequest>(*event);
      EXPECT_EQ(write.characteristic, c.characteristic);
      EXPECT_EQ(write.value, (std::vector<std::uint8_t>{0x01, 0x02}));
      write.responder.respond({.result = AttResult::Success});
    }
    EXPECT_EQ(answer.get(), AttResult::Success);
  }
}

TEST_F(RadioTest, ARequestThatCannotBeQueuedOrIsDroppedIsAnsweredUnlikelyError) {
  // With room for one request, the first write fills the channel and the second is answered
  // UnlikelyError at once.
  start(1);
  const auto central = radio->central("phone");
  auto first = central.submit_write(write_encrypted, {0x01});
  auto second = central.submit_write(write_encrypted, {0x02});  // the channel is full
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(second.get()->result, AttResult::UnlikelyError);
  EXPECT_NE(first.wait_for(0s), std::future_status::ready);
  // Destroying the receiver drops the queued request with its responder, which answers the first
  // write UnlikelyError instead of leaving it pending.
  events.reset();  // the queued request goes unanswered
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get()->result, AttResult::UnlikelyError);
}

TEST_F(RadioTest, AnUnansweredRequestTimesOutForTheCentral) {
  // Nothing reads the events here, so the blocking write waits the 20 ms and then fails with
  // TimedOut.
  radio->set_att_timeout(20ms);
  const auto answer = radio->central("phone").write(write_encrypted, {0x01});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), CentralError::TimedOut);
}

TEST_F(RadioTest, PoweringOffTakesTheServiceAndTheAdvertisementAway) {
  ASSERT_TRUE(runtime.block_on(peripheral->start_advertising("Mac", {uuid(0)})));
  ASSERT_TRUE(radio->advertisement());
  // Powering off withdraws the advertisement and the services and sends the peripheral a
  // PowerStateUpdate; while off, reads fail NotConnected and services cannot be added.
  radio->set_powered(false);
  EXPECT_FALSE(radio->advertisement());
  EXPECT_TRUE(radio->services().empty());
  const auto update = events->try_recv();
  ASSERT_TRUE(update);
  EXPECT_FALSE(std::get<PowerStateUpdate>(*update).powered_on);
  const auto refused = radio->central("phone").read(read_encrypted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CentralError::NotConnected);
  EXPECT_FALSE(runtime.block_on(peripheral->add_service(service())));
  EXPECT_EQ(runtime.block_on(peripheral->is_powered()), false);

  // Powering back on posts another update, but the earlier service is not restored and must be
  // added again.
  radio->set_powered(true);
  EXPECT_TRUE(std::get<PowerStateUpdate>(*events->try_recv()).powered_on);
  EXPECT_TRUE(runtime.block_on(peripheral->add_service(service())));
  EXPECT_EQ(radio->services().size(), 1u);
}

TEST_F(RadioTest, AdvertisingShowsAfterItsLagAndFailuresCarryTheirText) {
  // With a lag of 2, the first two is_advertising checks still answer false and the third answers
  // true.
  radio->set_advertising_lag(2);
  ASSERT_TRUE(runtime.block_on(peripheral->start_advertising("Mac", {uuid(0)})));
  EXPECT_EQ(runtime.block_on(peripheral->is_advertising()), false);
  EXPECT_EQ(runtime.block_on(peripheral->is_advertising()), false);
  EXPECT_EQ(runtime.block_on(peripheral->is_advertising()), true);
  const auto seen = radio->advertisement();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->local_name, "Mac");
  EXPECT_EQ(seen->services, std::vector<Uuid>{uuid(0)});

  // An injected failure makes the call return its text as the error until clear_failure removes
  // it.
  radio->fail(BleCall::IsAdvertising, "radio busy");
  const auto failed = runtime.block_on(peripheral->is_advertising());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "radio busy");
  radio->clear_failure(BleCall::IsAdvertising);
  EXPECT_TRUE(runtime.block_on(peripheral->is_advertising()));
}

TEST(SimBluetoothRadioWorld, TheSectionSetsThePowerAndTheFailures) {
  // A failures entry maps a call name to the error text it returns; an unknown call, a non-string
  // text, an unknown key, or a section that is not an object is refused.
  const struct {
    const char* json;
    std::optional<bool> powered;  // none: refused
    bool creation_fails = false;
  } cases[] = {
      {R"({})", true},
      {R"({"powered": false})", false},
      {R"({"failures": {"create_peripheral": "no radio"}})", true, true},
      {R"({"powered": "no"})", std::nullopt},
      {R"({"failures": {"scan": "x"}})", std::nullopt},
      {R"({"failures": {"add_service": 1}})", std::nullopt},
      {R"({"centrals": []})", std::nullopt},
      {R"([])", std::nullopt},
  };
  support::Runtime runtime{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto radio = bluetooth_radio_from_json(nlohmann::json::parse(c.json));
    ASSERT_EQ(radio.has_value(), c.powered.has_value());
    if (!radio) continue;
    EXPECT_EQ((*radio)->powered(), *c.powered);
    // A one-slot channel is enough because only peripheral creation is tried.
    auto [tx, rx] = support::bounded<PeripheralEvent>(1);
    const auto created = runtime.block_on((*radio)->create_peripheral(std::move(tx)));
    EXPECT_EQ(created.has_value(), !c.creation_fails);
    if (!created) {
      EXPECT_EQ(created.error(), "no radio");
    }
  }
}

}  // namespace
}  // namespace corvalin::platform::sim
