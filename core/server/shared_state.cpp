/*
 * Implements the server's shared record: settings saving, the client queue registry, the index
 * from device to connections, media revisions, and the desktop's view of the pairing queue.
 * Settings changes run under the config lock and are written by settings_writer after it is
 * released, either at once or after login_save_delay through one pending task. Pairing decisions
 * and device removal both take the clients lock while holding another lock. Blocking work such as
 * file writes and reading the computer name goes through support::spawn_blocking and captures
 * shared_from_this, so the record outlives the job.
 */
#include "core/server/shared_state.hpp"

#include <algorithm>
#include <utility>

#include "core/server/pairing_queue.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace corvalin::server {

std::shared_ptr<ServerShared> ServerShared::create(Setup setup) {
  // Built directly into a shared_ptr, because shared_from_this, which the asynchronous methods
  // use, requires one.
  return std::shared_ptr<ServerShared>(new ServerShared(std::move(setup)));
}

ServerShared::ServerShared(Setup setup)
    : config_path(std::move(setup.config_path)),
      catalog(std::move(setup.catalog)),
      volume(std::move(setup.volume)),
      settings(std::move(setup.settings)),
      bridge_secret(std::move(setup.bridge_secret)),
      agent_events(std::move(setup.agent_events)),
      config(std::move(setup.config)),
      os_computer_name(settings.programs, settings.clock, settings.os_name_max_age),
      settings_writer(config_path) {}

Result<void, std::string> ServerShared::save_settings(const std::function<void(config::Config&)>& change) {
  // Wraps the change in a predicate that always asks for a write.
  return save_settings_if([&](config::Config& settings) {
    change(settings);
    return true;
  });
}

Result<void, std::string> ServerShared::save_settings_if(const std::function<bool(config::Config&)>& change) {
  SettingsWriter::Copy copy;
  {
    auto settings = config.lock();
    // A change that returns false leaves the file untouched and reports success.
    if (!change(*settings)) return {};
    // The copy's number is taken under the same lock as the change, so copy numbers follow the
    // order the changes were made; the write then runs without the lock.
    copy = settings_writer.copy_locked(*settings);
  }
  return settings_writer.write(copy);
}

void ServerShared::save_settings_later(const boost::asio::any_io_executor& executor) {
  // Worked example: three calls within login_save_delay set the flag once. The first spawns the
  // task, the other two return here, and the single write after the delay holds all three changes.
  if (later_save_due_.exchange(true)) return;  // the waiting save will take this change too
  auto saving = [](std::shared_ptr<ServerShared> shared) -> support::Task<void> {
    co_await support::sleep_for(shared->settings.login_save_delay);
    // A failure waits for the next save.
    auto writing = support::spawn_blocking([shared] { (void)shared->write_waiting_settings(); });
    (void)co_await std::move(writing);
  };
  support::spawn(executor, saving(shared_from_this()), "settings_save");
}

Result<void, std::string> ServerShared::write_waiting_settings() {
  // Nothing waits when an earlier call took it; a change from now on needs a save of its own.
  return save_settings_if([&](config::Config&) { return later_save_due_.exchange(false); });
}

std::string ServerShared::computer_name_of() { return config.lock()->computer_name; }

support::Task<std::optional<std::string>> ServerShared::os_computer_name_now() {
  // A cached name that is still fresh is returned without touching the blocking pool.
  if (auto kept = os_computer_name.fresh()) co_return kept;
  auto reading = support::spawn_blocking([shared = shared_from_this()] { return shared->os_computer_name.get(); });
  auto read = co_await std::move(reading);
  // A failed blocking job yields nullopt.
  co_return read ? std::optional(std::move(*read)) : std::nullopt;
}

void ServerShared::set_account_summary(std::optional<AccountSummary> summary) {
  *account_summary.lock() = std::move(summary);
}

void ServerShared::send_to_client(std::uint64_t connection_id, OutgoingMessage item) {
  auto registry = clients.lock();
  const auto found = registry->find(connection_id);
  // A connection that has already unregistered is skipped silently, and the result of the send is
  // ignored.
  if (found != registry->end()) found->second.send(std::move(item));
}

void ServerShared::register_device_connection(std::uint64_t connection_id, const std::string& device_id) {
  (*device_connections.lock())[device_id].insert(connection_id);
}

// fetch_add returns the previous value, so each call gets a distinct id.
std::uint64_t ServerShared::take_connection_id() { return next_connection_id.fetch_add(1); }

support::Receiver<OutgoingMessage> ServerShared::register_client(std::uint64_t connection_id) {
  // The queue is unbounded, so a send never waits; registering the same id again replaces its
  // earlier sender.
  auto [sender, receiver] = support::unbounded<OutgoingMessage>();
  clients.lock()->insert_or_assign(connection_id, std::move(sender));
  return std::move(receiver);
}

