#include "app/serve.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/agent_event_fanout.hpp"
#include "app/agent_slot.hpp"
#include "app/control_door.hpp"
#include "app/simulated_mac.hpp"
#include "core/config/paths.hpp"
#include "core/config/private_folder.hpp"
#include "platform/sim/world.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace corvalin::app {

namespace {

constexpr std::string_view log_target = "corvalin_desktop_lib::serve";

// The stop signals, blocked in every thread the program starts so that the main thread's sigwait takes them.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A stop signal taken by a thread that does not block it goes on to the main thread, whose sigwait
// then takes it. Such threads exist before main: the WebKit JavaScript engine, loaded with the
// program, starts one of its own.
void pass_to_main_thread(int signal) {
  const int saved = errno;
  const pid_t process = getpid();  // the main thread's id is the process's
  syscall(SYS_tgkill, process, process, signal);
  errno = saved;
}

}  // namespace

int serve(const ServeOptions& options) {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before our threads start: they all inherit it
  struct sigaction forward {};
  forward.sa_handler = pass_to_main_thread;
  forward.sa_flags = SA_RESTART;
  sigfillset(&forward.sa_mask);
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);

  if (options.control_socket && !control_door_built()) {
    std::fprintf(stderr, "corvalin: control door: this build has none (debug and asan builds have one)\n");
    return 1;
  }
  auto world = platform::sim::load_world(options.world);
  if (!world) {
    std::fprintf(stderr, "corvalin: %s\n", world.error().c_str());
    return 1;
  }
  // A settings folder that can never be the user's (another account's, or a link) ends the start
  // with its reason; one that merely cannot be written to leaves the agent running unsaved.
  const std::filesystem::path settings = config::config_path();
  if (auto opened = config::PrivateFolder::open(settings.parent_path(), config::SharedFolder::Tightened);
      !opened && config::PrivateFolder::is_foreign(opened.error())) {
    std::fprintf(stderr, "corvalin: settings folder %s: %s\n", settings.parent_path().c_str(), opened.error().c_str());
    return 1;
  }
  support::Runtime runtime;
  auto started = start_agent(runtime, settings, simulated_agent_dependencies(*world));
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
  end_program(0);
}

}  // namespace corvalin::app
