#include "app/desktop/settings_commands.hpp"

#include "app/desktop/launch_at_login.hpp"
#include "support/runtime.hpp"

namespace corvalin::desktop {

namespace {

support::Task<CommandAnswer> set_computer_name(CommandCall call) {
  auto name = shell::string_arg(call.invocation, "name");
  if (!name) co_return make_unexpected(name.error());
  auto agent = co_await call.agent();
  if (!agent) co_return make_unexpected(agent.error());
  // A failed save is ignored and a failed re-registration only logged: the name holds either way.
  auto renaming = (*agent)->rename(std::move(*name));
  co_await std::move(renaming);
  co_return nullptr;
}

support::Task<CommandAnswer> set_bluetooth_enabled(CommandCall call) {
  auto enabled = shell::bool_arg(call.invocation, "enabled");
  if (!enabled) co_return make_unexpected(enabled.error());
  auto agent = co_await call.agent();
  if (!agent) co_return make_unexpected(agent.error());
  auto switching = (*agent)->set_bluetooth_enabled(*enabled);
  auto switched = co_await std::move(switching);
  if (!switched) co_return make_unexpected(std::move(switched.error()));
  co_return nullptr;
}

// The login item first: when it cannot be switched nothing is stored. The agent slot is taken
// only afterwards, to store the setting; before the agent runs the setting is left alone (the
// next start applies the stored one again).
support::Task<CommandAnswer> set_autostart(CommandCall call) {
  auto enabled = shell::bool_arg(call.invocation, "enabled");
  if (!enabled) co_return make_unexpected(enabled.error());
  auto switching = support::spawn_blocking([app = call.app, on = *enabled] { return switch_login_item(*app, on); });
  auto switched = co_await std::move(switching);
  if (!switched) co_return make_unexpected(std::move(switched.error().reason));
  if (!*switched) co_return make_unexpected(std::move(switched->error()));

  auto locking = call.state->agent.lock_started();
  auto agent = co_await std::move(locking);
  if (!agent) co_return nullptr;
  auto saving = support::spawn_blocking([shared = (*agent)->shared(), on = *enabled] {
    // A failed write is ignored: the value holds in memory.
    (void)shared->save_settings([on](config::Config& settings) { settings.autostart = on; });
  });
  (void)co_await std::move(saving);  // a job that did not run to its end changes nothing to answer
  co_return nullptr;
}

}  // namespace

void add_settings_commands(CommandTable& table) {
  table.add_agent("set_computer_name", &set_computer_name);
  table.add_agent("set_bluetooth_enabled", &set_bluetooth_enabled);
  table.add("set_autostart", &set_autostart);
}

}  // namespace corvalin::desktop
