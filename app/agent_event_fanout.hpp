#pragma once

// The agent's events for whoever listens beside the program's own consumer (the control door's
// event streams): the consumer of the agent's queue hands each event on to this broadcast. With
// nobody subscribed an event is simply dropped.

#include <cstddef>

#include "core/server/agent_event.hpp"
#include "support/channel.hpp"
#include "support/task.hpp"

namespace corvalin::app {

inline constexpr std::size_t agent_event_fanout_capacity = 256;

using AgentEventFanout = support::BroadcastSender<server::AgentEvent>;

// The headless agent's consumer of its queue: every event goes to the fan-out until the queue
// closes.
support::Task<void> fan_out_agent_events(AgentEventFanout fanout, support::Receiver<server::AgentEvent> events);

}  // namespace corvalin::app
