#pragma once

// The control door's commands for the agent and the simulated Mac it runs over. The agent's
// commands take the program's one agent slot, so they wait for the page's commands and the other
// way round, and answer "agent not started" while the slot is empty.
//
//   status                          the agent's port and Bluetooth state, the computer name
//   pending_pairing                 the pairing request shown to the user, or null
//   decide_pairing {request_id, allow}
//   remove_paired {device_id}       true when a paired phone had that id
//   rename {name}
//   set_bluetooth {enabled}
//   shutdown                        the agent's exit step: stop accepting phones, withdraw
//   subscribe {stream}              "agent" or "analytics": events arrive as {"event", "data"} lines
//   hold_agent                      takes the agent slot and holds it until release_agent or until
//                                   this client leaves (what a long command would do)
//   release_agent
//   agent_slot                      {held, waiting}: whether the slot is held, how many wait for it
//   world_volume {level?, muted?}   the simulated default output changed from outside
//   world_now_playing {item? | changes?}
//                                   the simulated now-playing item replaced (null: nothing) or changed

#include <memory>

#include "app/agent_event_fanout.hpp"
#include "app/agent_slot.hpp"
#include "app/door/registry.hpp"
#include "core/server/analytics_event.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::door {

// `agent_events`: the fan-out the program's consumer of the agent's events feeds.
void add_agent_commands(DoorRegistry& registry, std::shared_ptr<app::AgentSlot> slot,
                        app::AgentEventFanout agent_events);
void add_world_commands(DoorRegistry& registry, std::shared_ptr<platform::sim::World> world);

// The JSON form the analytics stream carries (never a token: events hold none). The agent stream
// carries the page's form of each event.
Json analytics_event_json(const server::AnalyticsEvent& event);

}  // namespace corvalin::door
