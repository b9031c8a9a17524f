#pragma once

// The state broadcaster: one task that turns the catalog's media events and the volume worker's
// changes into "state", "media_reset" and "artwork" messages on the server broadcast. Bursts of
// changes inside one window become a single "state"; a change of the current session is announced
// at once; an artwork is sent after its window's "state", and only while the session's media
// revision is still the one it arrived with.

#include <chrono>
#include <memory>

#include "core/media/model.hpp"
#include "core/server/shared_state.hpp"
#include "support/channel.hpp"
#include "support/task.hpp"
#include "core/volume/controller.hpp"

namespace corvalin::server {

// How long changes are gathered, from the first one after idle, before "state" goes out.
inline constexpr std::chrono::milliseconds state_window{100};

// Runs until `media_events` or `volume_events` closes; what is pending then is not sent.
support::Task<void> run_state_broadcaster(std::shared_ptr<ServerShared> shared,
                                          support::Receiver<media::MediaEvent> media_events,
                                          support::Receiver<volume::VolumeState> volume_events,
                                          std::chrono::milliseconds window = state_window);

}  // namespace corvalin::server
