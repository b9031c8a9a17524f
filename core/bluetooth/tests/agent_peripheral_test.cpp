/*
 * Tests the starter from make_bluetooth_starter against a simulated radio. A start with the radio
 * off fails with radio_off_text, a start once the radio is powered advertises under the given
 * name, and shutting down removes the advertisement.
 */
#include "core/bluetooth/agent_peripheral.hpp"

#include <gtest/gtest.h>

#include "core/bluetooth/peripheral.hpp"
#include "core/bluetooth/testing/ws_test_server.hpp"
#include "platform/sim/bluetooth_radio.hpp"

namespace corvalin::bluetooth {
namespace {

using namespace std::chrono_literals;

TEST(BluetoothStarter, StartsAndStopsThePeripheralForTheAgent) {
  support::Runtime runtime{2};
  auto radio = platform::sim::SimBluetoothRadio::create(/*powered=*/false);
  PeripheralSettings settings;
  // A short power wait keeps the failing start with the radio off quick.
  settings.power_wait = 20ms;
  auto starter = make_bluetooth_starter(radio, settings);

  auto off = runtime.block_on(starter->start("Mac", 4000, "secret"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), radio_off_text);

  radio->set_powered(true);
  auto running = runtime.block_on(starter->start("Mac", 4000, "secret"));
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(radio->advertisement()->local_name, "Mac");
  // The same peripheral serves every start: it was created once.
  EXPECT_EQ(radio->calls(platform::sim::BleCall::CreatePeripheral), 1u);

  runtime.block_on((*running)->shutdown(1s));
  EXPECT_FALSE(radio->advertisement());
}

}  // namespace
}  // namespace corvalin::bluetooth
