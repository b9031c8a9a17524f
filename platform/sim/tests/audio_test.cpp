/*
 * Checks the simulated audio hardware, which answers property reads and writes addressed by
 * selector, scope and element, much like the Core Audio object calls. The caller passes a byte
 * size and a buffer, the size is checked against the property's type and written back, and each
 * call returns a status code. Devices are added from three kinds of factory, and the first one
 * added becomes the default output, read through the system object. Levels are kept in range, and
 * channel and main volumes follow each other. Tests can mark a property read-only or inject a
 * failing status for one call until it is cleared, and the world file's audio section builds the
 * same devices.
 */
#include "platform/sim/audio.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "platform/sim/world.hpp"

namespace corvalin::platform::sim {
namespace {

// Most properties live on the output scope, and the main element is the default; a channel number
// picks one channel.
AudioPropertyAddress output(std::uint32_t selector, std::uint32_t element = audio::main_element) {
  return {selector, audio::scope_output, element};
}

constexpr AudioPropertyAddress default_output_address{audio::default_output_device, audio::scope_global,
                                                      audio::main_element};

// The -1 start value is never returned on failure, since any status other than ok gives nullopt
// instead.
std::optional<float> get_float(const SimAudio& sim, AudioObjectId id, const AudioPropertyAddress& address) {
  float value = -1.0f;
  std::uint32_t size = sizeof value;
  if (sim.get_property_data(id, address, size, &value) != audio::ok) return std::nullopt;
  return value;
}

AudioStatus set_float(SimAudio& sim, AudioObjectId id, const AudioPropertyAddress& address, float value) {
  return sim.set_property_data(id, address, sizeof value, &value);
}

TEST(SimAudio, EachKindOfDeviceHasTheControlsItDescribes) {
  SimAudio sim;
  const AudioObjectId speakers = sim.add_device(SimAudioDevice::speakers("Speakers"));
  const AudioObjectId usb = sim.add_device(SimAudioDevice::channels_only("USB"));
  const AudioObjectId hdmi = sim.add_device(SimAudioDevice::fixed_level("HDMI"));
  struct Case {
    AudioObjectId device;
    AudioPropertyAddress address;
    bool present;
  };
  // Speakers carry a main volume, both channel scalars and mute, but no third channel and no mute
  // at global scope; the channels-only kind has per-channel scalars and a stereo pair but no main
  // level or mute; the fixed-level kind has none of these; the default output is read only at
  // global scope.
  const Case cases[] = {
      {speakers, output(audio::virtual_main_volume), true},
      {speakers, output(audio::volume_scalar), true},
      {speakers, output(audio::volume_scalar, 2), true},
      {speakers, output(audio::volume_scalar, 3), false},
      {speakers, output(audio::mute), true},
      {speakers, {audio::mute, audio::scope_global, 0}, false},
      {usb, output(audio::virtual_main_volume), false},
      {usb, output(audio::volume_scalar), false},
      {usb, output(audio::volume_scalar, 1), true},
      {usb, output(audio::preferred_stereo_channels), true},
      {usb, output(audio::mute), false},
      {hdmi, output(audio::volume_scalar, 1), false},
      {hdmi, output(audio::preferred_stereo_channels), false},
      {hdmi, output(audio::mute), false},
      {audio::system_object, default_output_address, true},
      {audio::system_object, output(audio::default_output_device), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "device " << c.device << " selector " << c.address.selector << " element "
                                    << c.address.element);
    EXPECT_EQ(sim.has_property(c.device, c.address), c.present);
    float value = 0;
    std::uint32_t size = sizeof value;
    const AudioStatus status = sim.get_property_data(c.device, c.address, size, &value);
    // Only absent properties check the read's status, since a present one such as the stereo pair
    // needs more than the four bytes given here.
    if (!c.present) {
      EXPECT_EQ(status, audio::unknown_property);
    }
  }
}

TEST(SimAudio, ReadsTypedValuesAndRefusesShortBuffers) {
  SimAudio sim;
  // The two levels set the first and second channel, and as the first device added it becomes the
  // default output.
  const AudioObjectId id = sim.add_device(SimAudioDevice::channels_only("USB", 0.25f, 0.75f));

  std::uint32_t device = 0;
  std::uint32_t size = sizeof device;
  ASSERT_EQ(sim.get_property_data(audio::system_object, default_output_address, size, &device), audio::ok);
  EXPECT_EQ(device, id);

  std::array<std::uint32_t, 2> stereo{};
  size = sizeof stereo;
  ASSERT_EQ(sim.get_property_data(id, output(audio::preferred_stereo_channels), size, stereo.data()), audio::ok);
  // size goes in and comes back out: it is written back as the bytes filled, two 32-bit channel
  // numbers.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(stereo, (std::array<std::uint32_t, 2>{1, 2}));

  // Four bytes cannot hold the pair, so the read is refused instead of filling half.
  size = 4;
  EXPECT_EQ(sim.get_property_data(id, output(audio::preferred_stereo_channels), size, stereo.data()),
            audio::bad_property_size);
  EXPECT_EQ(get_float(sim, id, output(audio::volume_scalar, 2)), 0.75f);
  // An unknown device id fails the read, which get_float turns into nullopt.
  EXPECT_EQ(get_float(sim, 99, output(audio::volume_scalar, 2)), std::nullopt);
}

TEST(SimAudio, MainVolumeMovesTheChannelsAndAChannelMovesTheMain) {
  SimAudio sim;
  const AudioObjectId id = sim.add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  // Setting the main volume sets both channels to it.
  ASSERT_EQ(set_float(sim, id, output(audio::virtual_main_volume), 0.8f), audio::ok);
  EXPECT_EQ(get_float(sim, id, output(audio::volume_scalar, 1)), 0.8f);
  EXPECT_EQ(get_float(sim, id, output(audio::volume_scalar, 2)), 0.8f);

  // Reading the main volume gives the louder channel, so lowering channel 1 to 0.2 leaves it at
  // 0.8 from channel 2, and once channel 2 drops to 0.1 it reads 0.2.
  ASSERT_EQ(set_float(sim, id, output(audio::volume_scalar, 1), 0.2f), audio::ok);
  EXPECT_EQ(get_float(sim, id, output(audio::virtual_main_volume)), 0.8f);  // the louder channel
  ASSERT_EQ(set_float(sim, id, output(audio::volume_scalar, 2), 0.1f), audio::ok);
  EXPECT_EQ(get_float(sim, id, output(audio::volume_scalar)), 0.2f);
}

TEST(SimAudio, RefusesWhatHardwareOrAStrictCheckWouldRefuse) {
  SimAudio sim;
  const AudioObjectId id = sim.add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  struct Case {
    const char* what;
    float level;
    AudioStatus expected;
  };
  // Only values from 0 to 1 are accepted, and NaN fails too because it falls in no range; refused
  // sets change nothing, so the level ends at 0.3.
  const Case cases[] = {
      {"in range", 0.3f, audio::ok},
      {"above one", 1.2f, audio::illegal_operation},
      {"below zero", -0.1f, audio::illegal_operation},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), audio::illegal_operation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(set_float(sim, id, output(audio::virtual_main_volume), c.level), c.expected);
  }
  EXPECT_EQ(sim.device(id)->volume, 0.3f);

