#pragma once

// Reading, setting and watching the system output volume and mute.

#include <optional>
#include <string>

#include "support/channel.hpp"
#include "support/result.hpp"

namespace corvalin::volume {

struct VolumeState {
  float volume = 0.0f;  // 0 to 1, 1 = full scale
  bool muted = false;

  friend bool operator==(const VolumeState&, const VolumeState&) = default;
};

// The control server's way to the output volume. Every operation may be called from any thread;
// the setters block until the change is done, so callers on the asynchronous runtime run them on
// the blocking pool.
class VolumeController {
 public:
  virtual ~VolumeController() = default;

  // The last known state; never touches the audio system.
  virtual VolumeState output_state() const = 0;

  // Sets the volume, clamped to 0 to 1; blocks until the change is done. An error text on failure.
  [[nodiscard]] virtual Result<void, std::string> set_output_volume(float level) = 0;

  // Mutes or unmutes; blocks until the change is done. An error text on failure.
  [[nodiscard]] virtual Result<void, std::string> set_output_mute(bool muted) = 0;

  // The receiving end of `volume_events` (every published change of the state): the first call
  // returns it, every later call nothing.
  virtual std::optional<support::Receiver<VolumeState>> take_changes() = 0;
};

}  // namespace corvalin::volume
