#pragma once

// The volume controller over Core Audio. Every Core Audio call happens on one worker thread,
// `corvalin-volume`: the setters hand it a request and wait for the answer, `output_state` reads a
// cache the worker keeps, and the worker reports every change on `volume_events`. When no request
// arrives for a poll interval the worker reads the default output device again, follows a switch
// to another device, and publishes the state when it moved.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "support/channel.hpp"
#include "core/media/model.hpp"
#include "support/result.hpp"
#include "core/volume/controller.hpp"
#include "platform/core_audio.hpp"

namespace corvalin::volume {

inline constexpr std::string_view log_target = "corvalin_core::volume::macos";
inline constexpr std::chrono::milliseconds volume_poll = std::chrono::milliseconds(400);

struct MacVolumeSettings {
  // How long the worker waits for a request before it reads the device again.
  std::chrono::milliseconds poll_interval = volume_poll;
};

using VolumeReply = support::OneshotSender<Result<void, std::string>>;

// Messages to the worker.
struct SetVolume {
  float level;
  VolumeReply reply;
};
struct SetMute {
  bool muted;
  VolumeReply reply;
};
struct Shutdown {};
using VolumeRequest = std::variant<SetVolume, SetMute, Shutdown>;

// The last published state, shared by the controller and its worker.
struct VolumeCache {
  std::mutex mutex;
  VolumeState state;  // volume 0 and not muted until the worker's first reading
};

class MacVolumeController final : public VolumeController {
 public:
  // Starts the worker and waits for its first reading. Fails with `MediaError::Platform` carrying
  // the system's text when the thread cannot be created, or "volume thread exited before starting".
  [[nodiscard]] static Result<std::unique_ptr<MacVolumeController>, media::MediaError> create(
      std::shared_ptr<platform::CoreAudio> core_audio, MacVolumeSettings settings = {});

  // Asks the worker to end and leaves it to do so; the worker owns everything it touches.
  ~MacVolumeController() override;
  MacVolumeController(const MacVolumeController&) = delete;
  MacVolumeController& operator=(const MacVolumeController&) = delete;

  // Any thread.
  VolumeState output_state() const override;
  // Any thread but the runtime's own (they block until the worker answers).
  Result<void, std::string> set_output_volume(float level) override;
  Result<void, std::string> set_output_mute(bool muted) override;
  // Any thread.
  std::optional<support::Receiver<VolumeState>> take_changes() override;

 private:
  MacVolumeController(support::Sender<VolumeRequest> requests, std::shared_ptr<VolumeCache> cache,
                      std::thread worker, support::Receiver<VolumeState> changes);

  // Queues the request built around a fresh reply sender and waits for the answer.
  template <class Request, class Argument>
  Result<void, std::string> ask(Argument argument);

  support::Sender<VolumeRequest> requests_;
  std::shared_ptr<VolumeCache> cache_;
  std::thread worker_;  // detached when the controller goes
  support::TakeOnce<support::Receiver<VolumeState>> changes_slot_;
};

}  // namespace corvalin::volume
