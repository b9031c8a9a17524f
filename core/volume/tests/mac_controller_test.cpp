/*
 * Drives MacVolumeController against a simulated audio system and checks what its callers can
 * observe. Covered are the initial state, clamping and reporting of set_output_volume, changes
 * made behind the controller's back, following the default device, emulated mute memory, failure
 * texts, thread confinement, and how the worker's end or failure shows up. Each test gets a fresh
 * SimAudio, and the controller starts with a 5 ms poll. The fixture counts the simulation's reads
 * of the default-output property as a poll counter to know how far the worker has got.
 * WatchedCoreAudio wraps the simulation to record the calling thread's name and to throw on
 * demand.
 */
#include "core/volume/mac_controller.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log.hpp"
#include "core/volume/output_device.hpp"
#include "platform/sim/audio.hpp"

namespace corvalin::volume {
namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio;
using platform::AudioObjectId;
using platform::sim::AudioCall;
using platform::sim::SimAudio;
using platform::sim::SimAudioDevice;

// Short enough that outside changes show up within a few milliseconds.
constexpr auto test_poll = 5ms;
constexpr auto patience = 10s;  // an upper bound for waits that normally end within milliseconds

// Passes every call on to the simulation, noting the calling thread's name; can be told to throw,
// as a broken audio system might.
class WatchedCoreAudio final : public platform::CoreAudio {
 public:
  // Shares ownership of the simulation, which is why the release test can watch its use count.
  explicit WatchedCoreAudio(std::shared_ptr<SimAudio> sim) : sim_(std::move(sim)) {}

  bool has_property(AudioObjectId object, const platform::AudioPropertyAddress& address) const override {
    // Each override notes before forwarding, so a requested throw happens before the simulation is
    // touched.
    note();
    return sim_->has_property(object, address);
  }
  platform::AudioStatus is_property_settable(AudioObjectId object, const platform::AudioPropertyAddress& address,
                                             bool& settable) const override {
    note();
    return sim_->is_property_settable(object, address, settable);
  }
  platform::AudioStatus get_property_data(AudioObjectId object, const platform::AudioPropertyAddress& address,
                                          std::uint32_t& size, void* data) const override {
    note();
    return sim_->get_property_data(object, address, size, data);
  }
  platform::AudioStatus set_property_data(AudioObjectId object, const platform::AudioPropertyAddress& address,
                                          std::uint32_t size, const void* data) override {
    note();
    return sim_->set_property_data(object, address, size, data);
  }

  // Returns a copy taken under the lock, so the test thread can read it while the worker is still
  // recording.
  std::set<std::string> thread_names() const {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }
  // Atomic because the test thread flips it while the worker's calls read it.
  std::atomic<bool> throw_on_call{false};

 private:
  void note() const {
    {
      // The lock's scope ends before any throw, so a throw never leaves the mutex held.
      std::lock_guard lock(mutex_);
      thread_names_.insert(std::string(log::thread_name()));
    }
    if (throw_on_call) throw std::runtime_error("audio system gone");
  }

  std::shared_ptr<SimAudio> sim_;
  // mutable so the const overrides can lock and record.
  mutable std::mutex mutex_;
  mutable std::set<std::string> thread_names_;
};

// Rechecks the condition every millisecond and returns false once patience (10 s) has passed, so a
// broken wait fails the test rather than hanging it.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class MacVolumeControllerTest : public testing::Test {
 protected:
  std::unique_ptr<MacVolumeController> start(std::shared_ptr<platform::CoreAudio> core_audio = nullptr,
                                             std::chrono::milliseconds poll_interval = test_poll) {
    // A null core_audio means the fixture's sim. A failed create is recorded as a non-fatal
    // failure and nullptr is returned, so callers must ASSERT on the result.
    auto controller = MacVolumeController::create(core_audio ? core_audio : sim, {.poll_interval = poll_interval});
    if (!controller) ADD_FAILURE() << controller.error().to_string();
    return controller ? std::move(*controller) : nullptr;
  }

