#pragma once

// The set-up hook: run once by the framework on the main thread when the event loop is ready. It
// starts the agent (the only place that does), brings the stored settings into line with the
// running version, hands the agent to the commands through AppState, opens the settings window
// when there is reason to, and starts the forwarding of the agent's events. A failure ends the
// process with "Failed to setup app: " and the hook's text.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/agent_event_fanout.hpp"
#include "app/shell/application.hpp"
#include "core/agent/agent.hpp"
#include "core/server/shared_state.hpp"
#include "support/result.hpp"

namespace corvalin::desktop {

// What the hook is given beside the application.
struct SetupInputs {
  agent::AgentDependencies agent;  // what the agent is built from
  app::AgentEventFanout agent_event_tap;  // every agent event is handed on to it as well
};

// The hook's steps, in order; "failed to start Corvalin agent: ..." when the agent cannot start.
[[nodiscard]] Result<void, std::string> setup_desktop(shell::App& app, const SetupInputs& inputs);

shell::SetupHook setup_hook(SetupInputs inputs);

// What the version bookkeeping found.
struct RunningVersion {
  bool changed = false;            // an earlier run recorded another version
  std::size_t paired_devices = 0;  // phones paired now
};

// Records `version` as last_run_version under the settings lock, saving the settings when it was
// absent or different (a failed save is left to the next one).
RunningVersion record_running_version(server::ServerShared& shared, std::string_view version);

}  // namespace corvalin::desktop
