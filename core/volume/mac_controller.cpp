#include "core/volume/mac_controller.hpp"

#include <cmath>
#include <exception>
#include <system_error>

#include "support/log.hpp"
#include "core/volume/output_device.hpp"

namespace corvalin::volume {

namespace {

constexpr std::string_view worker_thread_name = "corvalin-volume";

struct Started {};

// Everything the worker touches; it owns all of it, so the controller may go at any time.
struct Worker {
  std::shared_ptr<platform::CoreAudio> core_audio;
  std::shared_ptr<VolumeCache> cache;
  support::Sender<VolumeState> changes;
  std::chrono::milliseconds poll_interval;
  support::OneshotSender<Started> started;
  // Declared last so it closes first when the worker ends: once `changes` reports closed, new
  // requests are refused rather than queued.
  support::Receiver<VolumeRequest> requests;
};

// Publishes a reading unless it is within the reporting threshold of the last published state.
void publish_output_state(Worker& worker, VolumeState state) {
  {
    std::lock_guard lock(worker.cache->mutex);
    const VolumeState& cached = worker.cache->state;
    if (state.muted == cached.muted && std::fabs(state.volume - cached.volume) <= volume_epsilon) return;
    worker.cache->state = state;
  }
  worker.changes.send(state);  // nobody listening is fine
}

// Reads and publishes the state after a successful change, then answers.
void finish(Worker& worker, const OutputDevice& device, Result<void, std::string> result, VolumeReply reply) {
  if (result) publish_output_state(worker, read_output_state(*worker.core_audio, device));
  std::move(reply).send(std::move(result));  // the caller may have given up
}

// Probes again when the default output device came, went or changed; keeps the current one
// (and an emulated mute's remembered level) otherwise.
void follow_default_device(Worker& worker, OutputDevice& device) {
  const platform::AudioObjectId current =
      read_default_output(*worker.core_audio).value_or(platform::audio::no_object);
  const bool changed = device.present ? current != device.object_id : current != platform::audio::no_object;
  if (changed) device = probe_output_device(*worker.core_audio);
}

void run_worker(Worker& worker) {
  OutputDevice device = probe_output_device(*worker.core_audio);
  {
    std::lock_guard lock(worker.cache->mutex);
    worker.cache->state = read_output_state(*worker.core_audio, device);
  }
  std::move(worker.started).send(Started{});

  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + worker.poll_interval;
    auto request = worker.requests.recv_blocking_until(deadline);
    if (!request) {
      if (request.error() != support::RecvError::TimedOut) return;  // every sender is gone
      follow_default_device(worker, device);
      publish_output_state(worker, read_output_state(*worker.core_audio, device));
      continue;
    }
    if (auto* set = std::get_if<SetVolume>(&*request)) {
      auto result = write_output_volume(*worker.core_audio, device, set->level);
      finish(worker, device, std::move(result), std::move(set->reply));
    } else if (auto* mute = std::get_if<SetMute>(&*request)) {
      auto result = write_output_mute(*worker.core_audio, device, mute->muted);
      finish(worker, device, std::move(result), std::move(mute->reply));
    } else {
      return;  // Shutdown
    }
  }
}

void volume_worker_main(Worker worker) noexcept {
  log::set_thread_name(worker_thread_name);
  try {
    run_worker(worker);
  } catch (const std::exception& error) {
    log::error(log_target, "volume worker failed", {{"error", error.what()}});
  }
}

}  // namespace

Result<std::unique_ptr<MacVolumeController>, media::MediaError> MacVolumeController::create(
    std::shared_ptr<platform::CoreAudio> core_audio, MacVolumeSettings settings) {
  auto cache = std::make_shared<VolumeCache>();
  auto [requests, requests_rx] = support::unbounded<VolumeRequest>();
  auto [changes, changes_rx] = support::unbounded<VolumeState>();
  auto [started, started_rx] = support::oneshot<Started>();

  std::thread thread;
  try {
    thread = std::thread(volume_worker_main, Worker{std::move(core_audio), cache, std::move(changes),
                                                    settings.poll_interval, std::move(started),
                                                    std::move(requests_rx)});
  } catch (const std::system_error& error) {
    return make_unexpected(media::MediaError::Platform{error.code().message()});
  }

  if (!started_rx.recv_blocking()) {
    thread.detach();
    return make_unexpected(media::MediaError::Platform{"volume thread exited before starting"});
  }
  return std::unique_ptr<MacVolumeController>(
      new MacVolumeController(std::move(requests), std::move(cache), std::move(thread), std::move(changes_rx)));
}

MacVolumeController::MacVolumeController(support::Sender<VolumeRequest> requests, std::shared_ptr<VolumeCache> cache,
                                         std::thread worker, support::Receiver<VolumeState> changes)
    : requests_(std::move(requests)),
      cache_(std::move(cache)),
      worker_(std::move(worker)),
      changes_slot_(std::move(changes)) {}

MacVolumeController::~MacVolumeController() {
  requests_.send(Shutdown{});  // a worker that is already gone needs no telling
  worker_.detach();
}

VolumeState MacVolumeController::output_state() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->state;
}

template <class Request, class Argument>
Result<void, std::string> MacVolumeController::ask(Argument argument) {
  auto [reply, answer] = support::oneshot<Result<void, std::string>>();
  if (!requests_.send(Request{argument, std::move(reply)})) {
    return make_unexpected(std::string("volume thread not running"));
  }
  auto result = answer.recv_blocking();
  if (!result) return make_unexpected(std::string("volume thread dropped reply"));
  return std::move(*result);
}

Result<void, std::string> MacVolumeController::set_output_volume(float level) {
  return ask<SetVolume>(clamp_level(level));
}

Result<void, std::string> MacVolumeController::set_output_mute(bool muted) { return ask<SetMute>(muted); }

std::optional<support::Receiver<VolumeState>> MacVolumeController::take_changes() { return changes_slot_.take(); }

}  // namespace corvalin::volume
