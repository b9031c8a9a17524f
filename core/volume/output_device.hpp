#pragma once

// How the default output device can be driven, found out by probing its Core Audio properties,
// and the reads and writes of its volume and mute. Used only on the volume worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "core/volume/controller.hpp"
#include "platform/core_audio.hpp"

namespace corvalin::volume {

inline constexpr std::string_view no_device_text = "no default audio output device";
inline constexpr std::string_view no_control_text =
    "the current output device has no software volume control (HDMI, AirPlay, or a fixed-level DAC)";

// Below this a volume counts as silent, and changes of at most this much are not reported.
inline constexpr float volume_epsilon = 0.001f;
// What an emulated unmute restores when it remembers no audible level.
inline constexpr float default_unmute_volume = 0.5f;

struct VolumeControl {
  enum class Kind {
    VirtualMain,  // the device's virtual main volume
    MainScalar,   // the volume scalar of the main element
    Channels,     // the volume scalars of `channels`, set and read one by one
    NoControl,
  };
  Kind kind = Kind::NoControl;
  std::vector<std::uint32_t> channels;  // for Channels

  friend bool operator==(const VolumeControl&, const VolumeControl&) = default;
};

struct MuteControl {
  enum class Kind {
    Native,     // the device's mute property
    ViaVolume,  // mute emulated by setting the volume to 0
    NoControl,
  };
  Kind kind = Kind::NoControl;
  float remembered = 0.0f;  // for ViaVolume: the level an unmute restores

  friend bool operator==(const MuteControl&, const MuteControl&) = default;
};

struct OutputDevice {
  bool present = false;
  platform::AudioObjectId object_id = platform::audio::no_object;
  VolumeControl volume_control;
  MuteControl mute_control;

  friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

// The level raised to 0, then lowered to 1; NaN becomes 0.
float clamp_level(float level);

// The default output device's object id (0 for none), or nothing when the read fails.
std::optional<platform::AudioObjectId> read_default_output(const platform::CoreAudio& core_audio);

OutputDevice probe_output_device(const platform::CoreAudio& core_audio);

// A failed read counts as 0 volume / not muted.
VolumeState read_output_state(const platform::CoreAudio& core_audio, const OutputDevice& device);

[[nodiscard]] Result<void, std::string> write_output_volume(platform::CoreAudio& core_audio,
                                                            const OutputDevice& device, float level);

// Mutes or unmutes; an emulated mute remembers the level to restore in `device`.
[[nodiscard]] Result<void, std::string> write_output_mute(platform::CoreAudio& core_audio, OutputDevice& device,
                                                          bool muted);

}  // namespace corvalin::volume
