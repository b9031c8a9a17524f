/*
 * Probes the default output device once into an OutputDevice that records which Core Audio
 * property drives its volume and how mute is done, then reads and writes through that record
 * without probing again. probe_output_device takes the first usable of the virtual main volume,
 * the main-element volume scalar, or the per-channel scalars of the stereo pair. It picks native
 * mute when the mute property is usable, else emulated mute when any volume control exists. The
 * record holds one object id, so it describes only the device that was default when probed.
 * write_output_mute keeps the level to restore inside the OutputDevice it is given, so the same
 * object must be passed to both the mute and the unmute.
 */
#include "core/volume/output_device.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvalin::volume {

namespace audio = platform::audio;
using platform::AudioObjectId;
using platform::AudioPropertyAddress;
using platform::AudioStatus;
using platform::CoreAudio;

namespace {

// Read from audio::system_object; its value is the object id of the current default output device.
constexpr AudioPropertyAddress default_output_address{audio::default_output_device, audio::scope_global,
                                                      audio::main_element};

// Every property here lives in the output scope; the element defaults to the main element, and a
// channel number selects that channel's element instead.
constexpr AudioPropertyAddress output_property(std::uint32_t selector, std::uint32_t element = audio::main_element) {
  return {selector, audio::scope_output, element};
}

constexpr AudioPropertyAddress virtual_main_address = output_property(audio::virtual_main_volume);
constexpr AudioPropertyAddress mute_address = output_property(audio::mute);

// The channels used when the device does not name its stereo pair.
constexpr std::array<std::uint32_t, 2> fallback_stereo_channels{1, 2};

// Exists and can be changed.
bool usable(const CoreAudio& core_audio, AudioObjectId object, const AudioPropertyAddress& address) {
  // An absent property is never asked about settability.
  if (!core_audio.has_property(object, address)) return false;
  bool settable = false;
  // Usable only when the settable query itself succeeds and answers true; a failing query makes
  // the property unusable, so probing moves on to the next choice.
  return core_audio.is_property_settable(object, address, settable) == audio::ok && settable;
}

template <class T>
std::optional<T> read_property(const CoreAudio& core_audio, AudioObjectId object,
                               const AudioPropertyAddress& address) {
  T value{};
  // size goes in as the buffer size and comes back as the bytes written; a reply of any other size
  // counts as a failed read, not a short value.
  std::uint32_t size = sizeof(T);
  if (core_audio.get_property_data(object, address, size, &value) != audio::ok || size != sizeof(T)) {
    return std::nullopt;
  }
  return value;
}

// A volume reading within 0 to 1; a failed read gives 0.
float read_level(const CoreAudio& core_audio, AudioObjectId object, const AudioPropertyAddress& address) {
  // Out-of-range or NaN readings are clamped here, so a reported 1.3 becomes 1 and NaN becomes 0.
  return clamp_level(read_property<float>(core_audio, object, address).value_or(0.0f));
}

std::string rejected_text(AudioStatus status) {
  // The status is printed as a signed decimal integer.
  return "Core Audio rejected the change (OSStatus " + std::to_string(status) + ")";
}

template <class T>
Result<void, std::string> write_property(CoreAudio& core_audio, AudioObjectId object,
                                         const AudioPropertyAddress& address, T value) {
  // Exactly sizeof(T) bytes are written, so T must match the property: float for volumes,
  // std::uint32_t for mute.
  const AudioStatus status = core_audio.set_property_data(object, address, sizeof(T), &value);
  if (status != audio::ok) return make_unexpected(rejected_text(status));
  return {};
}

VolumeControl probe_volume_control(const CoreAudio& core_audio, AudioObjectId object) {
  // Order of preference: the virtual main volume, then the main-element scalar, then per-channel
  // scalars.
  if (usable(core_audio, object, virtual_main_address)) return {VolumeControl::Kind::VirtualMain, {}};
  if (usable(core_audio, object, output_property(audio::volume_scalar))) return {VolumeControl::Kind::MainScalar, {}};

  // Uses the device's preferred stereo pair; when that read fails or returns another size,
  // channels 1 and 2 are tried instead.
  const auto stereo =
      read_property<std::array<std::uint32_t, 2>>(core_audio, object, output_property(audio::preferred_stereo_channels))
          .value_or(fallback_stereo_channels);
  VolumeControl control{VolumeControl::Kind::Channels, {}};
  // Keeps only the channels whose scalar is usable, in the pair's order; a pair {3, 2} where
  // channel 3 has no settable volume gives channels {2}.
  for (std::uint32_t channel : stereo) {
    if (usable(core_audio, object, output_property(audio::volume_scalar, channel))) control.channels.push_back(channel);
  }
  // With neither channel usable there is no volume control, which also rules out emulated mute in
  // probe_output_device.
  if (control.channels.empty()) return {VolumeControl::Kind::NoControl, {}};
  return control;
}

}  // namespace

// fmax returns the non-NaN operand, so NaN becomes 0; infinity becomes 1 and minus infinity
// becomes 0.
float clamp_level(float level) { return std::fmin(std::fmax(level, 0.0f), 1.0f); }

