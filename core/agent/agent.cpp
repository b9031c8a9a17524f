/*
 * Starts the core in a fixed order: on the blocking pool it loads and saves the settings, builds
 * the media backend, catalog and volume controller, and takes their one-time event receivers; it
 * then creates ServerShared with the agent-event channel, binds the control port, registers DNS-SD
 * on the blocking pool, optionally starts Bluetooth, and spawns the state broadcaster with the two
 * receivers. Only failures while building the core or binding abort the start; DNS-SD and
 * Bluetooth failures leave an agent that still serves. The later operations reuse the stored seams
 * and ServerShared, and persist changes through save_settings.
 */
#include "core/agent/agent.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/config/config.hpp"
#include "core/server/secret.hpp"
#include "support/log.hpp"

namespace corvalin::agent {

namespace {

// Steps 1 to 5 of the start: everything that blocks before the control server exists.
struct Core {
  config::Config settings;
  std::shared_ptr<media::PlayerCatalog> catalog;
  std::shared_ptr<volume::VolumeController> volume;
  // Both receivers are moved out here because they can be taken only once; step 10 hands them to
  // the broadcaster.
  support::Receiver<media::MediaEvent> media_events;
  support::Receiver<volume::VolumeState> volume_events;
};

// Runs on the blocking pool. Each failure becomes the failing component's error text, and the
// catalog and volume controller must exist before their receivers can be taken.
Result<Core, std::string> build_core(const std::filesystem::path& config_path, const AgentDependencies& dependencies) {
  // An unusable file is set aside by load_config before this save can replace it.
  auto settings = config::load_config(config_path, dependencies.server_settings.programs);
  (void)settings.save(config_path);  // a failure is ignored: the settings still serve in memory

  auto backend = dependencies.create_media_backend();
  if (!backend) return make_unexpected(backend.error().to_string());
  auto catalog = std::make_shared<media::PlayerCatalog>(std::move(*backend), dependencies.catalog_tick);
  auto volume = dependencies.create_volume_controller();
  if (!volume) return make_unexpected(volume.error().to_string());

  // An empty result means the receiver was handed out before; this is reported as a start failure.
  auto media_events = catalog->take_events();
  if (!media_events) return make_unexpected(std::string("media event receiver already taken"));
  auto volume_events = (*volume)->take_changes();
  if (!volume_events) return make_unexpected(std::string("volume event receiver already taken"));
  return Core{std::move(settings), std::move(catalog), std::move(*volume), std::move(*media_events),
              std::move(*volume_events)};
}

struct Registration {
  std::unique_ptr<Advertisement> advertisement;
  std::optional<std::string> error;
};

// Folds the advertiser's Result into a plain pair, so the blocking lambda returns either a
// registration or the responder's text, never both.
Registration register_service(ServiceAdvertiser& advertiser, const std::string& name, std::uint16_t port,
                              const std::string& device_id) {
  auto started = advertiser.start(name, port, device_id);
  if (!started) return {nullptr, std::move(started.error())};
  return {std::move(*started), std::nullopt};
}

}  // namespace

support::Task<Result<Agent::Started, std::string>> Agent::start(std::filesystem::path config_path,
                                                                AgentDependencies dependencies) {
  // The lambda captures by value because it runs on another thread while this coroutine is
  // suspended.
  auto building = support::spawn_blocking(
      [path = config_path, dependencies] { return build_core(path, dependencies); });
  auto built = co_await std::move(building);
  // There are two layers of failure: built.error() is spawn_blocking's own failure with its reason
  // text, while (*built).error() is build_core's text.
  if (!built) co_return make_unexpected(built.error().reason);
  if (!*built) co_return make_unexpected(std::move(built->error()));
  Core core = std::move(**built);

  // Step 6: the channels and the shared record, with this start's Bluetooth bridge secret. The names
  // that steps 8 and 9 advertise are the loaded ones.
  auto [agent_events_sender, agent_events] = support::unbounded<server::AgentEvent>();
  // These are copied before core.settings is moved into ServerShared below; after that move,
  // core.settings must not be read.
  const std::string device_id = core.settings.device_id;
  const std::string computer_name = core.settings.computer_name;
  const std::uint16_t requested_port = core.settings.port;
  auto shared = server::ServerShared::create({.config_path = config_path,
                                              .config = std::move(core.settings),
                                              .catalog = core.catalog,
                                              .volume = core.volume,
                                              .agent_events = std::move(agent_events_sender),
                                              .settings = dependencies.server_settings,
                                              .bridge_secret = server::new_secret()});

  // Step 7: the control port.
  auto binding = server::bind_with_port_policy(shared, requested_port, dependencies.bind);
  auto bound = co_await std::move(binding);
  if (!bound) co_return make_unexpected(server::io_error_text(bound.error()));

  std::unique_ptr<Agent> agent(new Agent());
  agent->advertiser_ = dependencies.advertiser;
  agent->bluetooth_starter_ = dependencies.bluetooth;
  agent->bluetooth_stop_wait_ = dependencies.bluetooth_stop_wait;
  agent->shared_ = shared;
  agent->addr_ = bound->local_address;
  agent->server_shutdown_ = std::move(bound->server_shutdown);
  agent->accept_task_ = std::move(bound->accept_loop);
  // This is the port actually bound rather than requested_port; DNS-SD and Bluetooth advertise
  // this value.
  const std::uint16_t port = agent->addr_.port();

  // Step 8: DNS-SD. A failure leaves the agent serving without discovery.
  auto registering = support::spawn_blocking([advertiser = dependencies.advertiser, computer_name, port, device_id] {
    return register_service(*advertiser, computer_name, port, device_id);
  });
  auto registration = co_await std::move(registering);
  // A failure of the pool task and a failure of the advertiser end up in the same optional text;
  // both only log a warning.
  std::optional<std::string> registration_error =
      registration ? std::move(registration->error) : std::optional<std::string>(registration.error().reason);
  if (registration_error) {
    log::warn(log_target, "mDNS advertisement failed (LAN auto-discovery will not work): " + *registration_error);
  } else {
    agent->mdns_ = std::move(registration->advertisement);
  }

  // Step 9: Bluetooth, only when the settings ask for it.
  if (shared->config.lock()->bluetooth_enabled) {
    auto starting = dependencies.bluetooth->start(computer_name, port, shared->bridge_secret);
    auto peripheral = co_await std::move(starting);
    if (peripheral) {
      agent->bluetooth_ = std::move(*peripheral);
    } else {
      // A failed Bluetooth start does not fail the agent; its text stays available through
      // bluetooth_error().
      agent->bluetooth_error_ = std::move(peripheral.error());
    }
  }

  // Step 10: the broadcaster, last.
  auto executor = co_await boost::asio::this_coro::executor;
  agent->broadcaster_task_ =
      support::spawn(executor,
                     server::run_state_broadcaster(shared, std::move(core.media_events), std::move(core.volume_events),
                                                   dependencies.state_window),
                     "state broadcaster");
  co_return Started{std::move(agent), std::move(agent_events)};
}

Agent::~Agent() {
  // This signals the accept loop to stop and aborts the broadcaster; neither task is awaited.
  server_shutdown_.send(true);
  broadcaster_task_.abort();
}

support::Task<Result<void, std::string>> Agent::set_bluetooth_enabled(bool enabled) {
  // A peripheral is started only when none runs. If the start fails, the method returns before
  // clearing bluetooth_error_ or saving the setting.
  if (enabled && !bluetooth_) {
    auto starting = bluetooth_starter_->start(shared_->computer_name_of(), port(), shared_->bridge_secret);
    auto started = co_await std::move(starting);
    if (!started) co_return make_unexpected(std::move(started.error()));
    bluetooth_ = std::move(*started);
  } else if (!enabled && bluetooth_) {
    // The peripheral is moved out first, so bluetooth_ is already null, and bluetooth_running() is
    // false, while shutdown waits.
    auto peripheral = std::move(bluetooth_);
    co_await peripheral->shutdown(bluetooth_stop_wait_);
  }
  // This line is also reached when no change was needed, such as enabling while a peripheral
  // already runs.
  bluetooth_error_.reset();

  auto saving = support::spawn_blocking([shared = shared_, enabled]() -> Result<void, std::string> {
    return shared->save_settings([enabled](config::Config& settings) { settings.bluetooth_enabled = enabled; });
  });
  auto saved = co_await std::move(saving);
  // The outer failure is the pool's reason; otherwise save_settings' own result is passed through.
  if (!saved) co_return make_unexpected(std::move(saved.error().reason));
  co_return std::move(*saved);
}

support::Task<void> Agent::rename(std::string name) {
  // The task captures `this`, so the agent must outlive it; the caller awaits rename.
  auto renaming = support::spawn_blocking([this, name = std::move(name)] { rename_blocking(name); });
  auto renamed = co_await std::move(renaming);
  if (!renamed) log::warn(log_target, "rename did not run to its end", {{"error", renamed.error().reason}});
}

void Agent::rename_blocking(const std::string& name) {
  std::string device_id;
  (void)shared_->save_settings([&](config::Config& settings) {  // a failure is ignored: the new name holds in memory
    settings.computer_name = name;
    device_id = settings.device_id;
  });
  // Without a registration (registering failed at start) the rename registers one: otherwise
  // phones could not find the computer until the next start.
  if (mdns_) mdns_->withdraw();
  // If this start fails, mdns_ keeps the already withdrawn handle, whose later release or withdraw
  // changes nothing.
  auto replacement = advertiser_->start(name, port(), device_id);
  if (!replacement) {
    // A withdrawn registration stays: nothing is advertised until a later rename succeeds.
    log::warn(log_target, "failed to re-advertise after rename: " + replacement.error());
    return;
  }
  mdns_ = std::move(*replacement);
}

void Agent::shutdown() {
  // Accepting stops first, Bluetooth is only signalled, the withdraw may block up to 500 ms, and
  // the waiting logins are written last.
  server_shutdown_.send(true);
  if (bluetooth_) bluetooth_->stop();
  if (mdns_) mdns_->withdraw();
  // The process ends soon after: logins whose save still waits are written now.
  (void)shared_->write_waiting_settings();
}

}  // namespace corvalin::agent