  // A double is eight bytes where the volume takes a four-byte float, so the size alone refuses
  // it.
  double wide = 0.5;
  EXPECT_EQ(sim.set_property_data(id, output(audio::virtual_main_volume), sizeof wide, &wide),
            audio::bad_property_size);

  // Marking mute read-only shows in is_property_settable and refuses the write, leaving the device
  // unmuted.
  sim.set_read_only(id, audio::mute, true);
  bool settable = true;
  ASSERT_EQ(sim.is_property_settable(id, output(audio::mute), settable), audio::ok);
  EXPECT_FALSE(settable);
  const std::uint32_t on = 1;
  EXPECT_EQ(sim.set_property_data(id, output(audio::mute), sizeof on, &on), audio::illegal_operation);
  EXPECT_FALSE(sim.device(id)->muted);
}

TEST(SimAudio, InjectedFailuresHitOnlyTheirCallUntilCleared) {
  SimAudio sim;
  const AudioObjectId id = sim.add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  // The failure is keyed by device, selector and call: it returns -50 for the set only, so the
  // level stays 0.5, and a set of volume_scalar on the same device still works.
  sim.fail(id, audio::virtual_main_volume, AudioCall::Set, -50);
  EXPECT_EQ(set_float(sim, id, output(audio::virtual_main_volume), 0.7f), -50);
  EXPECT_EQ(get_float(sim, id, output(audio::virtual_main_volume)), 0.5f);
  EXPECT_EQ(set_float(sim, id, output(audio::volume_scalar), 0.7f), audio::ok);

  sim.fail(audio::system_object, audio::default_output_device, AudioCall::Get, audio::unspecified_error);
  std::uint32_t device = 0;
  std::uint32_t size = sizeof device;
  EXPECT_EQ(sim.get_property_data(audio::system_object, default_output_address, size, &device),
            audio::unspecified_error);
  // After clear_failures the read works again; the read count is 1 after one failed and one
  // successful read, so the failed one was not counted.
  sim.clear_failures();
  EXPECT_EQ(sim.get_property_data(audio::system_object, default_output_address, size, &device), audio::ok);
  EXPECT_EQ(sim.reads(audio::default_output_device), 1u);
}

TEST(SimAudio, RemovingTheDefaultLeavesNoDefault) {
  SimAudio sim;
  const AudioObjectId first = sim.add_device(SimAudioDevice::speakers("A"));
  const AudioObjectId second = sim.add_device(SimAudioDevice::speakers("B"));
  // The first device added is the default until set_default_output picks another known device; an
  // unknown id is refused.
  EXPECT_EQ(sim.default_output(), first);
  EXPECT_TRUE(sim.set_default_output(second));
  EXPECT_FALSE(sim.set_default_output(77));
  // Removing the default does not promote the remaining device, and the removed id answers for no
  // property.
  sim.remove_device(second);
  EXPECT_EQ(sim.default_output(), audio::no_object);
  EXPECT_FALSE(sim.has_property(second, output(audio::mute)));
}

TEST(SimAudioWorld, ReadsTheAudioSection) {
  // controls chooses the kind of device: channels gives no main scalar and none gives no mute
  // control, while the device marked default becomes the default output instead of the first one.
  auto world = world_from_json(nlohmann::json::parse(R"({"audio": {"devices": [
      {"name": "Speakers", "volume": 0.25, "muted": true},
      {"name": "Interface", "volume": 0.6, "controls": "channels", "default": true},
      {"name": "Television", "controls": "none"}]}})"));
  ASSERT_TRUE(world) << world.error();
  const SimAudio& sim = *(*world)->audio;
  const auto interface = sim.find_device("Interface");
  ASSERT_TRUE(interface);
  EXPECT_EQ(sim.default_output(), *interface);
  EXPECT_FALSE(sim.device(*interface)->main_scalar);
  const auto speakers = sim.device(*sim.find_device("Speakers"));
  EXPECT_EQ(speakers->volume, 0.25f);
  EXPECT_TRUE(speakers->muted);
  EXPECT_FALSE(sim.device(*sim.find_device("Television"))->mute_control);
  // The summary shows the default device's volume with two decimals.
  EXPECT_NE((*world)->describe().find("audio: 3 output devices, default \"Interface\" (volume 0.60, not muted)"),
            std::string::npos);
}