  // Starts the controller and takes its change queue.
  void start_watching() {
    controller = start();
    ASSERT_TRUE(controller);
    // take_changes hands over the queue only once; a second call fails, as the first test checks.
    auto taken = controller->take_changes();
    ASSERT_TRUE(taken);
    changes.emplace(std::move(*taken));
  }

  // Waits until the worker has begun `count` more polls after this call.
  void wait_for_polls(int count) {
    // Treats each read of the default-output property as the start of a poll.
    const std::uint64_t seen = sim->reads(audio::default_output_device);
    ASSERT_TRUE(eventually([&] { return sim->reads(audio::default_output_device) >= seen + count; }));
  }

  std::optional<VolumeState> next_change() {
    // Bounded by patience so a missing report fails instead of blocking forever.
    auto change = changes->recv_blocking_until(std::chrono::steady_clock::now() + patience);
    if (!change) return std::nullopt;
    return *change;
  }

  // Nothing was reported by the end of the next complete poll.
  void expect_no_change() {
    // Two polls: the first may already have begun before this call, and the second starts only
    // after that one has finished.
    wait_for_polls(2);
    auto change = changes->try_recv();
    // The message is built only on failure, when change holds a value, so dereferencing it there
    // is fine.
    EXPECT_FALSE(change) << "unexpected change to " << change->volume << (change->muted ? " muted" : "");
  }

  // Replaced per case in FailuresAnswerWithTheirTextAndChangeNothing, which also replaces the
  // controller.
  std::shared_ptr<SimAudio> sim = std::make_shared<SimAudio>();
  std::unique_ptr<MacVolumeController> controller;
  std::optional<support::Receiver<VolumeState>> changes;
};

TEST_F(MacVolumeControllerTest, StartsWithTheDeviceStateAndReportsNothingForIt) {
  sim->add_device(SimAudioDevice::speakers("Speakers", 0.3f, true));
  start_watching();
  // The state read at start-up is published but never reported as a change.
  EXPECT_EQ(controller->output_state(), (VolumeState{0.3f, true}));
  expect_no_change();
  EXPECT_FALSE(controller->take_changes());
}

