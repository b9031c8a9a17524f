#include "app/door/agent_commands.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "core/server/wire.hpp"
#include "support/runtime.hpp"

namespace corvalin::door {

namespace {

using app::AgentHost;
using Host = std::shared_ptr<AgentHost>;
using Client = std::shared_ptr<DoorClient>;

Json platform_json(const std::optional<config::DevicePlatform>& platform) {
  if (!platform) return nullptr;
  return *platform == config::DevicePlatform::Ios ? "ios" : "android";
}

template <class T>
Answer failed(Result<T, std::string>& argument) {
  return make_unexpected(std::move(argument.error()));
}

// A command that wants exclusive access to the agent.
using Operation = support::Task<Answer> (*)(AgentHost& host, Json arguments, Client client);

support::Task<Answer> locked(Host host, Operation operation, Json arguments, Client client) {
  auto guard = co_await host->lock.lock();
  auto running = operation(*host, std::move(arguments), std::move(client));
  co_return co_await std::move(running);
}

support::Task<Answer> status(AgentHost& host, Json, Client) {
  const auto& agent = *host.agent;
  co_return Json{{"port", agent.port()},
                 {"computer_name", agent.shared()->computer_name_of()},
                 {"bluetooth_running", agent.bluetooth_running()},
                 {"bluetooth_error", agent.bluetooth_error() ? Json(*agent.bluetooth_error()) : Json(nullptr)}};
}

support::Task<Answer> pending_pairing(AgentHost& host, Json, Client) {
  auto pending = host.agent->shared()->pending_pairing();
  if (!pending) co_return Json(nullptr);
  co_return Json{{"request_id", pending->request_id},
                 {"device_name", pending->device_name},
                 {"peer_ip", pending->peer_ip},
                 {"expires_at", pending->expires_at},
                 {"waiting_count", pending->waiting_count}};
}

support::Task<Answer> decide_pairing(AgentHost& host, Json arguments, Client) {
  auto request_id = string_argument(arguments, "request_id");
  if (!request_id) co_return failed(request_id);
  auto allow = bool_argument(arguments, "allow");
  if (!allow) co_return failed(allow);
  auto decided = host.agent->shared()->decide_pairing(*request_id, *allow);
  if (!decided) co_return make_unexpected(std::move(decided.error()));
  co_return Json(nullptr);
}

support::Task<Answer> remove_paired(AgentHost& host, Json arguments, Client) {
  auto device_id = string_argument(arguments, "device_id");
  if (!device_id) co_return failed(device_id);
  auto removing = host.agent->shared()->remove_paired_device(std::move(*device_id));
  auto removal = co_await std::move(removing);
  if (!removal) co_return make_unexpected(std::move(removal.error().reason));
  co_return Json(removal->removed);
}

support::Task<Answer> rename(AgentHost& host, Json arguments, Client) {
  auto name = string_argument(arguments, "name");
  if (!name) co_return failed(name);
  auto renaming = host.agent->rename(std::move(*name));
  co_await std::move(renaming);
  co_return Json(nullptr);
}

support::Task<Answer> set_bluetooth(AgentHost& host, Json arguments, Client) {
  auto enabled = bool_argument(arguments, "enabled");
  if (!enabled) co_return failed(enabled);
  auto switching = host.agent->set_bluetooth_enabled(*enabled);
  auto switched = co_await std::move(switching);
  if (!switched) co_return make_unexpected(std::move(switched.error()));
  co_return Json(nullptr);
}

support::Task<Answer> shutdown(AgentHost& host, Json, Client) {
  // The withdrawal blocks for up to half a second.
  auto stopping = support::spawn_blocking([agent = host.agent.get()] { agent->shutdown(); });
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return make_unexpected(std::move(stopped.error().reason));
  co_return Json(nullptr);
}

// Pushes each item of `source` to the client as a `stream` event until the client goes or the
// source closes. A client that fell behind is told how many it missed.
template <class T>
support::Task<void> forward_stream(support::BroadcastReceiver<T> source, Client client, std::string stream,
                                   Json (*to_json)(const T&)) {
  auto gone = client->gone_signal();
  for (;;) {
    auto [item, left] = co_await support::select(source.recv(), gone.changed());
    if (left) break;
    if (!item) continue;
    if (!*item) {
      if (item->error().kind != support::BroadcastError::Kind::Lagged) break;
      if (!client->emit(stream, Json{{"lagged", item->error().missed}})) break;
      continue;
    }
    if (!client->emit(stream, to_json(**item))) break;
  }
}

support::Task<Answer> subscribe(Host host, Json arguments, Client client) {
  auto stream = string_argument(arguments, "stream");
  if (!stream) co_return failed(stream);
  auto executor = co_await boost::asio::this_coro::executor;
  if (*stream == "agent") {
    support::spawn(executor, forward_stream(host->agent_events.subscribe(), client, "agent", &agent_event_json),
                   "door agent events");
  } else if (*stream == "analytics") {
    auto source = host->agent->shared()->analytics_events.subscribe();
    support::spawn(executor, forward_stream(std::move(source), client, "analytics", &analytics_event_json),
                   "door analytics events");
  } else {
    co_return make_unexpected("unknown stream `" + *stream + "`, expected agent or analytics");
  }
  co_return Json(nullptr);
}

support::Task<Answer> world_volume(std::shared_ptr<platform::sim::World> world, Json arguments, Client) {
  const auto device = world->audio->default_output();
  if (device == platform::audio::no_object) co_return make_unexpected(std::string("no default output device"));
  auto level = optional_argument(arguments, "level");
  auto muted = optional_argument(arguments, "muted");
  if (level && !level->is_number()) co_return make_unexpected(std::string("argument `level` must be a number"));
  if (muted && !muted->is_boolean()) co_return make_unexpected(std::string("argument `muted` must be a boolean"));
  if (level) world->audio->set_volume(device, level->get<float>());
  if (muted) world->audio->set_muted(device, muted->get<bool>());
  co_return Json(nullptr);
}

support::Task<Answer> world_now_playing(std::shared_ptr<platform::sim::World> world, Json arguments, Client) {
  auto item = optional_argument(arguments, "item");
  auto changes = optional_argument(arguments, "changes");
  if (item.has_value() == changes.has_value())
    co_return make_unexpected(std::string("give either `item` (an object or null) or `changes` (an object)"));
  if (item) {
    if (!item->is_object() && !item->is_null())
      co_return make_unexpected(std::string("argument `item` must be an object or null"));
    world->now_playing->set_now_playing(*item);
  } else {
    if (!changes->is_object()) co_return make_unexpected(std::string("argument `changes` must be an object"));
    world->now_playing->update_now_playing(*changes);
  }
  co_return Json(nullptr);
}

}  // namespace

Json agent_event_json(const server::AgentEvent& event) {
  Json json = {{"type", event.type()}};
  std::visit(
      [&json](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, server::AgentEvent::PairRequested>) {
          json["request_id"] = value.request_id;
          json["device_name"] = value.device_name;
          json["peer_ip"] = value.peer_ip;
        } else if constexpr (std::is_same_v<V, server::AgentEvent::ClientDisconnected>) {
          json["device_name"] = value.device_name;
        } else {
          json["device_name"] = value.device_name;
          json["platform"] = platform_json(value.platform);
        }
      },
      event.value);
  return json;
}

