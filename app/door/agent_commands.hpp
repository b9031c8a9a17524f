#pragma once

// The control door's commands for the headless agent and the simulated Mac it runs over.
//
//   status                          the agent's port and Bluetooth state, the computer name
//   pending_pairing                 the pairing request shown to the user, or null
//   decide_pairing {request_id, allow}
//   remove_paired {device_id}       true when a paired phone had that id
//   rename {name}
//   set_bluetooth {enabled}
//   shutdown                        the agent's exit step: stop accepting phones, withdraw
//   subscribe {stream}              "agent" or "analytics": events arrive as {"event", "data"} lines
//   world_volume {level?, muted?}   the simulated default output changed from outside
//   world_now_playing {item? | changes?}
//                                   the simulated now-playing item replaced (null: nothing) or changed

#include <memory>

#include "app/agent_host.hpp"
#include "app/door/registry.hpp"
#include "core/server/agent_event.hpp"
#include "core/server/analytics_event.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::door {

void add_agent_commands(DoorRegistry& registry, std::shared_ptr<app::AgentHost> host);
void add_world_commands(DoorRegistry& registry, std::shared_ptr<platform::sim::World> world);

// The JSON forms the streams carry (never a token: events hold none).
Json agent_event_json(const server::AgentEvent& event);
Json analytics_event_json(const server::AnalyticsEvent& event);

}  // namespace corvalin::door
