#include "core/server/pairing.hpp"

#include <algorithm>
#include <utility>

#include "core/server/analytics.hpp"
#include "core/server/secret.hpp"
#include "core/server/snapshot.hpp"
#include "support/log.hpp"

namespace corvalin::server {

namespace {

// Stores the approved phone in a copy of the settings, saves the copy and, only when that worked,
// makes it the settings. Blocks on the file write: runs on the blocking pool.
Result<void, std::string> store_approved_device(ServerShared& shared, const PendingPairing& request,
                                                const std::string& token_hash) {
  auto current = shared.config.lock();
  config::Config next = *current;
  const auto earlier = std::find_if(next.paired_devices.begin(), next.paired_devices.end(),
                                    [&](const config::PairedDevice& device) { return device.device_id == request.device_id; });
  const std::uint64_t now = shared.settings.clock->now_ms();
  config::PairedDevice device{
      .device_id = request.device_id,
      .name = request.device_name,
      .token_hash = token_hash,
      .paired_at = earlier != next.paired_devices.end() ? earlier->paired_at : now,
      .last_seen = now,
      .platform = request.platform ? request.platform
                                   : (earlier != next.paired_devices.end() ? earlier->platform : std::nullopt),
  };
  config::upsert_paired_device(next, std::move(device));
  if (request.is_bluetooth && std::ranges::find(next.bluetooth_approved_devices, request.device_id) ==
                                  next.bluetooth_approved_devices.end())
    next.bluetooth_approved_devices.push_back(request.device_id);
  if (auto saved = next.save(shared.config_path); !saved) return saved;
  *current = std::move(next);
  return {};
}

}  // namespace

support::Task<void> approve_pairing(PendingPairing request, std::shared_ptr<ServerShared> shared,
                                    ClientConnection& connection, MessageSink& sink) {
  const std::string token = new_secret();
  auto storing = support::spawn_blocking([shared, request, token_hash = config::hash_token(token)] {
    return store_approved_device(*shared, request, token_hash);
  });
  const auto stored = co_await std::move(storing);
  if (!stored || !*stored) {
    const std::string reason = stored ? stored->error() : stored.error().reason;
    log::warn(log_target, "Could not save approved device: " + reason);
    const ServerMessage rejected = ServerMessage::PairRejected{.reason = "save_failed"};
    co_await send_server_message(sink, rejected);
    co_return;
  }

  connection.authenticated = true;
  connection.device_id = request.device_id;
  connection.name = request.device_name;
  connection.platform = request.platform;
  shared->register_device_connection(connection.connection_id, request.device_id);

  auto naming = support::spawn_blocking([programs = shared->settings.programs] {
    return config::detect_computer_name(programs);
  });
  const auto computer_name = co_await std::move(naming);
  const ServerMessage pair_ok = ServerMessage::PairOk{
      .token = token,
      .os_computer_name = computer_name ? std::optional(*computer_name) : std::nullopt,
  };
  co_await send_server_message(sink, pair_ok);

  shared->agent_events.send(AgentEvent::PairCompleted{.device_name = request.device_name, .platform = request.platform});
  analytics_mobile_connected(*shared, connection, true);
  auto snapshot = send_initial_snapshot(sink, shared, connection.is_bluetooth);
  co_await std::move(snapshot);
}

std::optional<config::PairedDevice> authenticate_token(const std::optional<std::string>& token, ServerShared& shared,
                                                       bool is_bluetooth) {
  if (!token) return std::nullopt;
  auto settings = shared.config.lock();
  const std::string computed = config::hash_token(*token);
  // Every stored hash is compared, whatever matched before, so the time taken tells nothing.
  const config::PairedDevice* match = nullptr;
  for (const config::PairedDevice& device : settings->paired_devices) {
    const bool equal = same_secret(device.token_hash, computed);
    if (equal && match == nullptr) match = &device;
  }
  if (match == nullptr) return std::nullopt;
  if (is_bluetooth && std::ranges::find(settings->bluetooth_approved_devices, match->device_id) ==
                          settings->bluetooth_approved_devices.end())
    return std::nullopt;
  return *match;
}

}  // namespace corvalin::server
