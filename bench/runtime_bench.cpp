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

#include "core/support/channel.hpp"
#include "core/support/runtime.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations, for the spawn comparison.
namespace {
std::atomic<std::uint64_t> allocations{0};
}
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace corvalin::support;
using Clock = std::chrono::steady_clock;

// --- Ping-pong: two tasks hand a token back and forth through two queues. --------------------

Task<void> ponger(Receiver<int> in, Sender<int> out) {
  for (;;) {
    auto v = co_await in.recv();
    if (!v) co_return;
    out.send(*v);
  }
}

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
    auto pong = rt.spawn(ponger(std::move(pong_in), std::move(to_ping)));
    const auto t0 = Clock::now();
    rt.block_on(pinger(std::move(to_pong), std::move(ping_in), rounds));
    total_ns += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    (void)pong.wait();
  }
  state.counters["round_trip_us"] = total_ns / static_cast<double>(state.iterations() * rounds) / 1e3;
}
BENCHMARK(BM_PingPongRoundTrip)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Broadcast fan-out to parked subscriber tasks. ------------------------------------------

Task<void> subscriber(BroadcastReceiver<int> rx, std::atomic<int>& received, std::atomic<std::int64_t>& last_ns) {
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) {
      if (v.error().kind == BroadcastError::Kind::Closed) co_return;
      continue;
    }
    if (received.fetch_add(1) + 1 == *v)
      last_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  }
}

Task<std::pair<Clock::time_point, Clock::time_point>> timed_send(BroadcastSender<int>& tx, int value) {
  const auto t0 = Clock::now();
  tx.send(value);
  co_return std::pair{t0, Clock::now()};
}

void BM_BroadcastSend(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Runtime rt(8);
  auto tx = std::make_unique<BroadcastSender<int>>(broadcast<int>(16));
  std::atomic<int> received{0};
  std::atomic<std::int64_t> last_ns{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < subscribers; ++i) tasks.push_back(rt.spawn(subscriber(tx->subscribe(), received, last_ns)));

  // A probe thread takes the channel lock in a loop; its longest wait is the longest hold.
  std::atomic<bool> probing{true};
  std::atomic<std::int64_t> longest_wait_ns{0};
  std::jthread probe([&] {
    while (probing.load(std::memory_order_relaxed)) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(tx->receiver_count());
      const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      if (waited > longest_wait_ns.load(std::memory_order_relaxed)) longest_wait_ns.store(waited);
      std::this_thread::yield();
    }
  });

  double send_ns = 0;
  double last_receive_ns = 0;
  std::int64_t sends = 0;
  for (auto _ : state) {
    received = 0;
    // Every subscriber parked again.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + subscribers / 5));
    // Sent from a task, as the server does.
    const auto [t0, t1] = rt.block_on(timed_send(*tx, subscribers));
    const auto deadline = t1 + std::chrono::seconds(5);
    while (received.load() < subscribers && Clock::now() < deadline) std::this_thread::yield();
    send_ns += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    last_receive_ns += static_cast<double>(last_ns.load() - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                 t0.time_since_epoch())
                                                                 .count());
    ++sends;
  }
  probing = false;
  probe.join();
  state.counters["send_us"] = send_ns / static_cast<double>(sends) / 1e3;
  state.counters["lock_max_us"] = static_cast<double>(longest_wait_ns.load()) / 1e3;
  state.counters["last_recv_us"] = last_receive_ns / static_cast<double>(sends) / 1e3;
  tx.reset();
  for (auto& t : tasks) (void)t.wait();
}
BENCHMARK(BM_BroadcastSend)
    ->ArgName("subscribers")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(50)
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
  state.counters["allocs_per_task"] = static_cast<double>(allocated) / static_cast<double>(state.iterations() * spawned);
}
BENCHMARK(BM_SpawnJoin)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: co_spawn on a strand each, completion counted, then waited for.
void BM_AsioCoSpawnJoin(benchmark::State& state) {
  Runtime rt(static_cast<std::size_t>(state.range(0)));
  std::uint64_t allocated = 0;
  for (auto _ : state) {
    const auto before = allocations.load();
    std::atomic<int> done{0};
    std::atomic<long> total{0};
    auto [tx, rx] = oneshot<bool>();
    auto finished = std::make_shared<OneshotSender<bool>>(std::move(tx));
    for (int i = 0; i < spawned; ++i) {
      asio::co_spawn(asio::make_strand(rt.executor()), trivial(i), [&, finished](std::exception_ptr, int v) {
        total += v;
        if (done.fetch_add(1) + 1 == spawned) std::move(*finished).send(true);
      });
    }
    finished.reset();
    (void)rx.recv_blocking();
    benchmark::DoNotOptimize(total.load());
    allocated += allocations.load() - before;
  }
  state.SetItemsProcessed(state.iterations() * spawned);
  state.counters["allocs_per_task"] = static_cast<double>(allocated) / static_cast<double>(state.iterations() * spawned);
}
BENCHMARK(BM_AsioCoSpawnJoin)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
