#include "app/desktop/commands.hpp"

#include <algorithm>

#include "app/desktop/pairing_commands.hpp"
#include "app/desktop/permission_commands.hpp"
#include "app/desktop/settings_commands.hpp"
#include "app/desktop/status_command.hpp"
#include "support/check.hpp"
#include "support/runtime.hpp"

namespace corvalin::desktop {

namespace {

support::Task<void> run_command(Command command, CommandCall call) {
  // A copy of the reply channel: should the command end without answering, the last copy going
  // answers the page with the framework's "ended without an answer".
  const shell::Responder responder = call.invocation.responder;
  auto running = command(std::move(call));
  responder.answer(co_await std::move(running));
}

}  // namespace

support::Task<Result<app::AgentSlot::Guard, std::string>> CommandCall::agent() {
  CORVALIN_CHECK(place.has_value(), "a command that waits for the agent is registered with add_agent: " +
                                        invocation.command);
  auto waiting = place->started_agent();
  co_return co_await std::move(waiting);
}

std::string CommandCall::state_not_managed_text(std::string_view command) {
  return "state not managed for command `" + std::string(command) + "`";
}

void CommandTable::add(std::string_view name, Command command) { insert(name, Entry{command, false}); }

void CommandTable::add_agent(std::string_view name, Command command) { insert(name, Entry{command, true}); }

void CommandTable::insert(std::string_view name, Entry entry) {
  CORVALIN_CHECK(std::find(command_names.begin(), command_names.end(), name) != command_names.end(),
                 "not a command of the settings page: " + std::string(name));
  CORVALIN_CHECK(commands_.emplace(std::string(name), entry).second, "command added twice: " + std::string(name));
}

bool CommandTable::dispatch(shell::App& app, shell::Invocation call) const {
  const auto found = commands_.find(call.command);
  if (found == commands_.end()) return false;
  const Entry& entry = found->second;
  CommandCall command{.app = app.shared_from_this(), .state = app.state<AppState>(), .invocation = std::move(call)};
  if (!command.state) {
    command.invocation.responder.reject(CommandCall::state_not_managed_text(command.invocation.command));
    return true;
  }
  if (entry.uses_agent) command.place.emplace(command.state->agent.queue());
  std::string name = "command " + command.invocation.command;
  support::spawn(app.runtime().executor(), run_command(entry.command, std::move(command)), std::move(name));
  return true;
}

CommandTable desktop_commands() {
  CommandTable table;
  add_status_command(table);
  add_pairing_commands(table);
  add_settings_commands(table);
  add_permission_commands(table);
  // set_ui_language, the update commands (check_for_update, restart_to_update) and the account
  // commands (begin_login, poll_login, cancel_login, logout, refresh_account) join here.
  // restart_to_update runs on the main thread before the dispatcher returns, which calls for a
  // kind of entry of its own.
  return table;
}

shell::InvokeHandler invoke_handler(CommandTable table) {
  return [table = std::move(table)](shell::App& app, shell::Invocation call) {
    return table.dispatch(app, std::move(call));
  };
}

}  // namespace corvalin::desktop