TEST(SimAudioWorld, RejectsMalformedAudioSections) {
  // Each case breaks one rule: the section is not an object or has an unknown key, a device lacks
  // a name, the volume is out of range or not a number, controls is an unknown kind, a device with
  // no controls is muted, or two devices claim to be the default.
  const char* cases[] = {
      R"({"audio": []})",
      R"({"audio": {"speakers": []}})",
      R"({"audio": {"devices": [{"volume": 0.5}]}})",
      R"({"audio": {"devices": [{"name": "A", "volume": 1.5}]}})",
      R"({"audio": {"devices": [{"name": "A", "volume": "loud"}]}})",
      R"({"audio": {"devices": [{"name": "A", "controls": "knob"}]}})",
      R"({"audio": {"devices": [{"name": "A", "controls": "none", "muted": true}]}})",
      R"({"audio": {"devices": [{"name": "A", "default": true}, {"name": "B", "default": true}]}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto world = world_from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(world);
    // rfind from position 0 checks that the message starts with the section name.
    EXPECT_EQ(world.error().rfind("audio: ", 0), 0u) << world.error();
  }
}

TEST(SimAudioWorld, DefaultWorldFileHasTheBuiltInSpeakers) {
  const auto root = std::filesystem::path(CORVALIN_SOURCE_DIR);
  auto world = load_world(root / "tools/worlds/default.json");
  ASSERT_TRUE(world) << world.error();
  const SimAudio& sim = *(*world)->audio;
  const auto speakers = sim.find_device("MacBook Pro Speakers");
  ASSERT_TRUE(speakers);
  EXPECT_EQ(sim.default_output(), *speakers);
  EXPECT_EQ(sim.device(*speakers)->volume, 0.5f);
}

}  // namespace
}  // namespace corvalin::platform::sim
