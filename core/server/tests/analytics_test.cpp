/*
 * Checks how a phone becomes an analytics identity and which events reach the shared
 * `analytics_events` broadcast. `mobile_identity` is tested directly: the id hashes only a fixed
 * label plus the device id, and the texts are cut at a count of Unicode characters. The fixture
 * tests subscribe to `analytics_events`, call the reporting functions with a `ClientConnection`
 * built by `phone()`, and read back what was broadcast. Time comes from the fixture's clock, so
 * `occurred_at` can be checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/server/analytics.hpp"
#include "core/server/tests/server_fixture.hpp"
#include "support/ids.hpp"

namespace corvalin::server {
namespace {

using config::DevicePlatform;

class AnalyticsTest : public test::ServerFixture {
 protected:
  // A connection with every field that reporting needs; tests copy it and clear single fields.
  ClientConnection phone() {
    ClientConnection connection;
    connection.device_id = "phone-1";
    connection.name = "Pixel 8";
    connection.platform = DevicePlatform::Android;
    connection.client_info = {.os_version = "14", .app_version = "2.1.0"};
    return connection;
  }
};

// The platform, name and client info differ between the first two calls, yet the ids match: only
// the device id feeds the hash.
TEST(MobileIdentityTest, TheIdIsTheHashOfTheFixedLabelAndTheDeviceId) {
  const MobileIdentity identity = mobile_identity("phone-1", DevicePlatform::Ios, std::nullopt, {});
  // The label must never change: telemetry compares identifiers across versions.
  EXPECT_EQ(identity.mobile_id, support::sha256_hex("corvalin.analytics.mobile.v1:phone-1"));
  EXPECT_EQ(mobile_identity("phone-1", DevicePlatform::Android, "x", {}).mobile_id, identity.mobile_id);
  EXPECT_NE(mobile_identity("phone-2", DevicePlatform::Ios, std::nullopt, {}).mobile_id, identity.mobile_id);
  EXPECT_EQ(identity.mobile_platform, DevicePlatform::Ios);
}

// The limits checked are 80 characters for the OS version, 100 for the model and 50 for the app
// version, counted as code points and not bytes.
TEST(MobileIdentityTest, TextsAreCutInUnicodeCharacters) {
  const std::string e_acute = "\xC3\xA9";  // one character, two bytes
  const std::string rocket = "\xF0\x9F\x9A\x80";
  auto repeat = [](const std::string& part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
  };
  struct Case {
    std::string name;
    ClientInfo info;
    std::optional<std::string> device_name;
    MobileIdentity expected_texts;  // only the three texts and the model are compared
  };
  // In the fourth case the app version is 49 "a", a four-byte rocket and "b", so 51 characters;
  // keeping 50 ends on the whole rocket.
  const std::vector<Case> cases = {
      {"an os version of 100 characters keeps its first 80",
       {.os_version = repeat("1", 100), .app_version = ""},
       std::nullopt,
       {.mobile_os_version = repeat("1", 80)}},
      {"a name of exactly 100 characters stays whole",
       {},
       repeat("n", 100),
       {.mobile_model = repeat("n", 100)}},
      {"a name of 101 two-byte characters keeps 100 of them",
       {},
       repeat(e_acute, 101),
       {.mobile_model = repeat(e_acute, 100)}},
      {"a multi-byte character at the cut stays whole",
       {.os_version = "", .app_version = repeat("a", 49) + rocket + "b"},
       std::nullopt,
       {.mobile_app_version = repeat("a", 49) + rocket}},
      {"no name and no versions give empty texts", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MobileIdentity identity = mobile_identity("d", DevicePlatform::Android, c.device_name, c.info);
    EXPECT_EQ(identity.mobile_os_version, c.expected_texts.mobile_os_version);
    EXPECT_EQ(identity.mobile_app_version, c.expected_texts.mobile_app_version);
    EXPECT_EQ(identity.mobile_model, c.expected_texts.mobile_model);
  }
}

// A phone with no platform or no device id yields no event at all, for either kind.
TEST_F(AnalyticsTest, APhoneWithoutDeviceIdOrPlatformIsNotReported) {
  auto listener = shared_->analytics_events.subscribe();
  ClientConnection no_platform = phone();
  no_platform.platform.reset();
  ClientConnection no_device = phone();
  no_device.device_id.reset();
  for (const ClientConnection& connection : {no_platform, no_device}) {
    analytics_mobile_connected(*shared_, connection, true);
    analytics_control_succeeded(*shared_, connection, CommandAction::Play, {"spotify", "native"}, std::nullopt,
                                "accepted");
  }
  // An Empty error from `try_recv` means none of the four calls broadcast anything.
  EXPECT_EQ(listener.try_recv().error().kind, support::BroadcastError::Kind::Empty);
}

TEST_F(AnalyticsTest, EventsCarryAFreshIdTheTimeAndTheIdentity) {
  auto listener = shared_->analytics_events.subscribe();
  const ClientConnection connection = phone();
  analytics_mobile_connected(*shared_, connection, false);
  // The fake clock moves 250 ms between the two events, so their `occurred_at` values must differ
  // by exactly 250.
  clock_->advance(std::chrono::milliseconds(250));
  analytics_control_succeeded(*shared_, connection, CommandAction::Skip, {"youtube", "chrome"}, -15'000, "accepted");

  const auto connected = listener.try_recv();
  const auto controlled = listener.try_recv();
  ASSERT_TRUE(connected && controlled);
  // This is the layout of a random (version 4) UUID: the 4 marks the version and [89ab] the
  // variant.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(connected->event_id, uuid)) << connected->event_id;
  EXPECT_NE(connected->event_id, controlled->event_id);
  EXPECT_EQ(connected->occurred_at, start_ms);
  EXPECT_EQ(controlled->occurred_at, start_ms + 250);
  // The identity is built from the connection's own fields, so it must equal a direct
  // `mobile_identity` call with the same values.
  EXPECT_EQ(connected->identity,
            mobile_identity("phone-1", DevicePlatform::Android, "Pixel 8", {.os_version = "14", .app_version = "2.1.0"}));
  EXPECT_EQ(std::get<AnalyticsEvent::MobileConnected>(connected->kind).new_pairing, false);
  EXPECT_EQ(std::get<AnalyticsEvent::ControlSucceeded>(controlled->kind),
            (AnalyticsEvent::ControlSucceeded{.command = CommandAction::Skip,
                                              .player = "youtube",
                                              .player_host = "chrome",
                                              .delta_ms = -15'000,
                                              .result = "accepted"}));
}

}  // namespace
}  // namespace corvalin::server
