/*
 * Forwards each event from the agent's queue to the host's broadcast sender until the queue
 * closes; the shared pointer keeps the host alive for as long as the loop runs.
 */
#include "app/agent_host.hpp"

namespace corvalin::app {

support::Task<void> fan_out_agent_events(std::shared_ptr<AgentHost> host,
                                         support::Receiver<server::AgentEvent> agent_events) {
  for (;;) {
    auto event = co_await agent_events.recv();
    if (!event) break;
    host->agent_events.send(std::move(*event));
  }
}

}  // namespace corvalin::app
