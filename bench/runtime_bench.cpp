// links: corvalin_support
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "support/channel.hpp"
#include "support/runtime.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations, for the spawn comparison.
namespace {
// Counts every heap allocation in the process, from any thread, with relaxed increments. The spawn
// benchmarks read it before and after each iteration, so allocations by the runtime's workers
// during that window count too.
std::atomic<std::uint64_t> allocations{0};
}
// Replaces the global allocator for the whole benchmark binary. A zero-size request asks malloc
// for one byte, so a usable distinct pointer still comes back; a failed malloc throws as operator
// new must.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both deletes pair with the malloc above; the sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace corvalin::support;
using Clock = std::chrono::steady_clock;

// --- Ping-pong: two tasks hand a token back and forth through two queues. --------------------

Task<void> ponger(Receiver<int> in, Sender<int> out) {
  // Echoes each token back and ends only on an empty result from recv; the iteration's pong.wait()
  // waits for that end.
  for (;;) {
    auto v = co_await in.recv();
    if (!v) co_return;
    out.send(*v);
  }
}

// Awaits each reply before the next send, so exactly one token is in flight and the block_on below
// covers `rounds` full round trips.
Task<void> pinger(Sender<int> out, Receiver<int> in, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    out.send(i);
    (void)co_await in.recv();
  }
}

void BM_PingPongRoundTrip(benchmark::State& state) {
  Runtime rt(static_cast<std::size_t>(state.range(0)));
  constexpr int rounds = 10'000;
  double total_ns = 0;
  for (auto _ : state) {
    auto [to_pong, pong_in] = unbounded<int>();
    auto [to_ping, ping_in] = unbounded<int>();
    // Spawned before t0, so starting the ponger stays outside the timed span, as does joining it
    // afterwards.
    auto pong = rt.spawn(ponger(std::move(pong_in), std::move(to_ping)));
    const auto t0 = Clock::now();
    rt.block_on(pinger(std::move(to_pong), std::move(ping_in), rounds));
    total_ns += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    (void)pong.wait();
  }
  // Example: 30 ms for one iteration of 10,000 rounds gives 30,000,000 / 10,000 / 1e3 = 3 µs per
  // round trip.
  state.counters["round_trip_us"] = total_ns / static_cast<double>(state.iterations() * rounds) / 1e3;
}
BENCHMARK(BM_PingPongRoundTrip)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Broadcast fan-out to parked subscriber tasks. ------------------------------------------

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Shared by reference with every subscriber task; `received` restarts at zero each round.
struct FanOut {
  int subscribers = 0;
  std::atomic<int> received{0};
  std::atomic<std::int64_t> last_ns{0};
};

Task<void> subscriber(BroadcastReceiver<int> rx, FanOut& fan) {
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) {
      // Only a Closed error ends the task; any other error is skipped and the loop receives again.
      if (v.error().kind == BroadcastError::Kind::Closed) co_return;
      continue;
    }
    // fetch_add returns the count before this receipt, so only the receipt that completes the
    // round stores the time. With 100 subscribers, that is the one that sees 99.
    if (fan.received.fetch_add(1) + 1 == fan.subscribers) fan.last_ns.store(now_ns());
  }
}

// Reads the clock inside a task on the runtime and hands it back through block_on, so the figure
// starts where a task's send starts.
Task<std::int64_t> timed_send(BroadcastSender<int>& tx) {
  const auto t0 = now_ns();
  tx.send(1);
  co_return t0;
}

// Holds every worker until `open`, so nothing but the send takes the channel lock.
Task<void> hold_worker(std::atomic<int>& held, std::atomic<bool>& open) {
  // Each held task spins on one worker until `open`; spawning `workers` of them keeps every worker
  // busy.
  ++held;
  while (!open.load()) std::this_thread::yield();
  co_return;
}

// Gives up silently after 5 s, so a target never reached leaves stale counters rather than an
// error.
void wait_for(const std::atomic<int>& value, int target) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (value.load() < target && Clock::now() < deadline) std::this_thread::yield();
}

