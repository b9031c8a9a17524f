// links: corvalin_support
#include <benchmark/benchmark.h>

#include <thread>

#include "support/channel.hpp"

namespace {

using namespace corvalin::support;

// One producer thread, the benchmark thread receiving with a blocking receive.
void BM_UnboundedCrossThread(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = unbounded<int>();
    std::jthread producer([tx = std::move(tx), count] {
      for (int i = 0; i < count; ++i) tx.send(i);
    });
    long total = 0;
    for (;;) {
      auto v = rx.recv_blocking();
      if (!v) break;
      total += *v;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_UnboundedCrossThread)->Arg(10'000)->UseRealTime();

// Send then receive on one thread: the cost of the queue itself.
void BM_UnboundedSameThread(benchmark::State& state) {
  auto [tx, rx] = unbounded<int>();
  for (auto _ : state) {
    tx.send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnboundedSameThread);

// One sender, N subscribers each draining every message.
void BM_BroadcastFanOut(benchmark::State& state) {
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  auto tx = broadcast<int>(64);
  std::vector<BroadcastReceiver<int>> rxs;
  for (std::size_t i = 0; i < subscribers; ++i) rxs.push_back(tx.subscribe());
  for (auto _ : state) {
    tx.send(1);
    for (auto& rx : rxs) benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(subscribers));
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
