/*
 * Checks that a world_central write refuses any value_hex that is not whole pairs of hexadecimal
 * digits. A well-formed value passes that check and fails only because no phone is connected.
 */
#include "app/door/bluetooth_commands.hpp"

#include <gtest/gtest.h>

#include "support/runtime.hpp"

namespace corvalin::door {
namespace {

TEST(WorldCentral, WrittenBytesMustBeHexadecimalDigitPairs) {
  support::Runtime runtime{1};
  DoorRegistry registry;
  // A radio with no peripheral yet: a well-formed write reaches it and finds nothing connected.
  add_bluetooth_commands(registry, platform::sim::SimBluetoothRadio::create());
  const DoorCommand* central = registry.find("world_central");
  ASSERT_NE(central, nullptr);
  const std::string refused = "argument `value_hex` must be pairs of hexadecimal digits";
  const struct {
    const char* value_hex;
    std::string error;
  } cases[] = {
      {"01aF", "the phone is not connected"},
      {"0", refused},
      {"0g", refused},
      {"-1", refused},
      {"+1", refused},
      {" 1", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_hex);
    const Json arguments{{"central", "phone-1"}, {"op", "write"}, {"value_hex", c.value_hex}};
    const auto answer = runtime.block_on((*central)(arguments, nullptr));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

}  // namespace
}  // namespace corvalin::door
