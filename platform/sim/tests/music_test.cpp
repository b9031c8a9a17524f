// The simulated Music's own bookkeeping and its world-file section; how it answers Apple Events is
// tested with the Music calls that use it (core/media/macos/tests/music_test.cpp).

#include "platform/sim/music.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/sim/world.hpp"

namespace corvalin::platform::sim {
namespace {

using namespace apple_events;

// Every descriptor created counts as live until disposed; copying the struct shares the same
// descriptor, so disposing it through the copy, or building an event from the copy, is counted as
// a misuse and answers param_error.
TEST(SimMusic, CountsDescriptorsAndCatchesMisuse) {
  SimMusic music;
  const std::string_view id = "com.apple.Music";
  AppleEventDescriptor address;
  ASSERT_EQ(music.create_desc(type_application_bundle_id, id.data(), id.size(), address), no_error);
  EXPECT_EQ(address.descriptor_type, type_application_bundle_id);
  EXPECT_EQ(music.live_descriptors(), 1U);

  AppleEventDescriptor copy = address;
  EXPECT_EQ(music.dispose_desc(address), no_error);
  EXPECT_EQ(address.data_handle, nullptr);  // disposing makes it a null descriptor
  EXPECT_EQ(music.dispose_desc(address), no_error);  // a null descriptor: harmless
  EXPECT_EQ(music.misuses(), 0U);

  EXPECT_EQ(music.dispose_desc(copy), param_error);  // the same descriptor again
  AppleEventDescriptor event;
  EXPECT_EQ(music.create_apple_event(code("hook"), code("Play"), copy, auto_generate_return_id, any_transaction_id,
                                     event),
            param_error);  // used after disposal
  // Misuses are not counted as disposals, so one created and one disposed leaves none live.
  EXPECT_EQ(music.misuses(), 2U);
  EXPECT_EQ(music.descriptors_created(), 1U);
  EXPECT_EQ(music.descriptors_disposed(), 1U);
  EXPECT_EQ(music.live_descriptors(), 0U);
}

TEST(SimMusicWorld, TheSectionSetsMusicUp) {
  struct Case {
    const char* section;
    std::string summary;
  };
  // An empty section gives a running, stopped Music that still needs Automation consent; state and
  // permission override those defaults, and a Music that is not running shows no state.
  const Case cases[] = {
      {R"({})", "music: running, stopped, Automation consent_needed"},
      {R"({"state": "fast_forwarding", "permission": "granted"})", "music: running, fast_forwarding, Automation granted"},
      {R"({"running": false, "permission": "denied"})", "music: not running, Automation denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // Each section is placed under the music key of an otherwise empty world.
    auto world = world_from_json(nlohmann::json::parse(std::string(R"({"music": )") + c.section + "}"));
    ASSERT_TRUE(world) << world.error();
    EXPECT_EQ((*world)->music->describe(), c.summary);
    EXPECT_NE((*world)->describe().find(c.summary + "\n"), std::string::npos);
  }
  // A world built without a music section has Music not running.
  EXPECT_EQ(World().music->describe(), "music: not running, Automation consent_needed");
}

TEST(SimMusicWorld, AMalformedSectionIsRefused) {
  // A section is refused when it is not an object, a field has the wrong type, the permission is
  // not a known word, or it has an unknown key such as volume.
  const char* sections[] = {
      R"([])",
      R"({"running": "yes"})",
      R"({"permission": "maybe"})",
      R"({"state": 1})",
      R"({"volume": 0.5})",
  };
  for (const char* section : sections) {
    SCOPED_TRACE(section);
    auto world = world_from_json(nlohmann::json::parse(std::string(R"({"music": )") + section + "}"));
    ASSERT_FALSE(world);
    EXPECT_EQ(world.error().rfind("music: ", 0), 0U) << world.error();
  }
}

TEST(SimMusicWorld, TheDefaultWorldHasMusicPausedAndPermitted) {
  const auto root = std::filesystem::path(CORVALIN_SOURCE_DIR);
  auto world = load_world(root / "tools/worlds/default.json");
  ASSERT_TRUE(world) << world.error();
  EXPECT_EQ((*world)->music->describe(), "music: running, paused, Automation granted");
}

}  // namespace
}  // namespace corvalin::platform::sim
