/*
 * Drains the agent's event queue into the broadcast fan-out, one event at a time, until the queue
 * closes.
 */
#include "app/agent_event_fanout.hpp"

namespace corvalin::app {

support::Task<void> fan_out_agent_events(AgentEventFanout fanout, support::Receiver<server::AgentEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    fanout.send(std::move(*event));
  }
}

}  // namespace corvalin::app
