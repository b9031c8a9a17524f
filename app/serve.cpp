#include "app/serve.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>

#include "app/agent_event_fanout.hpp"
#include "app/agent_slot.hpp"
#include "app/control_door.hpp"
#include "app/simulated_mac.hpp"
#include "core/config/paths.hpp"
#include "platform/sim/world.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

#include <sys/syscall.h>
#include <unistd.h>
extern "C" void diag_handler(int sig) {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  dprintf(2, "DIAG signal %d taken by thread %s (tid %ld)\n", sig, name, (long)syscall(SYS_gettid));
  _exit(99);
}
namespace corvalin::app {

namespace {

constexpr std::string_view log_target = "corvalin_desktop_lib::serve";

// The stop signals, blocked in every thread so that only the main thread's sigwait takes them.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int serve(const ServeOptions& options) {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts: they all inherit it
  struct sigaction sa {};
  sa.sa_handler = diag_handler;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (options.control_socket && !control_door_built()) {
    std::fprintf(stderr, "corvalin: control door: this build has none (debug and asan builds have one)\n");
    return 1;
  }
  auto world = platform::sim::load_world(options.world);
  if (!world) {
    std::fprintf(stderr, "corvalin: %s\n", world.error().c_str());
    return 1;
  }
  support::Runtime runtime;
  auto started = start_agent(runtime, config::config_path(), simulated_agent_dependencies(*world));
  if (!started) {
    std::fprintf(stderr, "corvalin: failed to start Corvalin agent: %s\n", started.error().c_str());
    return 1;
  }
  const std::uint16_t port = started->agent->port();
  auto slot = std::make_shared<AgentSlot>();
  slot->lock_blocking().store(std::move(started->agent));
  const AgentEventFanout agent_events(agent_event_fanout_capacity);
  support::spawn(runtime.executor(), fan_out_agent_events(agent_events, std::move(started->agent_events)),
                 "agent event fan-out");

  std::shared_ptr<void> door;
  if (options.control_socket) {
    auto opened = open_control_door(runtime.executor(), *options.control_socket,
                                    {.agent = slot, .agent_events = agent_events, .world = *world});
    if (!opened) {
      std::fprintf(stderr, "corvalin: control door: %s\n", opened.error().c_str());
      return 1;
    }
    door = std::move(*opened);
  }
  std::printf("corvalin: serving phones on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  log::info(log_target, "serving phones", {{"port", port}});

  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  log::info(log_target, "stop signal received", {{"signal", received == SIGINT ? "SIGINT" : "SIGTERM"}});
  // The exit step, as the desktop's exit handler runs it: skipped when an operation holds the agent.
  if (auto held = slot->try_lock()) (*held)->shutdown();
  door.reset();  // removes the socket file
  std::fflush(stdout);
  std::fflush(stderr);
  // The agent is never taken apart: its threads and tasks end with the process.
  std::_Exit(0);
}

}  // namespace corvalin::app
