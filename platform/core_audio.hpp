#pragma once

// The Core Audio property calls the volume controller makes, and nothing more.
//
// Audio hardware is a set of objects, each with numbered properties. A property is named by an
// address (selector, scope, element) and holds a small block of bytes; the volume controller reads
// and writes unsigned 32-bit numbers (object ids, channel numbers, the mute flag) and 32-bit floats
// (volume scalars). Every call answers with a status: 0 for success, otherwise a non-zero code, in
// Core Audio usually four characters packed into a 32-bit number.
//
// On macOS the four calls forward to AudioObjectHasProperty, AudioObjectIsPropertySettable,
// AudioObjectGetPropertyData and AudioObjectSetPropertyData; on Linux the simulated Mac
// (platform/sim/audio.hpp) answers them. Implementations are thread-safe.

#include <cstdint>

namespace corvalin::platform {

using AudioObjectId = std::uint32_t;
using AudioStatus = std::int32_t;  // Core Audio's OSStatus

// Four characters packed big-endian into a 32-bit number, the form of Core Audio's constants.
constexpr std::uint32_t four_char_code(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr AudioStatus as_status(std::uint32_t code) { return static_cast<AudioStatus>(code); }

struct AudioPropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = 0;
  std::uint32_t element = 0;

  friend bool operator==(const AudioPropertyAddress&, const AudioPropertyAddress&) = default;
};

namespace audio {

// The object that stands for the whole audio system.
inline constexpr AudioObjectId system_object = 1;
// Object id 0 names no object ("no default device").
inline constexpr AudioObjectId no_object = 0;

// Element 0 is the main element of a device; channels count from 1.
inline constexpr std::uint32_t main_element = 0;

inline constexpr std::uint32_t scope_global = four_char_code("glob");
inline constexpr std::uint32_t scope_output = four_char_code("outp");

// System object: the default output device's object id (unsigned 32-bit, 0 for none).
inline constexpr std::uint32_t default_output_device = four_char_code("dOut");
// Device: the virtual main volume (32-bit float, 0 to 1).
inline constexpr std::uint32_t virtual_main_volume = four_char_code("vmvc");
// Device: the volume scalar of one element (32-bit float, 0 to 1).
inline constexpr std::uint32_t volume_scalar = four_char_code("volm");
// Device: the two channels used for stereo (two unsigned 32-bit channel numbers).
inline constexpr std::uint32_t preferred_stereo_channels = four_char_code("dch2");
// Device: mute (unsigned 32-bit, 0 or 1).
inline constexpr std::uint32_t mute = four_char_code("mute");

// Status codes.
inline constexpr AudioStatus ok = 0;
inline constexpr AudioStatus unknown_property = as_status(four_char_code("who?"));
inline constexpr AudioStatus bad_object = as_status(four_char_code("!obj"));
inline constexpr AudioStatus bad_property_size = as_status(four_char_code("!siz"));
inline constexpr AudioStatus illegal_operation = as_status(four_char_code("nope"));
inline constexpr AudioStatus unspecified_error = as_status(four_char_code("what"));

}  // namespace audio

class CoreAudio {
 public:
  virtual ~CoreAudio() = default;

  // Whether the object has the property.
  virtual bool has_property(AudioObjectId object, const AudioPropertyAddress& address) const = 0;

  // Whether the property can be changed; `settable` is meaningful only when the status is ok.
  virtual AudioStatus is_property_settable(AudioObjectId object, const AudioPropertyAddress& address,
                                           bool& settable) const = 0;

  // Reads the property into `data`, which has room for `data_size` bytes; on success `data_size`
  // holds the number of bytes written. A buffer too small for the value fails.
  virtual AudioStatus get_property_data(AudioObjectId object, const AudioPropertyAddress& address,
                                        std::uint32_t& data_size, void* data) const = 0;

  // Writes `data_size` bytes from `data` to the property.
  virtual AudioStatus set_property_data(AudioObjectId object, const AudioPropertyAddress& address,
                                        std::uint32_t data_size, const void* data) = 0;
};

}  // namespace corvalin::platform
