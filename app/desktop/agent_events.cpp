/*
 * Turns each agent event into the page's JSON and relays it. The forwarder takes events from the
 * core's receiver one at a time and emits each one to the page. A pairing request also brings the
 * settings window forward, and then the event is passed on to the fan-out. The loop stops when the
 * queue closes or the application is gone, because it holds the app only weakly.
 */
#include "app/desktop/agent_events.hpp"

#include <type_traits>
#include <variant>

#include "app/desktop/run_events.hpp"
#include "support/json_writer.hpp"

namespace corvalin::desktop {

shell::Json agent_event_payload(const server::AgentEvent& event) {
  shell::Json payload = {{"type", event.type()}};
  std::visit(
      [&payload](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, server::AgentEvent::PairRequested>) {
          payload["request_id"] = value.request_id;
          payload["device_name"] = value.device_name;
          payload["peer_ip"] = value.peer_ip;
        } else if constexpr (std::is_same_v<V, server::AgentEvent::ClientDisconnected>) {
          payload["device_name"] = value.device_name;
        } else {
          payload["device_name"] = value.device_name;
          payload["platform"] = support::json::to_json(value.platform);
        }
      },
      event.value);
  return payload;
}

support::Task<void> forward_agent_events(std::weak_ptr<shell::App> app, support::Receiver<server::AgentEvent> events,
                                         app::AgentEventFanout tap) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    // The app is locked again for each event and not held across recv, so a waiting forwarder
    // never keeps the application alive; once it is gone the loop ends without draining the queue.
    auto shown = app.lock();
    if (!shown) break;
    shown->emit(std::string(agent_event_name), agent_event_payload(*event));
    if (std::holds_alternative<server::AgentEvent::PairRequested>(event->value)) show_settings_window(*shown);
    // The event is moved out last, because emit and the alternative check both read it first.
    tap.send(std::move(*event));
  }
}

}  // namespace corvalin::desktop
