/*
 * Exercises the free functions of output_device.hpp directly against SimAudio, with no controller
 * or worker thread. It covers clamp_level's bounds, which volume and mute kinds
 * probe_output_device settles on for each device shape and injected failure, and how
 * read_output_state clamps and defaults its readings. Each case builds its own SimAudio, so
 * failures injected with fail or set_read_only never carry into the next case.
 */
#include "core/volume/output_device.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "platform/sim/audio.hpp"

namespace corvalin::volume {
namespace {

namespace audio = platform::audio;
using platform::sim::AudioCall;
using platform::sim::SimAudio;
using platform::sim::SimAudioDevice;
using Volume = VolumeControl::Kind;
using Mute = MuteControl::Kind;

TEST(ClampLevel, RaisesToZeroThenLowersToOne) {
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    float level;
    float expected;
  };
  // NaN and both infinities cover non-finite input; 0 and 1 check that the bounds themselves are
  // kept.
  const Case cases[] = {{0.25f, 0.25f},  {1.7f, 1.0f},       {-0.2f, 0.0f}, {std::nanf(""), 0.0f},
                        {infinity, 1.0f}, {-infinity, 0.0f}, {0.0f, 0.0f},  {1.0f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(clamp_level(c.level), c.expected);
  }
}

TEST(ProbeOutputDevice, FindsHowTheDeviceCanBeDriven) {
  struct Case {
    const char* what;
    std::function<void(SimAudio&)> setup;
    bool present;
    VolumeControl volume;
    Mute mute;
  };
  // Returns the new device's id, which the cases need for injecting failures.
  const auto add = [](SimAudio& sim, SimAudioDevice device) { return sim.add_device(std::move(device)); };
  const Case cases[] = {
      {"speakers", [&](SimAudio& sim) { add(sim, SimAudioDevice::speakers("S")); }, true, {Volume::VirtualMain, {}},
       Mute::Native},
      {"virtual main read-only",
       [&](SimAudio& sim) {
         // A read-only virtual main volume drops the probe to the main-element scalar.
         sim.set_read_only(add(sim, SimAudioDevice::speakers("S")), audio::virtual_main_volume, true);
       },
       true, {Volume::MainScalar, {}}, Mute::Native},
      {"virtual main settable check fails",
       [&](SimAudio& sim) {
         // A failing settable query is treated like a read-only property.
         sim.fail(add(sim, SimAudioDevice::speakers("S")), audio::virtual_main_volume, AudioCall::IsSettable, -1);
       },
       true, {Volume::MainScalar, {}}, Mute::Native},
      {"mute read-only",
       [&](SimAudio& sim) { sim.set_read_only(add(sim, SimAudioDevice::speakers("S")), audio::mute, true); }, true,
       {Volume::VirtualMain, {}}, Mute::ViaVolume},
      {"channels only", [&](SimAudio& sim) { add(sim, SimAudioDevice::channels_only("U")); }, true,
       {Volume::Channels, {1, 2}}, Mute::ViaVolume},
      {"preferred pair names a channel without volume",
       [&](SimAudio& sim) {
         auto device = SimAudioDevice::channels_only("U");
         // Channel 3 has no settable volume here, so only channel 2 is kept.
         device.preferred_stereo = std::array<std::uint32_t, 2>{3, 2};
         add(sim, device);
       },
       true, {Volume::Channels, {2}}, Mute::ViaVolume},
      {"preferred pair unreadable: channels 1 and 2",
       [&](SimAudio& sim) {
         auto device = SimAudioDevice::channels_only("U");
         // Channel 3 exists and is preferred, but the failed pair read means only the fallback
         // channels 1 and 2 are tried.
         device.channels = {{2, 0.5f}, {1, 0.5f}, {3, 0.5f}};
         device.preferred_stereo = std::array<std::uint32_t, 2>{3, 1};
         sim.fail(add(sim, device), audio::preferred_stereo_channels, AudioCall::Get, -1);
       },
       true, {Volume::Channels, {1, 2}}, Mute::ViaVolume},
      {"preferred pair kept in its order",
       [&](SimAudio& sim) {
         auto device = SimAudioDevice::channels_only("U");
         // The pair {2, 1} is kept in that order, not sorted.
         device.preferred_stereo = std::array<std::uint32_t, 2>{2, 1};
         add(sim, device);
       },
       true, {Volume::Channels, {2, 1}}, Mute::ViaVolume},
      {"channel volumes read-only",
       [&](SimAudio& sim) {
         // With every channel scalar read-only there is no volume control, and so no emulated mute
         // either.
         sim.set_read_only(add(sim, SimAudioDevice::channels_only("U")), audio::volume_scalar, true);
       },
       true, {Volume::NoControl, {}}, Mute::NoControl},
      {"fixed level", [&](SimAudio& sim) { add(sim, SimAudioDevice::fixed_level("H")); }, true,
       {Volume::NoControl, {}}, Mute::NoControl},
      {"no device", [](SimAudio&) {}, false, {Volume::NoControl, {}}, Mute::NoControl},
      {"default device unreadable",
       [&](SimAudio& sim) {
         add(sim, SimAudioDevice::speakers("S"));
         // A failing default-device read makes the device absent even though speakers exist.
         sim.fail(audio::system_object, audio::default_output_device, AudioCall::Get, -1);
       },
       false, {Volume::NoControl, {}}, Mute::NoControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimAudio sim;
    c.setup(sim);
    const OutputDevice device = probe_output_device(sim);
    EXPECT_EQ(device.present, c.present);
    // An absent device keeps no_object as its id.
    EXPECT_EQ(device.object_id, c.present ? sim.default_output() : audio::no_object);
    EXPECT_EQ(device.volume_control, c.volume);
    // A fresh probe always remembers 0.
    EXPECT_EQ(device.mute_control, (MuteControl{c.mute, 0.0f}));
  }
}

TEST(ReadOutputState, ClampsEachReadingAndCountsFailedReadsAsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<SimAudioDevice()> device;
    std::function<void(SimAudio&, platform::AudioObjectId)> change;
    VolumeState expected;
  };
  const Case cases[] = {
      {"louder channel", [] { return SimAudioDevice::channels_only("U", 0.3f, 0.7f); }, nullptr, {0.7f, false}},
      {"silent channels read as muted", [] { return SimAudioDevice::channels_only("U", 0.0005f, 0.0f); }, nullptr,
       {0.0005f, true}},
      {"a channel reading NaN",
       [] { return SimAudioDevice::channels_only("U", 0.4f, 0.2f); },
       [=](SimAudio& sim, platform::AudioObjectId id) { sim.set_channel_volume(id, 1, nan); }, {0.2f, false}},
      {"an unreadable channel",
       [] { return SimAudioDevice::channels_only("U", 0.4f, 0.2f); },
       [](SimAudio& sim, platform::AudioObjectId id) { sim.fail(id, audio::volume_scalar, AudioCall::Get, -1); },
       {0.0f, true}},
      {"above full scale", [] { return SimAudioDevice::speakers("S", 1.3f, true); }, nullptr, {1.0f, true}},
      {"below zero", [] { return SimAudioDevice::speakers("S", -0.3f); }, nullptr, {0.0f, false}},
      {"unreadable mute",
       [] { return SimAudioDevice::speakers("S", 0.6f, true); },
       [](SimAudio& sim, platform::AudioObjectId id) { sim.fail(id, audio::mute, AudioCall::Get, -1); },
       {0.6f, false}},
      {"unreadable volume",
       [] { return SimAudioDevice::speakers("S", 0.6f, true); },
       [](SimAudio& sim, platform::AudioObjectId id) {
         // The volume read fails and counts as 0, while the native mute still reads true.
         sim.fail(id, audio::virtual_main_volume, AudioCall::Get, -1);
       },
       {0.0f, true}},
      {"fixed level", [] { return SimAudioDevice::fixed_level("H"); }, nullptr, {0.0f, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimAudio sim;
    const platform::AudioObjectId id = sim.add_device(c.device());
    // Probing happens before the change, so the failure hits only the read, not the choice of
    // controls.
    const OutputDevice device = probe_output_device(sim);
    if (c.change) c.change(sim, id);
    EXPECT_EQ(read_output_state(sim, device), c.expected);
  }
  SimAudio empty;
  // A simulation without devices gives an absent device, which reads as the default VolumeState.
  EXPECT_EQ(read_output_state(empty, probe_output_device(empty)), VolumeState{});
}

}  // namespace
}  // namespace corvalin::volume