std::optional<support::Sender<OutgoingMessage>> ServerShared::client_queue(std::uint64_t connection_id) {
  auto registry = clients.lock();
  const auto found = registry->find(connection_id);
  if (found == registry->end()) return std::nullopt;
  return found->second;
}

void ServerShared::unregister_device_connection(std::uint64_t connection_id, const std::string& device_id) {
  auto devices = device_connections.lock();
  const auto found = devices->find(device_id);
  if (found == devices->end()) return;
  found->second.erase(connection_id);
  // Empty sets are erased, so any device present in the map has at least one connection.
  if (found->second.empty()) devices->erase(found);
}

void ServerShared::unregister_client(std::uint64_t connection_id, const std::optional<std::string>& device_id) {
  server_broadcast.forget(connection_id);
  clients.lock()->erase(connection_id);
  if (device_id) unregister_device_connection(connection_id, *device_id);
}

std::uint64_t ServerShared::media_revision(std::string_view session_id) {
  auto revisions = media_revisions.lock();
  const auto found = revisions->find(session_id);
  // An unknown session reads as revision 0; its first reset_media makes it 1.
  return found == revisions->end() ? 0 : found->second;
}

void ServerShared::reset_media(const std::string& session_id) {
  std::uint64_t revision = 0;
  {
    auto revisions = media_revisions.lock();
    revision = ++(*revisions)[session_id];
  }
  // Broadcast after the revisions lock is released, carrying the revision just taken.
  server_broadcast.send(ServerMessage::MediaReset{.session_id = session_id, .media_revision = revision});
}

ServerMessage ServerShared::build_state_message() {
  return ServerMessage::State{
      .active_session_id = catalog->current_session_id(),
      .sessions = catalog->list_sessions(),
      .volume = volume->output_state(),
  };
}

std::optional<PendingPairingView> ServerShared::pending_pairing() {
  auto queue = pending_pairings.lock();
  // Pruning first keeps an expired head from being shown; waiting_count counts the entries behind
  // the head.
  prune_expired_pairings(*this, *queue);
  if (queue->empty()) return std::nullopt;
  const PendingPairing& head = queue->front();
  return PendingPairingView{.request_id = head.request_id,
                            .device_name = head.device_name,
                            .peer_ip = head.peer_ip,
                            .expires_at = head.expires_at,
                            .waiting_count = queue->size() - 1};
}

Result<void, std::string> ServerShared::decide_pairing(std::string_view request_id, bool allow) {
  auto queue = pending_pairings.lock();
  prune_expired_pairings(*this, *queue);
  // A decided head stays in the queue until take_decided_pairing removes it, so a second decision
  // for the same request fails with request_ended_text.
  if (queue->empty() || queue->front().request_id != request_id || queue->front().decided)
    return make_unexpected(std::string(request_ended_text));
  PendingPairing& head = queue->front();
  {
    auto registry = clients.lock();  // inside the pairing lock, by the lock order
    const auto found = registry->find(head.connection_id);
    const OutgoingMessage decision = OutgoingMessage::PairDecision{.request_id = head.request_id, .allow = allow};
    if (found == registry->end() || !found->second.send(decision))
      return make_unexpected(std::string(phone_disconnected_text));
  }
  // Marked only after the PairDecision was queued; a disconnected phone leaves the head undecided.
  head.decided = true;
  return {};
}

support::Task<Result<PairedDeviceRemoval, support::JobError>> ServerShared::remove_paired_device(
    std::string device_id) {
  return support::spawn_blocking([shared = shared_from_this(), device_id = std::move(device_id)] {
    return shared->remove_paired_device_blocking(device_id);
  });
}

PairedDeviceRemoval ServerShared::remove_paired_device_blocking(const std::string& device_id) {
  PairedDeviceRemoval outcome;
  auto saved = save_settings_if([&](config::Config& settings) {
    const auto removed_count = std::erase_if(settings.paired_devices, [&](const config::PairedDevice& device) {
      return device.device_id == device_id;
    });
    std::erase(settings.bluetooth_approved_devices, device_id);
    outcome.removed = removed_count != 0;
    return outcome.removed;  // a Bluetooth-only removal waits for the next save
  });
  // When nothing was removed from paired_devices, no save was made and no connection is dropped.
  if (!outcome.removed) return outcome;
  // A failed save is reported, but the device's connections below are still disconnected.
  if (!saved) {
    outcome.save_error = saved.error();
    log::warn(log_target, "Could not save removed device: " + saved.error(), {{"sid", support::short_id(device_id)}});
  }

  auto devices = device_connections.lock();
  const auto found = devices->find(device_id);
  if (found == devices->end()) return outcome;
  // The set is moved out and its entry erased under the device lock, then each connection gets a
  // Disconnect; send_to_client takes the clients lock while this lock is still held.
  const std::set<std::uint64_t> connections = std::move(found->second);
  devices->erase(found);
  for (const std::uint64_t connection_id : connections) send_to_client(connection_id, OutgoingMessage::Disconnect{});
  return outcome;
}

}  // namespace corvalin::server
