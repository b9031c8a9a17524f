// The floor of serve's idle CPU (bench/idle_cost.py): two threads that only wait as the agent's
// idle threads must, one every 400 ms (the volume poll) and one every second (the catalog's
// refresh), and do nothing else. On a virtual machine each wake-up costs more than the work done.
// Prints "ready" and waits until it is ended.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

[[noreturn]] void wait_every(std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  for (;;) never.wait_until(lock, std::chrono::steady_clock::now() + period);
}

}  // namespace

int main() {
  std::thread volume_poll(wait_every, std::chrono::milliseconds(400));
  std::thread catalog_tick(wait_every, std::chrono::milliseconds(1000));
  std::printf("ready\n");
  std::fflush(stdout);
  volume_poll.join();
}
