#pragma once

// The agent: the running core. Agent::start builds the media backend, the player catalog and the
// volume controller, ServerShared and its channels, binds the control port by the port policy,
// registers the service by DNS-SD, starts the Bluetooth LE peripheral when the settings ask for
// it, and starts the state broadcaster. The started agent switches Bluetooth, renames the
// computer and shuts the network side down at exit; everything else reaches the core through its
// ServerShared.
//
// The operations need exclusive access: the owner runs them one at a time (the program keeps the
// agent behind an asynchronous mutex).

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent/advertiser.hpp"
#include "core/agent/bluetooth.hpp"
#include "core/media/backend.hpp"
#include "core/media/catalog.hpp"
#include "core/media/model.hpp"
#include "core/server/agent_event.hpp"
#include "core/server/broadcaster.hpp"
#include "core/server/port_policy.hpp"
#include "core/server/shared_state.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/task.hpp"
#include "core/volume/controller.hpp"

namespace corvalin::agent {

// The log target of the agent.
inline constexpr std::string_view log_target = "corvalin_core::agent";

// What the agent is built from. The program wires the macOS pieces (on Linux over the simulated
// Mac) and the control listener; tests wire fakes and shorten the waits.
struct AgentDependencies {
  // Locates the media adapter, takes its first snapshot and starts its supervisor. Blocks.
  std::function<Result<std::shared_ptr<media::MediaBackend>, media::MediaError>()> create_media_backend;
  // Starts the volume worker and waits for its start signal. Blocks.
  std::function<Result<std::shared_ptr<volume::VolumeController>, media::MediaError>()> create_volume_controller;
  // One bind of the control listener.
  server::BindListener bind = &server::bind_control_listener;
  std::shared_ptr<ServiceAdvertiser> advertiser = std::make_shared<UnavailableAdvertiser>();
  std::shared_ptr<BluetoothStarter> bluetooth = std::make_shared<UnavailableBluetooth>();

  server::ServerSettings server_settings = {};
  std::chrono::milliseconds catalog_tick = media::catalog_tick;
  std::chrono::milliseconds state_window = server::state_window;
  std::chrono::milliseconds bluetooth_stop_wait = agent::bluetooth_stop_wait;
};

class Agent {
 public:
  // The started agent and the receiving end of agent_events (handed out once, here).
  struct Started {
    std::unique_ptr<Agent> agent;
    support::Receiver<server::AgentEvent> agent_events;
  };

  // Builds and starts the core from the settings at `config_path` (a missing or unusable file
  // gives the defaults; an unusable one is set aside first; the record is written back at once).
  // Fails with the error's text when the media backend, the volume controller or the control
  // port cannot be had; a DNS-SD failure is logged and a Bluetooth failure kept as
  // bluetooth_error(). Runs on the runtime; its blocking steps run on the blocking pool.
  static support::Task<Result<Started, std::string>> start(std::filesystem::path config_path,
                                                           AgentDependencies dependencies);

  // Not part of the program's life (the agent lives until the process ends): for tests and
  // embedders, stops accepting and ends the broadcaster so that what it built can be released.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- Read access (no side effects) -----------------------------------------------------------

  const std::shared_ptr<server::ServerShared>& shared() const { return shared_; }
  // The port of the bound control address.
  std::uint16_t port() const { return addr_.port(); }
  // The text of a Bluetooth start that failed during start(); cleared by set_bluetooth_enabled.
  const std::optional<std::string>& bluetooth_error() const { return bluetooth_error_; }
  bool bluetooth_running() const { return bluetooth_ != nullptr; }

  // ---- Operations (one at a time) --------------------------------------------------------------

  // On: starts the peripheral unless one runs (a start failure is returned and nothing changes).
  // Off: stops a running one, waiting at most bluetooth_stop_wait for its loop, then cancelling
  // it. Then clears bluetooth_error and saves bluetooth_enabled (the save's error is returned).
  support::Task<Result<void, std::string>> set_bluetooth_enabled(bool enabled);

  // Stores and saves computer_name as given (a failed save is ignored), withdraws the DNS-SD
  // registration when one is held and registers under the new name (also when none was held; a
  // failure is logged and nothing is advertised then). Runs on the blocking pool; the caller awaits it.
  support::Task<void> rename(std::string name);

  // At exit: stops accepting phones, fires the Bluetooth stop signal without waiting, withdraws
  // the registration (blocks up to 500 ms), writes the logins whose save still waits (blocks on
  // the file). Open connections keep working. Safe to repeat.
  // A plain thread's call (or the blocking pool's).
  void shutdown();

 private:
  Agent() = default;

  // The blocking part of rename.
  void rename_blocking(const std::string& name);

  // Members in dependency order: the seams first, then the shared record, what binds and serves
  // with it, then the registration and the peripheral that name its port.
  std::shared_ptr<ServiceAdvertiser> advertiser_;
  std::shared_ptr<BluetoothStarter> bluetooth_starter_;
  std::chrono::milliseconds bluetooth_stop_wait_{agent::bluetooth_stop_wait};
  std::shared_ptr<server::ServerShared> shared_;
  boost::asio::ip::tcp::endpoint addr_;
  support::WatchSender<bool> server_shutdown_{false};
  support::JoinHandle<void> accept_task_;       // kept; never awaited
  support::JoinHandle<void> broadcaster_task_;  // kept; never awaited
  std::unique_ptr<Advertisement> mdns_;         // absent when the registration at start failed
  std::unique_ptr<RunningPeripheral> bluetooth_;  // present while Bluetooth runs
  std::optional<std::string> bluetooth_error_;    // never present together with bluetooth_
};

}  // namespace corvalin::agent
