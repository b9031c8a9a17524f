#include "app/desktop/run_events.hpp"

#include "app/account/account_environment.hpp"
#include "app/desktop/app_state.hpp"
#include "support/log.hpp"

namespace corvalin::desktop {

namespace {

constexpr std::string_view log_target = "corvalin_desktop_lib";

// "desktop_stopped": the context built while the agent slot is free, then sent while the account
// lock is free (3 s at most); neither lock is waited for, nor held together.
void send_stopped_event(shell::App& app, AppState& state) {
  const auto env = app.state<account::AccountEnvironment>();
  if (!env) return;
  std::optional<telemetry::TelemetryContext> context;
  if (auto held = state.agent.try_lock(); held && held->agent())
    context = telemetry::context_of_agent(**held, shell::to_string(app.context().package_info.version), env->facts);
  if (!context) return;
  auto client = state.account.try_lock();
  if (!client) return;
  (void)app.runtime().block_on(telemetry::send_desktop_stopped(**client, std::move(*context)));
}

void exit_steps(shell::App& app) {
  const auto state = app.state<AppState>();
  if (!state) return;
  send_stopped_event(app, *state);

  // The agent's shutdown, when the slot is free: the server stops accepting phones, a running
  // Bluetooth peripheral is told to stop, the DNS-SD registration is withdrawn (at most 500 ms).
  auto held = state->agent.try_lock();
  if (!held || !held->agent()) {
    log::info(log_target, "agent shutdown skipped at exit", {{"reason", held ? "not started" : "busy"}});
    return;
  }
  (*held)->shutdown();
  log::info(log_target, "agent shut down at exit");
}

}  // namespace

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event.kind == shell::RunEvent::Exit) exit_steps(app);
  if (event.kind == shell::RunEvent::Reopen && !event.has_visible_windows) show_settings_window(app);
}

void show_settings_window(shell::App& app) {
  app.on_main([app = app.shared_from_this()](shell::WindowBackend& window) {
    if (!window.window_state().created) return;
    app->restore_window_position(settings_window_label);
    window.show_window();  // shows and focuses
  });
}

void on_second_instance(shell::App& app, const shell::SecondLaunch&) { show_settings_window(app); }

}  // namespace corvalin::desktop
