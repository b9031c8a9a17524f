#include "app/desktop/setup.hpp"

#include <cstddef>
#include <string_view>

#include "app/account/account_check.hpp"
#include "app/api_base.hpp"
#include "app/telemetry/uploader.hpp"
#include "app/desktop/agent_events.hpp"
#include "app/desktop/app_state.hpp"
#include "app/desktop/launch_at_login.hpp"
#include "app/desktop/platform.hpp"
#include "app/desktop/run_events.hpp"
#include "app/desktop/tray_menu.hpp"
#include "app/desktop/ui_language.hpp"
#include "app/desktop/update_task.hpp"
#include "core/config/paths.hpp"
#include "support/check.hpp"
#include "support/runtime.hpp"

namespace corvalin::desktop {

namespace {

// What the version bookkeeping found.
struct RunningVersion {
  bool changed = false;            // an earlier run recorded another version
  std::size_t paired_devices = 0;  // phones paired now
  bool install_reported = false;   // "desktop_installed" was delivered by an earlier run
  telemetry::TelemetryContext telemetry;
};

// Records `version` as last_run_version under the settings lock, saving the settings when it was
// absent or different (a failed save is left to the next one).
RunningVersion record_running_version(server::ServerShared& shared, std::string_view version,
                                      const telemetry::SystemFacts& facts) {
  RunningVersion found;
  const auto record = [&](config::Config& settings) {
    found.changed = config::set_last_run_version(settings, version);
    found.paired_devices = settings.paired_devices.size();
    found.install_reported = settings.telemetry_install_reported;
    found.telemetry = telemetry::build_telemetry_context(settings.telemetry_installation_id, std::string(version), facts);
  };
  if (shared.config.lock()->last_run_version != version) (void)shared.save_settings(record);  // written outside the lock
  else record(*shared.config.lock());
  return found;
}

// The language of the stored preference (the system's when there is none), for the tray.
std::string_view stored_ui_language(shell::App& app, server::ServerShared& shared) {
  std::optional<std::string> preference = shared.config.lock()->ui_language;
  const auto platform = app.state<DesktopPlatform>();
  return resolve_ui_language(preference, platform ? platform->preferred_language : environment_preferred_language);
}

}  // namespace

Result<void, std::string> setup_desktop(shell::App& app, const SetupInputs& inputs) {
  const auto state = app.state<AppState>();
  CORVALIN_CHECK(state != nullptr, "AppState is registered before the application is built");

  auto started = app::start_agent(app.runtime(), config::config_path(), inputs.agent);
  if (!started) return make_unexpected("failed to start Corvalin agent: " + started.error());

  reapply_login_item(app, *started->agent->shared());

  const std::string_view language = stored_ui_language(app, *started->agent->shared());

  const auto account_env = app.state<account::AccountEnvironment>();
  CORVALIN_CHECK(account_env != nullptr, "the account's environment is registered before the application is built");
  const RunningVersion running = record_running_version(
      *started->agent->shared(), shell::to_string(app.context().package_info.version), account_env->facts);

  // The phones' telemetry: a subscription to the analytics events, kept only when there is a web API.
  auto analytics = started->agent->shared()->analytics_events.subscribe();
  if (auto api_base = resolve_api_base_url())
    support::spawn(app.runtime().executor(),
                   telemetry::run_telemetry_task(std::move(*api_base), running.telemetry, std::move(analytics)),
                   "telemetry uploader");

  state->agent.lock_blocking().store(std::move(started->agent));

  support::spawn(app.runtime().executor(),
                 account::run_account_task(state, account_env, running.telemetry, running.install_reported), "account task");

  if (running.paired_devices == 0 || running.changed) show_settings_window(app);

  support::spawn(app.runtime().executor(),
                 forward_agent_events(app.weak_from_this(), std::move(started->agent_events), inputs.agent_event_tap),
                 "agent event forwarder");

  start_update_task(app);

  if (auto tray = create_tray_menu(app, language); !tray) return make_unexpected(std::move(tray.error()));
  (void)app.on_window_event(settings_window_label, &on_settings_window_event);
  return {};
}

shell::SetupHook setup_hook(SetupInputs inputs) {
  return [inputs = std::move(inputs)](shell::App& app) { return setup_desktop(app, inputs); };
}

}  // namespace corvalin::desktop
