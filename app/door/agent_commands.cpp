/*
 * Adds the control door's agent and simulated-world commands to a DoorRegistry. Most agent
 * commands share one shape: locked waits through the agent slot for a started agent, then runs an
 * Operation on it while the slot stays held. subscribe spawns one task per call that forwards
 * broadcast items to the client as events. hold_agent and release_agent keep the slot locked
 * across calls through a shared Hold, whose oneshot sender tells a spawned keep_held task to drop
 * its guard. The world commands change the simulated audio and now-playing state directly.
 */
#include "app/door/agent_commands.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>
#include <variant>

#include "app/desktop/agent_events.hpp"
#include "app/desktop/pairing_commands.hpp"
#include "core/server/wire.hpp"
#include "support/json_writer.hpp"
#include "support/runtime.hpp"

namespace corvalin::door {

namespace {

using Slot = std::shared_ptr<app::AgentSlot>;
using Client = std::shared_ptr<DoorClient>;
using support::json::to_json;

// Moves an argument's error text into a failed Answer; the Result is left holding a moved-from
// error.
template <class T>
Answer failed(Result<T, std::string>& argument) {
  return make_unexpected(std::move(argument.error()));
}

// A command run on the started agent, holding the agent slot.
using Operation = support::Task<Answer> (*)(agent::Agent& agent, Json arguments);

// lock_started waits for the slot and a started agent, and its error text becomes the answer. held
// lives until the operation's task has finished, so the agent stays held for the whole command.
support::Task<Answer> locked(Slot slot, Operation operation, Json arguments) {
  auto locking = slot->lock_started();
  auto held = co_await std::move(locking);
  if (!held) co_return make_unexpected(std::move(held.error()));
  auto running = operation(**held, std::move(arguments));
  co_return co_await std::move(running);
}

support::Task<Answer> status(agent::Agent& agent, Json) {
  co_return Json{{"port", agent.port()},
                 {"computer_name", agent.shared()->computer_name_of()},
                 {"bluetooth_running", agent.bluetooth_running()},
                 {"bluetooth_error", to_json(agent.bluetooth_error())}};
}

// Answers null when no pairing is waiting, otherwise the same JSON the desktop page gets from
// pending_pairing_json.
support::Task<Answer> pending_pairing(agent::Agent& agent, Json) {
  auto pending = agent.shared()->pending_pairing();
  if (!pending) co_return Json(nullptr);
  co_return desktop::pending_pairing_json(*pending);
}

// Both arguments are read and checked before deciding, so a missing or malformed allow leaves the
// pairing untouched.
support::Task<Answer> decide_pairing(agent::Agent& agent, Json arguments) {
  auto request_id = string_argument(arguments, "request_id");
  if (!request_id) co_return failed(request_id);
  auto allow = bool_argument(arguments, "allow");
  if (!allow) co_return failed(allow);
  auto decided = agent.shared()->decide_pairing(*request_id, *allow);
  if (!decided) co_return make_unexpected(std::move(decided.error()));
  co_return Json(nullptr);
}

// Answers with a boolean saying whether a device was removed; a failure of the asynchronous
// removal answers with its reason.
support::Task<Answer> remove_paired(agent::Agent& agent, Json arguments) {
  auto device_id = string_argument(arguments, "device_id");
  if (!device_id) co_return failed(device_id);
  auto removing = agent.shared()->remove_paired_device(std::move(*device_id));
  auto removal = co_await std::move(removing);
  if (!removal) co_return make_unexpected(std::move(removal.error().reason));
  co_return Json(removal->removed);
}

// The rename has no result to check, so once it ends the command answers null.
support::Task<Answer> rename(agent::Agent& agent, Json arguments) {
  auto name = string_argument(arguments, "name");
  if (!name) co_return failed(name);
  auto renaming = agent.rename(std::move(*name));
  co_await std::move(renaming);
  co_return Json(nullptr);
}

support::Task<Answer> set_bluetooth(agent::Agent& agent, Json arguments) {
  auto enabled = bool_argument(arguments, "enabled");
  if (!enabled) co_return failed(enabled);
  auto switching = agent.set_bluetooth_enabled(*enabled);
  auto switched = co_await std::move(switching);
  if (!switched) co_return make_unexpected(std::move(switched.error()));
  co_return Json(nullptr);
}

// agent->shutdown runs on a blocking-work thread so the executor is not stalled. The reference
// stays valid because locked keeps the slot held until this task ends. A failure of the blocking
// task answers with its reason.
support::Task<Answer> shutdown(agent::Agent& agent, Json) {
  // The withdrawal blocks for up to half a second.
  auto stopping = support::spawn_blocking([agent = &agent] { agent->shutdown(); });
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return make_unexpected(std::move(stopped.error().reason));
  co_return Json(nullptr);
}

// Pushes each item of `source` to the client as a `stream` event until the client goes or the
// source closes. A client that fell behind is told how many it missed.
template <class T>
support::Task<void> forward_stream(support::BroadcastReceiver<T> source, Client client, std::string stream,
                                   Json (*to_json)(const T&)) {
  // The gone signal is taken once, so every select below waits on the same watch.
  auto gone = client->gone_signal();
  for (;;) {
    // Waits for whichever comes first, a broadcast item or a change of the client's gone signal.
    auto [item, left] = co_await support::select(source.recv(), gone.changed());
    if (left) break;
    // This select produced no item, so wait again.
    if (!item) continue;
    if (!*item) {
      // Any receive error other than Lagged ends forwarding. Lagged is reported as {"lagged":
      // missed} and forwarding goes on; missing 5 items sends {"lagged": 5}.
      if (item->error().kind != support::BroadcastError::Kind::Lagged) break;
      if (!client->emit(stream, Json{{"lagged", item->error().missed}})) break;
      continue;
    }
    // A failed emit ends forwarding.
    if (!client->emit(stream, to_json(**item))) break;
  }
}

// The agent stream reads the fanout and needs no agent. The analytics stream waits for the started
// agent only to subscribe, and held is released when this command returns. Each call answers null
// once its forwarder is spawned, and every call adds another forwarder, so subscribing twice
// delivers each item twice.
support::Task<Answer> subscribe(Slot slot, app::AgentEventFanout agent_events, Json arguments, Client client) {
  auto stream = string_argument(arguments, "stream");
  if (!stream) co_return failed(stream);
  auto executor = co_await boost::asio::this_coro::executor;
  if (*stream == "agent") {
    support::spawn(executor, forward_stream(agent_events.subscribe(), client, "agent", &desktop::agent_event_payload),
                   "door agent events");
  } else if (*stream == "analytics") {
    auto locking = slot->lock_started();
    auto held = co_await std::move(locking);
    if (!held) co_return make_unexpected(std::move(held.error()));
    auto source = (*held)->shared()->analytics_events.subscribe();
    support::spawn(executor, forward_stream(std::move(source), client, "analytics", &analytics_event_json),
                   "door analytics events");
  } else {
    co_return make_unexpected("unknown stream `" + *stream + "`, expected agent or analytics");
  }
  co_return Json(nullptr);
}

// The door's hold of the agent slot: the signal that ends it while it lasts.
struct Hold {
  // Guards release, and is held only briefly, never across an await.
  std::mutex mutex;
  // Present exactly while the door holds the slot: set by hold_agent, cleared by release_agent or
  // by keep_held when the hold ends.
  std::optional<support::OneshotSender<bool>> release;
};

// Owns the slot guard for the hold's life. It waits until release_agent sends or the client goes,
// releases the guard, then clears release so holding() is false and a new hold can begin.
support::Task<void> keep_held(app::AgentSlot::Guard guard, std::shared_ptr<Hold> hold,
                              support::OneshotReceiver<bool> released, support::WatchReceiver<bool> gone) {
  co_await support::select(released.recv(), gone.changed());
  guard.release();
  std::lock_guard lock(hold->mutex);
  hold->release.reset();
}

bool holding(Hold& hold) {
  std::lock_guard lock(hold.mutex);
  return hold.release.has_value();
}

// The first check answers busy without waiting. Because the wait for the slot may end while an
// earlier hold is still recorded, the check is repeated under the mutex; in that case the guard
// just obtained is dropped with this coroutine and busy is answered.
support::Task<Answer> hold_agent(Slot slot, std::shared_ptr<Hold> hold, Client client) {
  const auto busy = make_unexpected(std::string("the door already holds the agent slot"));
  if (holding(*hold)) co_return busy;
  auto locking = slot->lock();
  auto guard = co_await std::move(locking);
  auto [release, released] = support::oneshot<bool>();
  {
    std::lock_guard lock(hold->mutex);
    if (hold->release) co_return busy;
    hold->release.emplace(std::move(release));
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // keep_held takes the guard, so the slot stays held after this command has answered null.
  support::spawn(executor, keep_held(std::move(guard), hold, std::move(released), client->gone_signal()),
                 "door agent hold");
  co_return Json(nullptr);
}

// Sends on the oneshot and clears release under the mutex, so a repeated release_agent gets an
// error at once. The guard itself is dropped afterwards by keep_held.
Answer release_agent(Hold& hold) {
  std::lock_guard lock(hold.mutex);
  if (!hold.release) return make_unexpected(std::string("the door holds no agent slot"));
  (void)std::move(*hold.release).send(true);
  hold.release.reset();
  return Json(nullptr);
}

// Without a default output device nothing changes. Both optional arguments are type-checked before
// either is applied, so a bad muted also leaves the level unchanged.
support::Task<Answer> world_volume(std::shared_ptr<platform::sim::World> world, Json arguments) {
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

support::Task<Answer> world_now_playing(std::shared_ptr<platform::sim::World> world, Json arguments) {
  auto item = optional_argument(arguments, "item");
  auto changes = optional_argument(arguments, "changes");
  // Exactly one of item and changes must be given: item replaces the now-playing entry (null
  // allowed), and changes updates it and must be an object.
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

// Writes the common fields and the mobile identity first, then the kind-specific fields. Any kind
// other than MobileConnected is read with std::get as ControlSucceeded.
Json analytics_event_json(const server::AnalyticsEvent& event) {
  Json json = {{"event_id", event.event_id},
               {"occurred_at", event.occurred_at},
               {"mobile",
                {{"mobile_id", event.identity.mobile_id},
                 {"mobile_platform", to_json(event.identity.mobile_platform)},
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
    json["delta_ms"] = to_json(control.delta_ms);
    json["result"] = control.result;
  }
  return json;
}

// Registers the seven locked agent operations, each lambda capturing the slot and its operation
// pointer. subscribe, hold_agent, release_agent and agent_slot get lambdas of their own, and
// hold_agent and release_agent share one Hold per registry.
void add_agent_commands(DoorRegistry& registry, Slot slot, app::AgentEventFanout agent_events) {
  const std::pair<const char*, Operation> operations[] = {
      {"status", &status},     {"pending_pairing", &pending_pairing}, {"decide_pairing", &decide_pairing},
      {"remove_paired", &remove_paired}, {"rename", &rename}, {"set_bluetooth", &set_bluetooth},
      {"shutdown", &shutdown}};
  for (const auto& [name, entry_operation] : operations) {
    const Operation operation = entry_operation;  // a structured binding cannot be captured under clang 14
    registry.add(name, [slot, operation](Json arguments, Client) { return locked(slot, operation, std::move(arguments)); });
  }
  registry.add("subscribe", [slot, agent_events](Json arguments, Client client) {
    return subscribe(slot, agent_events, std::move(arguments), std::move(client));
  });
  auto hold = std::make_shared<Hold>();
  registry.add("hold_agent", [slot, hold](Json, Client client) { return hold_agent(slot, hold, std::move(client)); });
  registry.add("release_agent", [hold](Json, Client) { return immediate(release_agent(*hold)); });
  // Answers at once with the slot's held and waiting values.
  registry.add("agent_slot", [slot](Json, Client) {
    return immediate(Json{{"held", slot->held()}, {"waiting", slot->waiting()}});
  });
}

// Each world command is added through add_world with the shared World, and reaches the simulated
// audio or now-playing objects directly.
void add_world_commands(DoorRegistry& registry, std::shared_ptr<platform::sim::World> world) {
  registry.add_world("world_volume", world, &world_volume);
  registry.add_world("world_now_playing", world, &world_now_playing);
}

}  // namespace corvalin::door
