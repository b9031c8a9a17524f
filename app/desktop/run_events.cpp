#include "app/desktop/run_events.hpp"

#include "app/desktop/app_state.hpp"
#include "support/log.hpp"

namespace corvalin::desktop {

namespace {

constexpr std::string_view log_target = "corvalin_desktop_lib";

void exit_steps(shell::App& app) {
  const auto state = app.state<AppState>();
  if (!state) return;
  // Steps 1 to 3, the "desktop_stopped" telemetry event under the account lock, come with the
  // account and telemetry.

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
  if (event == shell::RunEvent::Exit) exit_steps(app);
}

void show_settings_window(shell::App& app) { app.show_window(); }

}  // namespace corvalin::desktop
