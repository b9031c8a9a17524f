// links: corvalin_bluetooth
#include <benchmark/benchmark.h>

#include <string>

#include "core/bluetooth/link.hpp"

namespace {

using namespace corvalin::bluetooth;

// A phone that has stopped reading while the server keeps sending small messages: the cost of
// queuing each one grows with nothing but its own size, however much already waits.
void BM_QueueWhileThePhoneDoesNotRead(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const std::string message = R"({"type":"state","volume":42})";
  for (auto _ : state) {
    LinkState link(LinkLimits{}, std::chrono::steady_clock::time_point{});
    for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(link.queue(message));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_QueueWhileThePhoneDoesNotRead)->Arg(1'000)->Arg(20'000);

}  // namespace
