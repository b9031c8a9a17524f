#pragma once

// The set-up hook: run once by the framework on the main thread when the event loop is ready. It
// starts the agent (the only place that does), brings the stored settings into line with the
// running version, hands the agent to the commands through AppState, opens the settings window
// when there is reason to, and starts the forwarding of the agent's events. A failure ends the
// process with "Failed to setup app: " and the hook's text.

#include <string>

#include "app/agent_event_fanout.hpp"
#include "app/shell/application.hpp"
#include "core/agent/agent.hpp"
#include "support/result.hpp"

namespace corvalin::desktop {

// What the hook is given beside the application.
struct SetupInputs {
  agent::AgentDependencies agent;  // what the agent is built from
  app::AgentEventFanout agent_event_tap;  // every agent event is handed on to it as well
};

// The hook's steps, in order; "failed to start Corvalin agent: ..." when the agent cannot start.
[[nodiscard]] Result<void, std::string> setup_desktop(shell::App& app, const SetupInputs& inputs);

// The hook as the framework takes it.
shell::SetupHook setup_hook(SetupInputs inputs);

}  // namespace corvalin::desktop
