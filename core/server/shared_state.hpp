#pragma once

// ServerShared: the one record every part of the control server works on (settings, account
// summary, live connections, the pairing queue, media revisions, the playback lock and the sending
// ends of the server's channels), with its small operations and the desktop-facing ones.
//
// Every member has a lock of its own; a blocking lock is held only to copy or change data, never
// across an asynchronous wait. Lock order: pending_pairings before clients; device_connections
// before clients; config is never held while another member's lock is taken. config.json is
// written from a copy taken under the config lock, after the lock is released (save_settings,
// settings_writer.hpp); saves block on the file, which is why they run on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/config/computer_name.hpp"
#include "core/config/config.hpp"
#include "core/media/backend.hpp"
#include "core/server/account_summary.hpp"
#include "core/server/agent_event.hpp"
#include "core/server/analytics_event.hpp"
#include "core/server/guarded.hpp"
#include "core/server/log_target.hpp"
#include "core/server/outgoing_message.hpp"
#include "core/server/pending_pairing.hpp"
#include "core/server/server_broadcast.hpp"
#include "core/server/settings_writer.hpp"
#include "core/server/wire.hpp"
#include "support/async_mutex.hpp"
#include "support/channel.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "core/volume/controller.hpp"

namespace corvalin::server {

inline constexpr std::size_t server_broadcast_capacity = 64;
inline constexpr std::size_t analytics_capacity = 128;

// Time and programs the server depends on; tests shorten the waits and move the clock by hand.
struct ServerSettings {
  std::shared_ptr<const support::Clock> clock = support::system_clock();
  config::Programs programs;  // for detect_computer_name
  // How long the computer's own name, read for "hello_ok" and "pair_ok", is used again before it
  // is read anew: a rename of the computer reaches phones within this time.
  std::chrono::milliseconds os_name_max_age{5'000};
  std::chrono::milliseconds pairing_head_wait{120'000};   // the request shown to the user
  std::chrono::milliseconds pairing_queue_wait{300'000};  // the requests behind it
  // How long a login's last-seen time may wait before config.json is written: the logins of a
  // burst are written together.
  std::chrono::milliseconds login_save_delay{1'000};
};

// The head of the pairing queue as the settings window shows it.
struct PendingPairingView {
  std::string request_id;
  std::string device_name;
  std::string peer_ip;
  std::uint64_t expires_at = 0;
  std::size_t waiting_count = 0;  // requests behind the head

  bool operator==(const PendingPairingView&) const = default;
};

// What remove_paired_device did.
struct PairedDeviceRemoval {
  bool removed = false;                   // a paired device had that id; its connections are ending
  std::optional<std::string> save_error;  // set when removed but config.json could not be written
                                          // (the next save writes the removal)
  bool operator==(const PairedDeviceRemoval&) const = default;
};

// "This request has ended. Ask the phone to connect again." and "Phone disconnected": the texts
// decide_pairing returns to the settings window.
inline constexpr std::string_view request_ended_text = "This request has ended. Ask the phone to connect again.";
inline constexpr std::string_view phone_disconnected_text = "Phone disconnected";

class ServerShared : public std::enable_shared_from_this<ServerShared> {
 public:
  // What the record is made from.
  struct Setup {
    std::filesystem::path config_path;
    config::Config config;
    std::shared_ptr<media::MediaBackend> catalog;
    std::shared_ptr<volume::VolumeController> volume;
    support::Sender<AgentEvent> agent_events;
    ServerSettings settings = {};
    std::string bridge_secret = {};  // this start's (bridge_proof.hpp); empty: no connection is the bridge
  };

  static std::shared_ptr<ServerShared> create(Setup setup);

  ServerShared(const ServerShared&) = delete;
  ServerShared& operator=(const ServerShared&) = delete;

  // ---- Members (the record itself) -------------------------------------------------------------

  const std::filesystem::path config_path;
  const std::shared_ptr<media::MediaBackend> catalog;
  const std::shared_ptr<volume::VolumeController> volume;
  const ServerSettings settings;
  // What the Bluetooth bridge presents to be known as the bridge; never logged.
  const std::string bridge_secret;
  // Sends to a queue or broadcast without listener are dropped; no lock is needed to send.
  const support::Sender<AgentEvent> agent_events;
  const ServerBroadcast server_broadcast{server_broadcast_capacity};
  const support::BroadcastSender<AnalyticsEvent> analytics_events{analytics_capacity};

  Guarded<config::Config> config;
  // The computer's own name as its programs report it (os_computer_name).
  config::ComputerNameCache os_computer_name;
  // Writes config.json from copies of `config` (taken under its lock).
  SettingsWriter settings_writer;
  Guarded<std::optional<AccountSummary>> account_summary;
  std::atomic<std::uint64_t> next_connection_id{1};
  // connection id -> sending end of that connection's outgoing queue
  Guarded<std::map<std::uint64_t, support::Sender<OutgoingMessage>>> clients;
  // device id -> the live authenticated connections of that phone
  Guarded<std::map<std::string, std::set<std::uint64_t>, std::less<>>> device_connections;
  // head first; the head is the request shown to the user
  Guarded<std::deque<PendingPairing>> pending_pairings;
  // Counts the requests put in the queue, so the expiry timer wakes only while one waits.
  const support::WatchSender<std::uint64_t> pairings_queued{0};
  // session id -> media revision; entries are never removed
  Guarded<std::map<std::string, std::uint64_t, std::less<>>> media_revisions;
  // Serialises the phones' media commands and play-session transitions.
  support::AsyncMutex playback_lock;

  // ---- Small operations (any thread; they block only on the locks named) ----------------------

  // Changes the settings under the lock with `change`, then writes config.json outside it (blocks
  // on the file: the blocking pool). The change holds in memory whatever the write did.
  [[nodiscard]] Result<void, std::string> save_settings(const std::function<void(config::Config&)>& change);
  // As save_settings, where `change` tells whether there is anything to write: when it returns
  // false, nothing is written and the result is success.
  [[nodiscard]] Result<void, std::string> save_settings_if(const std::function<bool(config::Config&)>& change);
  // Writes config.json within settings.login_save_delay, from a copy taken then: for changes that
  // may wait (a login's last-seen time). One write serves every change made until it starts.
  // The wait runs on `executor`.
  void save_settings_later(const boost::asio::any_io_executor& executor);
  // Writes config.json now when a later save waits (at shutdown: the process may end before the
  // wait is over); success without writing when none waits. Blocks on the file write.
  [[nodiscard]] Result<void, std::string> write_waiting_settings();

  // computer_name of the settings.
  std::string computer_name_of();
  // The computer's own name (os_computer_name), read on the blocking pool when the kept one is too
  // old; nothing when the reading job could not run.
  support::Task<std::optional<std::string>> os_computer_name_now();
  // Replaces the account shown in the settings window; nothing when signed out.
  void set_account_summary(std::optional<AccountSummary> summary);

  // Puts the item on that connection's queue; dropped when the id is unknown or the queue closed.
  void send_to_client(std::uint64_t connection_id, OutgoingMessage item);
  // Adds the connection to the live connections of the phone.
  void register_device_connection(std::uint64_t connection_id, const std::string& device_id);
  // Takes the connection out of the phone's live connections, dropping the phone's entry once it is
  // empty; nothing when the phone has none (its removal took them).
  void unregister_device_connection(std::uint64_t connection_id, const std::string& device_id);

  // A new connection's id: 1, 2, 3, ...
  std::uint64_t take_connection_id();
  // Creates the connection's outgoing queue, registers its sending end and returns its receiver.
  support::Receiver<OutgoingMessage> register_client(std::uint64_t connection_id);
  // The sending end registered for the connection; nothing when it has none.
  std::optional<support::Sender<OutgoingMessage>> client_queue(std::uint64_t connection_id);
  // Forgets the connection's queue (and its broadcast notes) and, when the connection belonged to a phone, removes it from
  // that phone's live connections (dropping the phone's entry once it is empty).
  void unregister_client(std::uint64_t connection_id, const std::optional<std::string>& device_id);

  // The session's media revision; 0 when it never had a reset.
  std::uint64_t media_revision(std::string_view session_id);
  // Raises the session's revision by one and broadcasts "media_reset" with the new value.
  void reset_media(const std::string& session_id);

  // "state" from the catalog (current session, every session in its order) and the volume.
  ServerMessage build_state_message();

  // ---- Desktop-facing operations ---------------------------------------------------------------

  // Expires overdue requests, then describes the head of the queue; nothing when it is empty.
  std::optional<PendingPairingView> pending_pairing();

  // Hands the user's decision on the head request to the phone's connection, which carries it
  // out. Fails with request_ended_text when the head is not that request (or already decided),
  // with phone_disconnected_text when its connection is gone (the request stays undecided).
  [[nodiscard]] Result<void, std::string> decide_pairing(std::string_view request_id, bool allow);

  // Removes the phone from paired_devices and bluetooth_approved_devices, saves config.json (on
  // the blocking pool) and ends the phone's live connections. When the save fails the removal and
  // the disconnects still hold in memory; the result carries the save's error (and a WARN is
  // logged). JobError only when the blocking job could not run to its end.
  support::Task<Result<PairedDeviceRemoval, support::JobError>> remove_paired_device(std::string device_id);

 private:
  explicit ServerShared(Setup setup);

  // remove_paired_device's work; blocks on the file write.
  PairedDeviceRemoval remove_paired_device_blocking(const std::string& device_id);

  std::atomic<bool> later_save_due_{false};  // a later save is waiting to start
};

}  // namespace corvalin::server