Json analytics_event_json(const server::AnalyticsEvent& event) {
  Json json = {{"event_id", event.event_id},
               {"occurred_at", event.occurred_at},
               {"mobile",
                {{"mobile_id", event.identity.mobile_id},
                 {"mobile_platform", platform_json(event.identity.mobile_platform)},
                 {"mobile_os_version", event.identity.mobile_os_version},
                 {"mobile_app_version", event.identity.mobile_app_version},
                 {"mobile_model", event.identity.mobile_model}}}};
  if (const auto* connected = std::get_if<server::AnalyticsEvent::MobileConnected>(&event.kind)) {
    json["kind"] = "mobile_connected";
    json["new_pairing"] = connected->new_pairing;
  } else {
    const auto& control = std::get<server::AnalyticsEvent::ControlSucceeded>(event.kind);
    json["kind"] = "control_succeeded";
    json["command"] = server::action_name(control.command);
    json["player"] = control.player;
    json["player_host"] = control.player_host;
    json["delta_ms"] = control.delta_ms ? Json(*control.delta_ms) : Json(nullptr);
    json["result"] = control.result;
  }
  return json;
}

void add_agent_commands(DoorRegistry& registry, std::shared_ptr<AgentHost> host) {
  const std::pair<const char*, Operation> operations[] = {
      {"status", &status},     {"pending_pairing", &pending_pairing}, {"decide_pairing", &decide_pairing},
      {"remove_paired", &remove_paired}, {"rename", &rename}, {"set_bluetooth", &set_bluetooth},
      {"shutdown", &shutdown}};
  for (const auto& [name, entry_operation] : operations) {
    const Operation operation = entry_operation;  // a structured binding cannot be captured under clang 14
    registry.add(name, [host, operation](Json arguments, Client client) {
      return locked(host, operation, std::move(arguments), std::move(client));
    });
  }
  registry.add("subscribe",
               [host](Json arguments, Client client) { return subscribe(host, std::move(arguments), std::move(client)); });
}

void add_world_commands(DoorRegistry& registry, std::shared_ptr<platform::sim::World> world) {
  registry.add("world_volume", [world](Json arguments, Client client) {
    return world_volume(world, std::move(arguments), std::move(client));
  });
  registry.add("world_now_playing", [world](Json arguments, Client client) {
    return world_now_playing(world, std::move(arguments), std::move(client));
  });
}

}  // namespace corvalin::door
