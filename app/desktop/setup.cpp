#include "app/desktop/setup.hpp"

#include <cstddef>
#include <string_view>

#include "app/desktop/agent_events.hpp"
#include "app/desktop/app_state.hpp"
#include "app/desktop/launch_at_login.hpp"
#include "app/desktop/run_events.hpp"
#include "core/config/paths.hpp"
#include "support/check.hpp"
#include "support/runtime.hpp"

namespace corvalin::desktop {

namespace {

// What the version bookkeeping found.
struct RunningVersion {
  bool changed = false;            // an earlier run recorded another version
  std::size_t paired_devices = 0;  // phones paired now
};

// Records `version` as last_run_version under the settings lock, saving the settings when it was
// absent or different (a failed save is left to the next one).
RunningVersion record_running_version(server::ServerShared& shared, std::string_view version) {
  auto settings = shared.config.lock();
  const bool absent_or_different = settings->last_run_version != version;
  RunningVersion found;
  found.changed = config::set_last_run_version(*settings, version);
  if (absent_or_different) (void)settings->save(shared.config_path);
  found.paired_devices = settings->paired_devices.size();
  // The telemetry context (installation id, running version) and telemetry_install_reported are
  // read here too once telemetry and the account exist.
  return found;
}

}  // namespace

Result<void, std::string> setup_desktop(shell::App& app, const SetupInputs& inputs) {
  const auto state = app.state<AppState>();
  CORVALIN_CHECK(state != nullptr, "AppState is registered before the application is built");

  auto started = app::start_agent(app.runtime(), config::config_path(), inputs.agent);
  if (!started) return make_unexpected("failed to start Corvalin agent: " + started.error());

  reapply_login_item(app, *started->agent->shared());
  // The UI language for the tray comes here with the tray.

  const RunningVersion running =
      record_running_version(*started->agent->shared(), shell::to_string(app.context().package_info.version));

  // The telemetry task, with its subscription to the analytics events, starts here once
  // telemetry exists.

  state->agent.lock_blocking().store(std::move(started->agent));

  // The account task starts here once the account exists.

  if (running.paired_devices == 0 || running.changed) show_settings_window(app);

  support::spawn(app.runtime().executor(),
                 forward_agent_events(app.weak_from_this(), std::move(started->agent_events), inputs.agent_event_tap),
                 "agent event forwarder");

  // The update task starts here, then the tray with its menu and the window's close-to-hide
  // (the framework already hides the window on a close request).
  return {};
}

shell::SetupHook setup_hook(SetupInputs inputs) {
  return [inputs = std::move(inputs)](shell::App& app) { return setup_desktop(app, inputs); };
}

}  // namespace corvalin::desktop
