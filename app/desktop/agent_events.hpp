#pragma once

// The agent-event forwarder: the one consumer of the agent's events. Each event goes to the page
// as "agent://event" with a compact payload, "type" first and the other keys in a fixed order; a
// pairing request also brings the settings window forward, so the person sees it even when the
// window was hidden. Each event is then handed on to `tap`, the fan-out other listeners (the
// control door's stream) subscribe to.
//
// The core never reports a phone let in again without the person's approval (a pairing is never
// approved on a device id alone), so there is no event for it and no notification to show.

#include <memory>
#include <string_view>

#include "app/agent_event_fanout.hpp"
#include "app/shell/application.hpp"
#include "app/shell/json.hpp"
#include "core/server/agent_event.hpp"
#include "support/channel.hpp"
#include "support/task.hpp"

namespace corvalin::desktop {

inline constexpr std::string_view agent_event_name = "agent://event";

// {"type": "pair_requested", "request_id", "device_name", "peer_ip"};
// {"type": "pair_completed" | "client_connected", "device_name", "platform": "android", "ios" or null};
// {"type": "client_disconnected", "device_name"}.
shell::Json agent_event_payload(const server::AgentEvent& event);

// Runs until the queue closes, one event at a time in the order the core queued them.
support::Task<void> forward_agent_events(std::weak_ptr<shell::App> app, support::Receiver<server::AgentEvent> events,
                                         app::AgentEventFanout tap);

}  // namespace corvalin::desktop
