#include "core/server/pairing.hpp"

#include <algorithm>
#include <utility>

#include "core/server/analytics.hpp"
#include "core/server/secret.hpp"
#include "core/server/snapshot.hpp"
#include "support/log.hpp"

namespace corvalin::server {

namespace {

// Stores the approved phone in the settings and writes them, outside the settings lock. When the
// write fails, the settings go back to what they held for the phone before (unless a later change
// already replaced this phone's entry), so a failed approval leaves nothing behind. Blocks on the
// file write: runs on the blocking pool.
Result<void, std::string> store_approved_device(ServerShared& shared, const PendingPairing& request,
                                                const std::string& token_hash) {
  const auto same_device = [&](const config::PairedDevice& device) { return device.device_id == request.device_id; };
  std::optional<config::PairedDevice> before;
  std::size_t before_index = 0;
  bool listed_before = false;
  auto saved = shared.save_settings([&](config::Config& settings) {
    const auto earlier = std::ranges::find_if(settings.paired_devices, same_device);
    if (earlier != settings.paired_devices.end()) {
      before = *earlier;
      before_index = static_cast<std::size_t>(earlier - settings.paired_devices.begin());
    }
    const std::uint64_t now = shared.settings.clock->now_ms();
    config::upsert_paired_device(settings, config::PairedDevice{
                                               .device_id = request.device_id,
                                               .name = request.device_name,
                                               .token_hash = token_hash,
                                               .paired_at = before ? before->paired_at : now,
                                               .last_seen = now,
                                               .platform = request.platform ? request.platform
                                                                            : (before ? before->platform : std::nullopt),
                                           });
    auto& approved = settings.bluetooth_approved_devices;
    listed_before = std::ranges::find(approved, request.device_id) != approved.end();
    if (request.is_bluetooth && !listed_before) approved.push_back(request.device_id);
  });
  if (saved) return saved;

  // Another change's copy, taken while this approval stood, may reach the file after this write
  // failed: the rolled-back settings are written too, or the file would keep a token hash nobody
  // was given in place of the device's earlier one until the next save.
  (void)shared.save_settings_if([&](config::Config& settings) {
    auto& devices = settings.paired_devices;
    const auto entry = std::ranges::find_if(devices, same_device);
    if (entry == devices.end() || entry->token_hash != token_hash) return false;  // replaced since
    if (before) {
      // Back where it stood: the earlier entry held its place in the list.
      *entry = *before;
      const auto place = devices.begin() + static_cast<std::ptrdiff_t>(std::min(before_index, devices.size() - 1));
      if (place < entry) std::rotate(place, entry, entry + 1);
    } else {
      devices.erase(entry);
    }
    if (!listed_before) std::erase(settings.bluetooth_approved_devices, request.device_id);
    return true;
  });
  return saved;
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

  auto naming = shared->os_computer_name_now();
  auto computer_name = co_await std::move(naming);
  const ServerMessage pair_ok = ServerMessage::PairOk{.token = token, .os_computer_name = std::move(computer_name)};
  co_await send_server_message(sink, pair_ok);

  shared->agent_events.send(AgentEvent::PairCompleted{.device_name = request.device_name, .platform = request.platform});
  analytics_mobile_connected(*shared, connection, true);
  auto snapshot = send_initial_snapshot(sink, shared, connection.is_bluetooth);
  co_await std::move(snapshot);
}

std::optional<config::PairedDevice> authenticate_token(const std::optional<std::string>& token, ServerShared& shared,
                                                       bool is_bluetooth) {
  if (!token) return std::nullopt;
  const std::string computed = config::hash_token(*token);
  auto settings = shared.config.lock();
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
