#include "app/desktop_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/agent_event_fanout.hpp"
#include "app/account/account_environment.hpp"
#include "app/api_base.hpp"
#include "app/control_door.hpp"
#include "app/desktop/app_state.hpp"
#include "app/desktop/commands.hpp"
#include "app/desktop/platform.hpp"
#include "app/desktop/run_events.hpp"
#include "app/desktop/setup.hpp"
#include "app/desktop/update_state.hpp"
#include "app/http_client.hpp"
#include "app/shell/application.hpp"
#include "app/shell/headless_backend.hpp"
#include "app/shell/notifications.hpp"
#include "app/shell/window_module.hpp"
#include "app/simulated_mac.hpp"
#include "core/config/paths.hpp"
#include "core/config/private_folder.hpp"
#include "platform/process_paths.hpp"
#include "platform/sim/world.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace corvalin::app {

namespace {

constexpr std::string_view desktop_target = "corvalin_desktop_lib";
constexpr const char* window_state_file = ".window-state.json";

// The private folder of the running instance's lock, socket and tray icon, beside config.json.
std::filesystem::path instance_folder() { return config::config_path().parent_path() / "instance"; }

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_program(1);
}

// The window: GTK and WebKit on a display, from the window module beside the program. Debug builds
// run the headless back-end instead when CORVALIN_SHELL_BACKEND=headless (the process tests that
// need no display), without loading the module.
std::unique_ptr<shell::WindowBackend> make_backend() {
#ifdef CORVALIN_TEST_DOOR
  if (const char* kind = std::getenv("CORVALIN_SHELL_BACKEND"); kind && std::string_view(kind) == "headless")
    return std::make_unique<shell::HeadlessBackend>();
#endif
  const auto program = platform::current_executable_path();
  if (!program) stop("corvalin: the program's own file is unknown, so its window module cannot be found");
  auto backend = shell::load_window_module(program->parent_path() / CORVALIN_WINDOW_MODULE);
  if (!backend) stop("corvalin: " + backend.error() + " (without a display, run `corvalin serve`)");
  return std::move(*backend);
}

// A stop signal (the session ending, Ctrl+C in a terminal) quits as the tray's Quit does, so the
// exit steps run; a second one ends the program at once. The handler only writes the signal's
// number to a pipe, whichever thread takes it; a thread of its own reads it.
int stop_signal_pipe[2] = {-1, -1};

void note_stop_signal(int signal) {
  const int saved = errno;
  const auto number = static_cast<unsigned char>(signal);
  (void)!::write(stop_signal_pipe[1], &number, 1);
  errno = saved;
}

std::string_view stop_signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
  }
}

void quit_on_stop_signals(const std::shared_ptr<shell::App>& app) {
  if (::pipe2(stop_signal_pipe, O_CLOEXEC) != 0) {
    log::warn(desktop_target, "stop signals end the program without its exit steps", {{"errno", errno}});
    return;
  }
  std::thread([app, signals = stop_signal_pipe[0]] {
    unsigned char number = 0;
    for (bool asked = false;;) {
      const ssize_t got = ::read(signals, &number, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) return;
      if (asked) end_program(128 + number);
      asked = true;
      log::info(desktop_target, "stop signal received", {{"signal", stop_signal_name(number)}});
      app->exit(0);
    }
  }).detach();
  struct sigaction quit {};
  quit.sa_handler = note_stop_signal;
  quit.sa_flags = SA_RESTART;
  sigemptyset(&quit.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &quit, nullptr);
}

}  // namespace

void run_desktop() {
  // After a restart to update, the process may have children of the program before it that were
  // started to outlive it (a browser the URL opener runs): they are reaped when they end.
  support::reap_inherited_children();
  // Logging is set up by the process entry before anything else (it is the same first step).
  const std::optional<std::string> api_base = desktop::resolve_api_base_url();

  // The Mac this program serves: on Linux the simulated one of the world file.
  auto world = platform::sim::load_world(world_path());
  if (!world) stop("corvalin: " + world.error());

  // Everything below goes into the settings folder: one that cannot be the user's (another
  // account's, or a link) ends the start here, with its reason, rather than failing each use later.
  // It is opened as the settings are (made private when others may write into it).
  const auto settings_folder = config::config_path().parent_path();
  if (auto opened = config::PrivateFolder::open(settings_folder, config::SharedFolder::Tightened); !opened)
    stop("corvalin: settings folder " + settings_folder.string() + ": " + opened.error());

  // One running instance per settings folder: a later launch hands itself over and ends here,
  // before it opens a control door or starts an agent.
  auto instance = shell::InstanceLock::claim(instance_folder(), shell::this_launch());
  if (!instance) stop("corvalin: single instance: " + instance.error());
  if (!*instance) {
    log::info(desktop_target, "handed over to the running instance");
    end_program(0);
  }

  shell::Builder builder;
  for (const char* plugin : {"single-instance", "autostart", "opener", "notification", "updater", "window-state"})
    builder.plugin(plugin);
  builder.single_instance(std::move(*instance), &desktop::on_second_instance);
  builder.window_state(config::config_path().parent_path() / window_state_file);
  const auto opener = shell::system_url_opener();
  builder.url_opener(opener);
  builder.login_item(shell::system_login_item(platform::current_executable_path()));

  auto http = desktop::HttpClient::create(desktop::web_api_http_settings);
  if (!http) stop("HTTP client: " + http.error());
  auto state = std::make_shared<desktop::AppState>(api_base, std::move(*http));
  builder.manage(state);
  builder.manage(std::make_shared<desktop::UpdateState>());
  builder.manage(shell::system_notifications("Corvalin"));
  builder.manage(std::make_shared<desktop::DesktopPlatform>(simulated_desktop_platform(**world)));
  const auto account_env = std::make_shared<account::AccountEnvironment>(
      account::AccountEnvironment{.store = account::system_credential_store(), .opener = opener});
  builder.manage(account_env);

  builder.invoke_handler(desktop::invoke_handler(desktop::desktop_commands()));
  const AgentEventFanout agent_events(agent_event_fanout_capacity);
  builder.setup(desktop::setup_hook({.agent = simulated_agent_dependencies(*world), .agent_event_tap = agent_events}));

  auto context = shell::run_on_context_thread([] { return shell::build_application_context(shell::embedded_assets); });
  if (!context) {
    if (context.error().thread_not_created) stop(context.error().text);
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 context.error().text.c_str());
    end_program(101);
  }

  account_env->app_version = shell::to_string(context->package_info.version);
  auto app = builder.build(std::move(*context), make_backend());
  log::info(desktop_target, "desktop application built", {{"api_configured", api_base.has_value()}});

  std::shared_ptr<void> door;
  if (control_door_built()) {
    if (const char* socket = std::getenv(control_socket_variable); socket && *socket) {
      auto opened = open_control_door(app->runtime().executor(), socket,
                                      {.agent = std::shared_ptr<AgentSlot>(state, &state->agent),
                                       .agent_events = agent_events,
                                       .world = *world,
                                       .app = app});
      if (!opened) stop("corvalin: control door: " + opened.error());
      door = std::move(*opened);
    }
  }

  quit_on_stop_signals(app);
  const int code = app->run(&desktop::on_run_event);
  door.reset();  // removes the socket file
  end_program(code);
}

}  // namespace corvalin::app
