// links: corvalin_server corvalin_media_testing
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/media/testing/fake_backend.hpp"
#include "core/server/shared_state.hpp"
#include "core/server/testing/fixed_volume.hpp"
#include "support/runtime.hpp"

namespace {

using namespace corvalin;
using Clock = std::chrono::steady_clock;

// Counts the phones' connections that hold the latest message; only the last one wakes the timer.
struct Arrivals {
  // Arrivals since the last wait_for_all, which sets it back to zero.
  std::atomic<std::size_t> count{0};
  // Set before any phone task is spawned and not changed afterwards.
  std::size_t expected = 0;
  std::mutex mutex;
  std::condition_variable all_in;

  void arrived() {
    // Only the arrival that brings the count to expected goes on to notify; all others return at
    // once.
    if (count.fetch_add(1, std::memory_order_acq_rel) + 1 != expected) return;
    // Locking before notifying means the waiter is either before its predicate check or already
    // waiting, so the wake-up is not lost.
    std::lock_guard lock(mutex);
    all_in.notify_one();
  }
  void wait_for_all() {
    std::unique_lock lock(mutex);
    all_in.wait(lock, [&] { return count.load(std::memory_order_acquire) >= expected; });
    // Reset for the next iteration; every phone has counted this message by now.
    count.store(0, std::memory_order_release);
  }
};

// A connection's task reading the server broadcast while authenticated.
support::Task<void> phone(support::BroadcastReceiver<server::SharedFrame> messages, std::shared_ptr<Arrivals> arrivals) {
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) {
      // A lagging receiver has skipped messages but keeps reading; any other error ends the task.
      if (message.error().kind == support::BroadcastError::Kind::Lagged) continue;
      co_return;
    }
    arrivals->arrived();
  }
}

// The end of a broadcaster window: "state" built from the catalog (ten sessions) and the volume,
// then sent on the server broadcast. Timed until the last of the subscribed phones holds it.
void BM_StateFanOut(benchmark::State& state) {
  // The benchmark argument, 1000 as registered below.
  const auto phones = static_cast<std::size_t>(state.range(0));
  auto catalog = std::make_shared<media::testing::FakeBackend>();
  std::vector<media::MediaSession> sessions;
  for (int i = 0; i < 10; ++i) {
    media::MediaSession s;
    s.id = "com.example.player." + std::to_string(i);
    s.app_name = "Player " + std::to_string(i);
    s.title = "A title of middling length";
    s.available = true;
    sessions.push_back(s);
  }
  catalog->set_sessions(sessions);
  auto [agent_events, agent_receiver] = support::unbounded<server::AgentEvent>();
  auto shared = server::ServerShared::create({.config_path = std::filesystem::temp_directory_path() / "unused.json",
                                              .config = {},
                                              .catalog = catalog,
                                              .volume = std::make_shared<server::testing::SteadyVolume>(),
                                              .agent_events = std::move(agent_events)});
  support::Runtime runtime;
  auto arrivals = std::make_shared<Arrivals>();
  arrivals->expected = phones;
  std::vector<support::JoinHandle<void>> tasks;
  for (std::size_t i = 0; i < phones; ++i)
    tasks.push_back(runtime.spawn(phone(shared->server_broadcast.subscribe(), arrivals), "phone"));

  // Each iteration times one state message, from building and sending it until the last phone has
  // it. The time is reported through SetIterationTime because the work finishes on other threads.
  for (auto _ : state) {
    const auto start = Clock::now();
    shared->server_broadcast.send(shared->build_state_message());
    arrivals->wait_for_all();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // The phones loop until their receiver fails, so they are aborted first and then waited for.
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) (void)task.wait();
}
BENCHMARK(BM_StateFanOut)->ArgName("phones")->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
