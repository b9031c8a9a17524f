/*
 * Implements the four pairing commands. Each is registered with add_agent, so it runs only in its
 * turn at the agent slot and reaches the server's shared state through the held agent. Arguments
 * are read before the wait, so a malformed call answers at once without waiting for its turn.
 * pending_pairing_json shapes the head request for the page; its first three keys match the
 * pair_requested event payload, and expires_at and waiting_count are added here.
 */
#include "app/desktop/pairing_commands.hpp"

#include "support/json_writer.hpp"

namespace corvalin::desktop {

namespace {

support::Task<CommandAnswer> list_paired(CommandCall call) {
  auto agent = co_await call.agent();
  if (!agent) co_return make_unexpected(agent.error());
  // The device list is copied out under the settings lock, a temporary released at the end of this
  // statement, so the JSON is built with no lock held.
  const auto devices = (*agent)->shared()->config.lock()->paired_devices;
  co_return support::json::to_json(devices);
}

support::Task<CommandAnswer> remove_paired(CommandCall call) {
  auto device_id = shell::string_arg(call.invocation, "deviceId");
  if (!device_id) co_return make_unexpected(device_id.error());
  auto agent = co_await call.agent();
  if (!agent) co_return make_unexpected(agent.error());
  // A failed save is the server's to log; the removal and the disconnects hold either way.
  auto removing = (*agent)->shared()->remove_paired_device(std::move(*device_id));
  auto removal = co_await std::move(removing);
  // Only a removal that failed to run becomes an error text; otherwise the answer is the removal's
  // `removed` value.
  if (!removal) co_return make_unexpected(std::move(removal.error().reason));
  co_return removal->removed;
}

support::Task<CommandAnswer> get_pending_pairing(CommandCall call) {
  auto agent = co_await call.agent();
  if (!agent) co_return make_unexpected(agent.error());
  const auto pending = (*agent)->shared()->pending_pairing();
  // When no request is waiting the answer is null, not an error.
  if (!pending) co_return nullptr;
  co_return pending_pairing_json(*pending);
}

support::Task<CommandAnswer> decide_pairing(CommandCall call) {
  auto request_id = shell::string_arg(call.invocation, "requestId");
  if (!request_id) co_return make_unexpected(request_id.error());
  auto allow = shell::bool_arg(call.invocation, "allow");
  if (!allow) co_return make_unexpected(allow.error());
  auto agent = co_await call.agent();
  if (!agent) co_return make_unexpected(agent.error());
  // The call is synchronous, with nothing awaited: its error text goes to the page unchanged, and
  // success answers null.
  auto decided = (*agent)->shared()->decide_pairing(*request_id, *allow);
  if (!decided) co_return make_unexpected(std::move(decided.error()));
  co_return nullptr;
}

}  // namespace

// shell::Json keeps insertion order, which gives the page the fixed key order request_id,
// device_name, peer_ip, expires_at, waiting_count.
shell::Json pending_pairing_json(const server::PendingPairingView& pending) {
  return {{"request_id", pending.request_id},
          {"device_name", pending.device_name},
          {"peer_ip", pending.peer_ip},
          {"expires_at", pending.expires_at},
          {"waiting_count", pending.waiting_count}};
}

void add_pairing_commands(CommandTable& table) {
  table.add_agent("list_paired", &list_paired);
  table.add_agent("remove_paired", &remove_paired);
  table.add_agent("get_pending_pairing", &get_pending_pairing);
  table.add_agent("decide_pairing", &decide_pairing);
}

}  // namespace corvalin::desktop