// Per send: `send_us` the whole call from a plain thread (wakes are posted after the lock),
// `lock_us` the longest another thread waited for the channel lock during it (workers held, so
// only the send holds it), `last_recv_us` from a send by a task to the last subscriber's receive.
void BM_BroadcastSend(benchmark::State& state) {
  constexpr int workers = 8;
  FanOut fan;
  fan.subscribers = static_cast<int>(state.range(0));
  Runtime rt(workers);
  // Kept behind a pointer so it can be destroyed before the subscriber tasks are joined, since
  // those tasks return only on Closed.
  auto tx = std::make_unique<BroadcastSender<int>>(broadcast<int>(16));
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < fan.subscribers; ++i) tasks.push_back(rt.spawn(subscriber(tx->subscribe(), fan)));

  std::atomic<bool> probing{false};
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> longest_wait_ns{0};
  // Times each receiver_count call while `probing` is set and keeps the longest. Only this thread
  // writes `longest_wait_ns` during a window.
  std::jthread probe([&] {
    while (!stop.load()) {
      if (!probing.load()) {
        std::this_thread::yield();
        continue;
      }
      const auto t0 = now_ns();
      benchmark::DoNotOptimize(tx->receiver_count());
      const auto waited = now_ns() - t0;
      if (waited > longest_wait_ns.load()) longest_wait_ns.store(waited);
    }
  });

  double send_ns = 0;
  double lock_ns = 0;
  double last_receive_ns = 0;
  for (auto _ : state) {
    // Every subscriber parked again.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + fan.subscribers / 2));
    std::atomic<int> held{0};
    std::atomic<bool> open{false};
    for (int i = 0; i < workers; ++i) rt.spawn(hold_worker(held, open));
    wait_for(held, workers);
    fan.received = 0;
    longest_wait_ns = 0;
    // The probe window opens 50 µs before the send and closes 50 µs after it, so the send falls
    // wholly inside.
    probing = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    const auto t0 = now_ns();
    tx->send(1);
    send_ns += static_cast<double>(now_ns() - t0);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    probing = false;
    lock_ns += static_cast<double>(longest_wait_ns.load());
    // Releasing the workers lets the parked subscribers run; the round waits for all of them
    // before the timed task send.
    open = true;
    wait_for(fan.received, fan.subscribers);

    std::this_thread::sleep_for(std::chrono::microseconds(500 + fan.subscribers / 2));
    fan.received = 0;
    const auto sent_at = rt.block_on(timed_send(*tx));
    wait_for(fan.received, fan.subscribers);
    last_receive_ns += static_cast<double>(fan.last_ns.load() - sent_at);
  }
  stop = true;
  probe.join();
  const auto n = static_cast<double>(state.iterations());
  state.counters["send_us"] = send_ns / n / 1e3;
  state.counters["lock_us"] = lock_ns / n / 1e3;
  state.counters["last_recv_us"] = last_receive_ns / n / 1e3;
  tx.reset();
  for (auto& t : tasks) (void)t.wait();
}
BENCHMARK(BM_BroadcastSend)
    ->ArgName("subscribers")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// --- Spawn and join of trivial tasks, against asio's co_spawn. -------------------------------

constexpr int spawned = 20'000;

Task<int> trivial(int i) { co_return i; }

Task<long> spawn_and_join_all(Runtime& rt) {
  std::vector<JoinHandle<int>> handles;
  handles.reserve(spawned);
  for (int i = 0; i < spawned; ++i) handles.push_back(rt.spawn(trivial(i)));
  long total = 0;
  // The joined values sum to 0 + 1 + … + 19,999 = 199,990,000.
  for (auto& h : handles) total += (co_await h.join()).value();
  co_return total;
}

void BM_SpawnJoin(benchmark::State& state) {
  Runtime rt(static_cast<std::size_t>(state.range(0)));
  std::uint64_t allocated = 0;
  for (auto _ : state) {
    const auto before = allocations.load();
    benchmark::DoNotOptimize(rt.block_on(spawn_and_join_all(rt)));
    allocated += allocations.load() - before;
  }
  state.SetItemsProcessed(state.iterations() * spawned);
  // Example: 40,000 allocations in one iteration of 20,000 tasks gives 2 per task.
  state.counters["allocs_per_task"] = static_cast<double>(allocated) / static_cast<double>(state.iterations() * spawned);
}
BENCHMARK(BM_SpawnJoin)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: from a task too, co_spawn on a strand each, the results gathered by the completion
// handlers, then awaited once.
Task<long> co_spawn_and_join_all(Runtime& rt) {
  auto [tx, rx] = oneshot<bool>();
  // Shared by every completion handler; whichever completes last sends.
  auto finished = std::make_shared<OneshotSender<bool>>(std::move(tx));
  auto results = std::make_shared<std::vector<int>>(spawned);
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < spawned; ++i) {
    // Each task gets its own strand. Each handler writes only its own slot, so the handlers never
    // touch the same element.
    asio::co_spawn(asio::make_strand(rt.executor()), trivial(i), [results, done, finished, i](std::exception_ptr, int v) {
      (*results)[static_cast<std::size_t>(i)] = v;
      // Adding one to the prior count makes exactly the 20,000th completion fire the oneshot.
      if (done->fetch_add(1) + 1 == spawned) std::move(*finished).send(true);
    });
  }
  // Drops this coroutine's reference, so afterwards only the handlers hold the sender.
  finished.reset();
  (void)co_await rx.recv();
  long total = 0;
  for (int v : *results) total += v;
  co_return total;
}

void BM_AsioCoSpawnJoin(benchmark::State& state) {
  Runtime rt(static_cast<std::size_t>(state.range(0)));
  std::uint64_t allocated = 0;
  for (auto _ : state) {
    const auto before = allocations.load();
    benchmark::DoNotOptimize(rt.block_on(co_spawn_and_join_all(rt)));
    allocated += allocations.load() - before;
  }
  state.SetItemsProcessed(state.iterations() * spawned);
  state.counters["allocs_per_task"] = static_cast<double>(allocated) / static_cast<double>(state.iterations() * spawned);
}
BENCHMARK(BM_AsioCoSpawnJoin)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