TEST_F(MacVolumeControllerTest, SetVolumeClampsTheLevel) {
  const AudioObjectId id = sim->add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  controller = start();
  ASSERT_TRUE(controller);
  struct Case {
    float level;
    float expected;
  };
  // NaN is expected to become 0 and infinity 1, through clamping in the controller.
  const Case cases[] = {{0.25f, 0.25f},
                        {1.7f, 1.0f},
                        {-0.2f, 0.0f},
                        {0.6f, 0.6f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                        {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto result = controller->set_output_volume(c.level);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(sim->device(id)->volume, c.expected);
    EXPECT_EQ(controller->output_state().volume, c.expected);  // published before the setter returns
  }
}

TEST_F(MacVolumeControllerTest, SetVolumeIsReportedOnce) {
  sim->add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  start_watching();
  ASSERT_TRUE(controller->set_output_volume(0.8f));
  EXPECT_EQ(next_change(), (VolumeState{0.8f, false}));
  ASSERT_TRUE(controller->set_output_volume(0.8f));  // no change at all
  expect_no_change();
}

TEST_F(MacVolumeControllerTest, ChangesFromOutsideAreReportedOnceAfterAPoll) {
  const AudioObjectId id = sim->add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  start_watching();

  sim->set_volume(id, 0.7f);  // another application moves the volume
  EXPECT_EQ(next_change(), (VolumeState{0.7f, false}));
  EXPECT_EQ(controller->output_state(), (VolumeState{0.7f, false}));
  expect_no_change();

  sim->set_muted(id, true);
  EXPECT_EQ(next_change(), (VolumeState{0.7f, true}));
  expect_no_change();
}

TEST_F(MacVolumeControllerTest, SmallDriftsAreMeasuredAgainstTheLastPublishedState) {
  const AudioObjectId id = sim->add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  start_watching();

  // 0.0008 from 0.5 is within volume_epsilon (0.001), so nothing is reported and the published
  // volume stays 0.5.
  sim->set_volume(id, 0.5008f);
  expect_no_change();
  EXPECT_EQ(controller->output_state(), (VolumeState{0.5f, false}));

  sim->set_volume(id, 0.5016f);  // 0.0016 from the published 0.5
  EXPECT_EQ(next_change(), (VolumeState{0.5016f, false}));

  // 0.0008 from the published 0.5016 would not count alone, but the mute change makes the report
  // carry the new volume.
  sim->set_volume(id, 0.5024f);  // small, but together with a mute change
  sim->set_muted(id, true);
  EXPECT_EQ(next_change(), (VolumeState{0.5024f, true}));
}

TEST_F(MacVolumeControllerTest, ChannelOnlyDevicesReadTheLouderChannelAndSetBoth) {
  // Channels at 0.3 and 0.7: the state reads the louder one, and a write sets both.
  const AudioObjectId id = sim->add_device(SimAudioDevice::channels_only("USB", 0.3f, 0.7f));
  controller = start();
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->output_state(), (VolumeState{0.7f, false}));
  ASSERT_TRUE(controller->set_output_volume(0.4f));
  const auto device = sim->device(id);
  EXPECT_EQ(device->channels, (std::map<std::uint32_t, float>{{1, 0.4f}, {2, 0.4f}}));
}

TEST_F(MacVolumeControllerTest, NativeMuteLeavesTheVolumeAlone) {
  const AudioObjectId id = sim->add_device(SimAudioDevice::speakers("Speakers", 0.4f));
  start_watching();
  ASSERT_TRUE(controller->set_output_mute(true));
  EXPECT_TRUE(sim->device(id)->muted);
  // Native mute only flips the mute property, so the device keeps 0.4.
  EXPECT_EQ(sim->device(id)->volume, 0.4f);
  EXPECT_EQ(next_change(), (VolumeState{0.4f, true}));
  ASSERT_TRUE(controller->set_output_mute(false));
  EXPECT_EQ(next_change(), (VolumeState{0.4f, false}));
}

TEST_F(MacVolumeControllerTest, EmulatedMuteRemembersTheLevelUntilTheDeviceChanges) {
  const AudioObjectId usb = sim->add_device(SimAudioDevice::channels_only("USB", 0.6f, 0.6f));
  start_watching();

  ASSERT_TRUE(controller->set_output_mute(true));
  // Emulated mute sets the device to 0, which also reads back as muted.
  EXPECT_EQ(sim->device(usb)->volume, 0.0f);
  EXPECT_EQ(next_change(), (VolumeState{0.0f, true}));
  ASSERT_TRUE(controller->set_output_mute(false));
  // Unmute restores the 0.6 remembered when muting.
  EXPECT_EQ(next_change(), (VolumeState{0.6f, false}));

  // Muting again at an inaudible level keeps the level remembered before.
  ASSERT_TRUE(controller->set_output_mute(true));
  // 0.0005 is below volume_epsilon, so the next mute leaves the remembered 0.6 in place and the
  // unmute restores it.
  ASSERT_TRUE(controller->set_output_volume(0.0005f));
  ASSERT_TRUE(controller->set_output_mute(true));
  ASSERT_TRUE(controller->set_output_mute(false));
  EXPECT_EQ(sim->device(usb)->volume, 0.6f);

  // A new default device is probed afresh and remembers nothing.
  ASSERT_TRUE(controller->set_output_mute(true));
  // The new device starts silent and its fresh probe remembers 0, so the unmute falls back to
  // default_unmute_volume (0.5).
  const AudioObjectId other = sim->add_device(SimAudioDevice::channels_only("Other USB", 0.0f, 0.0f));
  ASSERT_TRUE(sim->set_default_output(other));
  // Two polls ensure the controller has seen and probed the new default device before unmuting.
  wait_for_polls(2);
  ASSERT_TRUE(controller->set_output_mute(false));
  EXPECT_EQ(sim->device(other)->volume, 0.5f);
  EXPECT_EQ(controller->output_state(), (VolumeState{0.5f, false}));
}

TEST_F(MacVolumeControllerTest, UnmutingAnAudibleEmulatedMuteKeepsTheVolume) {
  const AudioObjectId usb = sim->add_device(SimAudioDevice::channels_only("USB", 0.7f, 0.7f));
  controller = start();
  ASSERT_TRUE(controller);
  // The device is audible at 0.7, so the unmute writes nothing.
  ASSERT_TRUE(controller->set_output_mute(false));
  EXPECT_EQ(sim->device(usb)->volume, 0.7f);
  EXPECT_EQ(controller->output_state(), (VolumeState{0.7f, false}));
}

TEST_F(MacVolumeControllerTest, FailuresAnswerWithTheirTextAndChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(SimAudio&)> setup;
    bool mute;  // the setter tried: set_output_mute(true), else set_output_volume(0.9)
    std::string expected;
  };
  const std::string no_control =
      "the current output device has no software volume control (HDMI, AirPlay, or a fixed-level DAC)";
  // Each case runs on its own simulation and controller, so an injected failure affects only that
  // case.
  const Case cases[] = {
      {"volume without a device", [](SimAudio&) {}, false, "no default audio output device"},
      {"mute without a device", [](SimAudio&) {}, true, "no default audio output device"},
      {"volume on a fixed-level device", [](SimAudio& sim) { sim.add_device(SimAudioDevice::fixed_level("TV")); },
       false, no_control},
      {"mute on a fixed-level device", [](SimAudio& sim) { sim.add_device(SimAudioDevice::fixed_level("TV")); }, true,
       no_control},
      {"volume refused",
       [](SimAudio& sim) {
         // The speakers are driven by the virtual main volume, so failing its Set makes
         // set_output_volume fail with -50 in the text.
         sim.fail(sim.add_device(SimAudioDevice::speakers("S", 0.3f)), audio::virtual_main_volume, AudioCall::Set, -50);
       },
       false, "Core Audio rejected the change (OSStatus -50)"},
      {"native mute refused",
       [](SimAudio& sim) {
         // The status constant appears in the text as its decimal value.
         sim.fail(sim.add_device(SimAudioDevice::speakers("S", 0.3f)), audio::mute, AudioCall::Set,
                  audio::illegal_operation);
       },
       true, "Core Audio rejected the change (OSStatus 1852797029)"},
      {"emulated mute refused",
       [](SimAudio& sim) {
         // Emulated mute writes the channel scalars, so failing their Set makes the mute fail.
         sim.fail(sim.add_device(SimAudioDevice::channels_only("U", 0.3f, 0.3f)), audio::volume_scalar,
                  AudioCall::Set, audio::unspecified_error);
       },
       true, "Core Audio rejected the change (OSStatus 2003329396)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reassigning sim and then controller in start_watching drops the previous case's controller.
    sim = std::make_shared<SimAudio>();
    c.setup(*sim);
    start_watching();
    const VolumeState before = controller->output_state();
    auto result = c.mute ? controller->set_output_mute(true) : controller->set_output_volume(0.9f);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // A failed set neither changes the published state nor reports anything.
    EXPECT_EQ(controller->output_state(), before);
    expect_no_change();
  }
}

TEST_F(MacVolumeControllerTest, FollowsTheDefaultOutputDevice) {
  const AudioObjectId speakers = sim->add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  const AudioObjectId display = sim->add_device(SimAudioDevice::speakers("Display", 0.8f, true));
  start_watching();

  ASSERT_TRUE(sim->set_default_output(display));
  // Switching devices is reported with the new device's own state, including its mute.
  EXPECT_EQ(next_change(), (VolumeState{0.8f, true}));
  ASSERT_TRUE(controller->set_output_volume(0.3f));
  EXPECT_EQ(sim->device(display)->volume, 0.3f);
  EXPECT_EQ(sim->device(speakers)->volume, 0.5f);
  // The change keeps the display's mute, since only its volume was set.
  EXPECT_EQ(next_change(), (VolumeState{0.3f, true}));

  sim->remove_device(display);
  // Removing the default device is reported as the absent state, and setters then answer with the
  // no-device text.
  EXPECT_EQ(next_change(), (VolumeState{0.0f, false}));
  EXPECT_EQ(controller->set_output_volume(0.3f), make_unexpected(std::string("no default audio output device")));

  ASSERT_TRUE(sim->set_default_output(speakers));
  EXPECT_EQ(next_change(), (VolumeState{0.5f, false}));

  // A failing read of the default device also counts as no device, and clearing the failure brings
  // the speakers back.
  sim->fail(audio::system_object, audio::default_output_device, AudioCall::Get, audio::unspecified_error);
  EXPECT_EQ(next_change(), (VolumeState{0.0f, false}));
  sim->clear_failures();
  EXPECT_EQ(next_change(), (VolumeState{0.5f, false}));
}

TEST_F(MacVolumeControllerTest, EveryAudioCallIsMadeOnTheWorkerThread) {
  sim->add_device(SimAudioDevice::channels_only("USB", 0.6f, 0.6f));
  auto watched = std::make_shared<WatchedCoreAudio>(sim);
  controller = start(watched);
  ASSERT_TRUE(controller);
  ASSERT_TRUE(controller->set_output_mute(true));
  ASSERT_TRUE(controller->set_output_volume(0.2f));
  wait_for_polls(1);
  // Even calls triggered by setters run from the test thread show only the worker thread's name.
  EXPECT_EQ(watched->thread_names(), std::set<std::string>{"corvalin-volume"});
}

TEST_F(MacVolumeControllerTest, ReleasingTheControllerEndsTheWorkerAndItsHold) {
  sim->add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  start_watching();
  // The controller's worker holds a reference to the simulation.
  ASSERT_GT(sim.use_count(), 1);
  controller.reset();
  // Destroying the controller closes its change queue.
  EXPECT_EQ(changes->recv_blocking_until(std::chrono::steady_clock::now() + patience),
            make_unexpected(support::RecvError::Closed));
  // The worker drops its hold on the simulation shortly after the controller is gone.
  EXPECT_TRUE(eventually([&] { return sim.use_count() == 1; }));
}

TEST_F(MacVolumeControllerTest, AWorkerThatFailsAnswersWithTheThreadTexts) {
  log::ScopedCapture capture;
  sim->add_device(SimAudioDevice::speakers("Speakers", 0.5f));
  auto watched = std::make_shared<WatchedCoreAudio>(sim);

  // Throwing on the first audio call makes start-up fail with a platform error.
  watched->throw_on_call = true;
  auto failed = MacVolumeController::create(watched, {.poll_interval = test_poll});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "platform error: volume thread exited before starting");
  EXPECT_EQ(failed.error().kind(), media::MediaError::Kind::Platform);

  // No polls, so the failure hits the request.
  watched->throw_on_call = false;
  // A one-hour poll means no poll runs, so the first audio call is the one made for the request.
  controller = start(watched, std::chrono::hours(1));
  ASSERT_TRUE(controller);
  changes.emplace(*controller->take_changes());
  watched->throw_on_call = true;
  // The throw ends the worker while it handles the request, so the reply never comes.
  EXPECT_EQ(controller->set_output_volume(0.2f), make_unexpected(std::string("volume thread dropped reply")));
  // Once the worker is gone, requests are refused.
  EXPECT_EQ(changes->recv_blocking_until(std::chrono::steady_clock::now() + patience),
            make_unexpected(support::RecvError::Closed));
  // After the worker has ended, both setters are refused at once.
  EXPECT_EQ(controller->set_output_volume(0.2f), make_unexpected(std::string("volume thread not running")));
  EXPECT_EQ(controller->set_output_mute(true), make_unexpected(std::string("volume thread not running")));
  // Two errors are logged: one from the failed start-up and one from the failed request.
  EXPECT_EQ(capture->find(log::Level::Error, "volume worker failed").size(), 2u);
}

}  // namespace
}  // namespace corvalin::volume
