#pragma once

// The started agent as the program holds it: behind one asynchronous lock (its operations run one
// at a time), with every agent event fanned out to whoever listens (the control door's streams).

#include <memory>

#include "core/agent/agent.hpp"
#include "core/server/agent_event.hpp"
#include "support/async_mutex.hpp"
#include "support/channel.hpp"
#include "support/task.hpp"

namespace corvalin::app {

inline constexpr std::size_t agent_event_fanout_capacity = 256;

struct AgentHost {
  std::unique_ptr<agent::Agent> agent;
  support::AsyncMutex lock;  // held for each operation of the agent
  support::BroadcastSender<server::AgentEvent> agent_events{agent_event_fanout_capacity};
};

// Forwards every event of the agent's queue to the host's fan-out until the queue closes.
support::Task<void> fan_out_agent_events(std::shared_ptr<AgentHost> host,
                                         support::Receiver<server::AgentEvent> agent_events);

}  // namespace corvalin::app