std::optional<AudioObjectId> read_default_output(const CoreAudio& core_audio) {
  return read_property<AudioObjectId>(core_audio, audio::system_object, default_output_address);
}

OutputDevice probe_output_device(const CoreAudio& core_audio) {
  // A failed read and a reported no_object both give a device that is not present.
  const AudioObjectId object = read_default_output(core_audio).value_or(audio::no_object);
  if (object == audio::no_object) return OutputDevice{};

  OutputDevice device{.present = true, .object_id = object};
  device.volume_control = probe_volume_control(core_audio, object);
  // Native mute wins over emulated mute. remembered starts at 0, so the first emulated unmute with
  // nothing remembered restores default_unmute_volume.
  if (usable(core_audio, object, mute_address)) {
    device.mute_control = {MuteControl::Kind::Native, 0.0f};
  } else if (device.volume_control.kind != VolumeControl::Kind::NoControl) {
    device.mute_control = {MuteControl::Kind::ViaVolume, 0.0f};
  }
  return device;
}

VolumeState read_output_state(const CoreAudio& core_audio, const OutputDevice& device) {
  // An absent device reads as the default VolumeState.
  if (!device.present) return VolumeState{};
  const AudioObjectId object = device.object_id;

  // Each reading is clamped as it is taken, so a device reporting NaN cannot spoil the maximum.
  float volume = 0.0f;
  switch (device.volume_control.kind) {
    case VolumeControl::Kind::VirtualMain:
      volume = read_level(core_audio, object, virtual_main_address);
      break;
    case VolumeControl::Kind::MainScalar:
      volume = read_level(core_audio, object, output_property(audio::volume_scalar));
      break;
    case VolumeControl::Kind::Channels:
      for (std::uint32_t channel : device.volume_control.channels) {
        // Starting from 0, this takes the loudest clamped channel; for channels at 0.3 and 0.7 the
        // result is 0.7.
        volume = std::max(volume, read_level(core_audio, object, output_property(audio::volume_scalar, channel)));
      }
      break;
    case VolumeControl::Kind::NoControl:
      break;
  }

  bool muted = false;
  switch (device.mute_control.kind) {
    case MuteControl::Kind::Native:
      // A failed mute read counts as not muted.
      muted = read_property<std::uint32_t>(core_audio, object, mute_address).value_or(0) != 0;
      break;
    case MuteControl::Kind::ViaVolume:
      // Emulated mute is inferred from the level, so 0.0005, or a failed volume read (0), both
      // read as muted.
      muted = volume <= volume_epsilon;
      break;
    case MuteControl::Kind::NoControl:
      break;
  }
  return VolumeState{volume, muted};
}

// level is written exactly as given; any clamping is up to the caller.
Result<void, std::string> write_output_volume(CoreAudio& core_audio, const OutputDevice& device, float level) {
  if (!device.present) return make_unexpected(std::string(no_device_text));
  const AudioObjectId object = device.object_id;
  switch (device.volume_control.kind) {
    case VolumeControl::Kind::VirtualMain:
      return write_property(core_audio, object, virtual_main_address, level);
    case VolumeControl::Kind::MainScalar:
      return write_property(core_audio, object, output_property(audio::volume_scalar), level);
    case VolumeControl::Kind::Channels:
      // Channels are written in order and the first rejection is returned at once, so earlier
      // channels may already hold the new level.
      for (std::uint32_t channel : device.volume_control.channels) {
        auto written = write_property(core_audio, object, output_property(audio::volume_scalar, channel), level);
        if (!written) return written;
      }
      return {};
    case VolumeControl::Kind::NoControl:
      break;
  }
  // Reached only for NoControl.
  return make_unexpected(std::string(no_control_text));
}

Result<void, std::string> write_output_mute(CoreAudio& core_audio, OutputDevice& device, bool muted) {
  if (!device.present) return make_unexpected(std::string(no_device_text));
  switch (device.mute_control.kind) {
    case MuteControl::Kind::Native:
      // Mute is written as a 32-bit 1 or 0.
      return write_property<std::uint32_t>(core_audio, device.object_id, mute_address, muted ? 1 : 0);
    case MuteControl::Kind::ViaVolume: {
      float& remembered = device.mute_control.remembered;
      // Uses the live reading rather than any cached state, so changes made outside this code are
      // seen.
      const float current = read_output_state(core_audio, device).volume;
      if (muted) {
        // An inaudible level never overwrites remembered, so muting twice, or muting at 0.0005,
        // keeps the earlier audible level.
        if (current > volume_epsilon) remembered = current;
        return write_output_volume(core_audio, device, 0.0f);
      }
      // Unmuting a device that is audible keeps its volume rather than jumping to an old level.
      if (current > volume_epsilon) return {};
      // Restores remembered when it is audible, otherwise default_unmute_volume (0.5).
      return write_output_volume(core_audio, device, remembered > volume_epsilon ? remembered : default_unmute_volume);
    }
    case MuteControl::Kind::NoControl:
      break;
  }
  return make_unexpected(std::string(no_control_text));
}

}  // namespace corvalin::volume
