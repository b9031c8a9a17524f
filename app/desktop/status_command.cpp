/*
 * Answers the page's `get_status` by looking up the update state and the platform, then waiting
 * for the agent, and only then reading the settings under their lock into one JSON object. If any
 * of the three lookups fails, the call answers with that lookup's error text before the settings
 * lock is taken.
 */
#include "app/desktop/status_command.hpp"

#include "app/desktop/connection_addresses.hpp"
#include "app/desktop/platform.hpp"
#include "app/desktop/update_state.hpp"
#include "core/media/macos/music.hpp"
#include "support/json_writer.hpp"

namespace corvalin::desktop {

namespace {

using support::json::to_json;

// With no summary the key is JSON null; otherwise only the provider's name and the display name
// are sent.
shell::Json account_json(const std::optional<server::AccountSummary>& account) {
  if (!account) return nullptr;
  return {{"provider", server::provider_name(account->provider)}, {"display_name", account->display_name}};
}

support::Task<CommandAnswer> get_status(CommandCall call) {
  auto updates = call.managed<UpdateState>();
  if (!updates) co_return make_unexpected(updates.error());
  auto platform = call.managed<DesktopPlatform>();
  if (!platform) co_return make_unexpected(platform.error());
  // Awaited after the two lookups, so a missing one answers without waiting for the agent.
  auto agent = co_await call.agent();
  if (!agent) co_return make_unexpected(agent.error());

  server::ServerShared& shared = *(*agent)->shared();
  const auto settings = shared.config.lock();  // held until the snapshot is whole
  shell::Json status = shell::Json::object();
  status["login_configured"] = call.state->login_configured;
  status["account"] = account_json(shared.account_summary.copy());
  status["computer_name"] = settings->computer_name;
  status["device_id"] = settings->device_id;
  status["port"] = (*agent)->port();
  status["connection_addresses"] = connection_addresses(interface_addresses());
  status["autostart"] = settings->autostart;
  status["bluetooth_enabled"] = settings->bluetooth_enabled;
  status["bluetooth_error"] = to_json((*agent)->bluetooth_error());
  status["ui_language"] = to_json(settings->ui_language);
  status["version"] = shell::to_string(call.app->context().package_info.version);
  status["update"] = update_status_json((*updates)->status.copy());
  status["accessibility_granted"] = (*platform)->accessibility->is_process_trusted(/*prompt=*/false);
  // Only a zero result from the permission check counts as granted; any other result gives false.
  status["music_automation_granted"] =
      media::macos::music_automation_permission(*(*platform)->apple_events, /*ask_user=*/false) == 0;
  co_return status;
}

}  // namespace

void add_status_command(CommandTable& table) { table.add_agent("get_status", &get_status); }

}  // namespace corvalin::desktop
