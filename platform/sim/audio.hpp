#pragma once

// The simulated Mac's audio hardware: output devices with their volume and mute controls, and the
// choice of default output device, answering the Core Audio calls of platform/core_audio.hpp.
//
// A device may have a virtual main volume, a main volume scalar, volume scalars on some channels
// (element numbers from 1) with the two preferred stereo channels, and a mute. A change through the
// main volume moves every channel with it; a change of one channel moves the main volume to the
// loudest channel. Tests change the hardware from the outside (another application moving the
// volume, the user switching the default device) and can make properties read-only or make calls
// fail with a chosen status.
//
// Writes of a volume scalar outside 0 to 1 (or NaN) are refused with `audio::illegal_operation`;
// real hardware would clamp them, the simulation is strict so a caller that forgets to clamp is
// caught. Thread-safe.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "platform/core_audio.hpp"

namespace corvalin::platform::sim {

struct SimAudioDevice {
  std::string name;
  float volume = 0.5f;  // the main volume (virtual main volume and main volume scalar)
  bool muted = false;

  bool virtual_main = true;                         // has 'vmvc'
  bool main_scalar = true;                          // has 'volm' on element 0
  std::map<std::uint32_t, float> channels{{1, 0.5f}, {2, 0.5f}};  // channel number -> its 'volm'
  std::optional<std::array<std::uint32_t, 2>> preferred_stereo = std::array<std::uint32_t, 2>{1, 2};  // 'dch2'
  bool mute_control = true;                         // has 'mute'
  std::set<std::uint32_t> read_only;                // selectors that exist but cannot be changed

  // Built-in speakers: every control.
  static SimAudioDevice speakers(std::string name, float volume = 0.5f, bool muted = false);
  // Volume only per channel (1 and 2), no main volume and no mute (many USB interfaces).
  static SimAudioDevice channels_only(std::string name, float left = 0.5f, float right = 0.5f);
  // Neither volume nor mute (HDMI, AirPlay, a fixed-level DAC).
  static SimAudioDevice fixed_level(std::string name);
};

// Which call a simulated failure hits.
enum class AudioCall { IsSettable, Get, Set };

class SimAudio final : public CoreAudio {
 public:
  // Object ids handed to devices start here (0 is no object, 1 the system object).
  static constexpr AudioObjectId first_device_id = 40;

  // CoreAudio
  bool has_property(AudioObjectId object, const AudioPropertyAddress& address) const override;
  AudioStatus is_property_settable(AudioObjectId object, const AudioPropertyAddress& address,
                                   bool& settable) const override;
  AudioStatus get_property_data(AudioObjectId object, const AudioPropertyAddress& address, std::uint32_t& data_size,
                                void* data) const override;
  AudioStatus set_property_data(AudioObjectId object, const AudioPropertyAddress& address, std::uint32_t data_size,
                                const void* data) override;

  // Hardware. Adding a device when there is no default output makes it the default.
  AudioObjectId add_device(SimAudioDevice device);
  // A removed default output leaves no default output.
  void remove_device(AudioObjectId id);
  // `audio::no_object` for none; an unknown id is ignored and answers false.
  bool set_default_output(AudioObjectId id);
  AudioObjectId default_output() const;
  std::optional<AudioObjectId> find_device(const std::string& name) const;
  // A copy of the device as it is now.
  std::optional<SimAudioDevice> device(AudioObjectId id) const;
  std::vector<AudioObjectId> device_ids() const;

  // Changes from outside, as another application or the user would make them. Values are stored
  // as given (no clamping), so tests can also play a device that reports nonsense.
  void set_volume(AudioObjectId id, float volume);
  void set_channel_volume(AudioObjectId id, std::uint32_t channel, float volume);
  void set_muted(AudioObjectId id, bool muted);
  void set_read_only(AudioObjectId id, std::uint32_t selector, bool read_only);

  // Makes every call of this kind on (object, selector) answer `status` until cleared.
  void fail(AudioObjectId object, std::uint32_t selector, AudioCall call, AudioStatus status);
  void clear_failures();

  // How many reads of this selector succeeded so far (any object); lets a test wait for a poll.
  std::uint64_t reads(std::uint32_t selector) const;

  // One line for the world's summary.
  std::string describe() const;

 private:
  const SimAudioDevice* find_locked(AudioObjectId id) const;
  SimAudioDevice* find_locked(AudioObjectId id);
  bool has_locked(AudioObjectId object, const AudioPropertyAddress& address) const;
  std::optional<AudioStatus> failure_locked(AudioObjectId object, std::uint32_t selector, AudioCall call) const;
  static void set_main_locked(SimAudioDevice& device, float volume);
  static void set_channel_locked(SimAudioDevice& device, std::uint32_t channel, float volume);

  mutable std::mutex mutex_;
  std::map<AudioObjectId, SimAudioDevice> devices_;
  AudioObjectId default_output_ = audio::no_object;
  AudioObjectId next_id_ = first_device_id;
  std::map<std::tuple<AudioObjectId, std::uint32_t, AudioCall>, AudioStatus> failures_;
  mutable std::map<std::uint32_t, std::uint64_t> reads_;
};

// The world file's "audio" section:
//   {"devices": [{"name": "...", "volume": 0.5, "muted": false, "default": true,
//                 "controls": "main" | "channels" | "none"}]}
// "name" is required; "volume" (0 to 1) defaults to 0.5, "muted" to false, "controls" to "main"
// (see SimAudioDevice's speakers, channels_only and fixed_level); only "main" devices can be muted.
// Without a device marked "default" the first device is the default output.
[[nodiscard]] Result<std::shared_ptr<SimAudio>, std::string> audio_from_json(const nlohmann::json& section);

}  // namespace corvalin::platform::sim
