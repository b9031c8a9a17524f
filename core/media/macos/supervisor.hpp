#pragma once

// The thread `corvalin-media`: keeps the media adapter's stream process running, feeds its
// reports into the shared AdapterState, and queues the MediaEvent values they cause. A process
// that ends normally (code 0, a signal, or its output ended) is started again after a back-off; one
// that exits with another code, or cannot be started, stops the adapter for good.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/media/macos/adapter_process.hpp"
#include "core/media/macos/adapter_state.hpp"
#include "core/media/macos/now_playing.hpp"
#include "core/media/model.hpp"
#include "support/channel.hpp"
#include "support/process.hpp"

namespace corvalin::media::macos {

// The stream process of the current run, shared by the supervisor and the backend's teardown.
// Whoever takes the process out reaps it.
struct AdapterChildSlot {
  std::mutex mutex;
  std::optional<support::Child> child;
};

// The restart back-off counts whole seconds: 1, 2, 4, 8, 16, then 30 while runs keep ending
// early, and 1 again after a run that lasted `steady_run`. Tests shorten the second.
struct RestartTiming {
  std::chrono::milliseconds second{1000};      // the length of one second of back-off
  std::chrono::milliseconds steady_run{30000};  // a run at least this long resets the back-off
};

struct RestartDelay {
  int wait_s = 1;          // before the next attempt
  int next_backoff_s = 1;  // the back-off after it
};

// The wait after an attempt, given the back-off so far (from 1) and whether the attempt ran
// steadily.
RestartDelay restart_delay(int backoff_s, bool ran_steadily);

// Everything the thread touches; it owns its share of each.
struct AdapterSupervision {
  AdapterLaunch launch;
  RestartTiming timing;
  MappingSeams mapping;
  std::shared_ptr<SharedAdapterState> state;
  support::Sender<MediaEvent> events;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<AdapterChildSlot> child_slot;
};

// Runs until `stop` is seen or the adapter stops for good. The body of `corvalin-media`.
void run_adapter_supervisor(AdapterSupervision supervision);

}  // namespace corvalin::media::macos
