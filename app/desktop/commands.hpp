#pragma once

// The settings page's IPC commands: the table of the names the page may call and the dispatcher
// the application framework hands every call to. The dispatcher runs on the main thread and does
// nothing but match the name and start the command as a task of its own; a name without a
// command goes back to the framework, which answers "not found".
//
// A command is a named coroutine function over one CommandCall, registered in its own file (a
// group of commands per file) and listed in desktop_commands(). Its answer is JSON with its keys
// in the order written (shell::Json), or one error text for the page. It reads its arguments
// first, by their camelCase names (`requestId`, `deviceId`), and only then waits for the agent.
// Commands that use the agent are registered with add_agent: each takes its place in the agent
// slot's line when its call arrives, so such commands run one at a time in arrival order, each
// holding the slot for its whole run.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_slot.hpp"
#include "app/desktop/app_state.hpp"
#include "app/shell/application.hpp"
#include "app/shell/invocation.hpp"
#include "app/shell/json.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::desktop {

// Every command the page may call; the framework answers any other name itself.
inline constexpr std::array<std::string_view, 18> command_names = {
    "get_status",          "list_paired",       "remove_paired",     "get_pending_pairing",
    "decide_pairing",      "set_computer_name", "set_bluetooth_enabled", "set_autostart",
    "set_ui_language",     "check_for_update",  "restart_to_update", "request_music_automation",
    "open_accessibility_settings", "begin_login", "poll_login",      "cancel_login",
    "logout",              "refresh_account"};

using CommandAnswer = Result<shell::Json, std::string>;

// One call as its command gets it.
struct CommandCall {
  std::shared_ptr<shell::App> app;
  std::shared_ptr<AppState> state;
  shell::Invocation invocation;
  // A command registered with add_agent: the call's place in the agent slot's line.
  std::optional<app::AgentSlot::Place> place;

  // A managed value of the application, or the framework's refusal naming the command.
  template <class T>
  Result<std::shared_ptr<T>, std::string> managed() const {
    if (auto value = app->state<T>()) return value;
    return make_unexpected(state_not_managed_text(invocation.command));
  }
  // Waits for the call's turn at the agent slot: the slot held with the agent, or "agent not
  // started" (the slot released) while it is empty. Once, after the arguments are read.
  support::Task<Result<app::AgentSlot::Guard, std::string>> agent();

  static std::string state_not_managed_text(std::string_view command);
};

using Command = support::Task<CommandAnswer> (*)(CommandCall call);

class CommandTable {
 public:
  // A command run as a task of its own.
  void add(std::string_view name, Command command);
  // A command that uses the agent: its place at the agent slot is taken as its call arrives.
  void add_agent(std::string_view name, Command command);

  // The framework's command handler (main thread): starts the command of the call's name and
  // answers true, or answers false for a name without a command. Never blocks.
  bool dispatch(shell::App& app, shell::Invocation call) const;

 private:
  struct Entry {
    Command command;
    bool uses_agent;
  };
  void insert(std::string_view name, Entry entry);
  std::map<std::string, Entry, std::less<>> commands_;
};

// The table of every command built so far.
CommandTable desktop_commands();

// The handler to register with the application framework.
shell::InvokeHandler invoke_handler(CommandTable table);

}  // namespace corvalin::desktop
