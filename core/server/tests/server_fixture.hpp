#pragma once

// A ServerShared for tests: config.json in a temporary home folder, a manual clock, a scripted
// catalog, a fixed volume, and helpers that play connections and read what reached them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/paths.hpp"
#include "core/config/tests/sandbox.hpp"
#include "core/media/testing/fake_backend.hpp"
#include "core/server/client_connection.hpp"
#include "core/server/secret.hpp"
#include "core/server/shared_state.hpp"
#include "support/channel.hpp"
#include "support/clock.hpp"
#include "core/volume/controller.hpp"

namespace corvalin::server::test {

// A volume controller whose state is set by the test; it keeps what it was asked to set and
// refuses every change with `refusal` when that is set.
class FixedVolume final : public volume::VolumeController {
 public:
  explicit FixedVolume(volume::VolumeState state) : state_(state) {}
  volume::VolumeState output_state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  Result<void, std::string> set_output_volume(float level) override {
    std::lock_guard lock(mutex_);
    if (refusal) return make_unexpected(*refusal);
    state_.volume = level;
    return {};
  }
  Result<void, std::string> set_output_mute(bool muted) override {
    std::lock_guard lock(mutex_);
    if (refusal) return make_unexpected(*refusal);
    state_.muted = muted;
    return {};
  }
  std::optional<support::Receiver<volume::VolumeState>> take_changes() override { return std::nullopt; }

  std::optional<std::string> refusal;  // set before the calls it should refuse

 private:
  mutable std::mutex mutex_;
  volume::VolumeState state_;
};

inline media::MediaSession session(std::string id, bool available = true) {
  media::MediaSession s;
  s.id = std::move(id);
  s.app_name = "Player " + s.id;
  s.available = available;
  return s;
}

// One phone connection as the connection task would register it.
struct TestConnection {
  ClientConnection record;
  support::Receiver<OutgoingMessage> queue;

  // What was queued for the connection since the last call.
  std::vector<OutgoingMessage> drain() {
    std::vector<OutgoingMessage> items;
    while (auto item = queue.try_recv()) items.push_back(std::move(*item));
    return items;
  }
};

class ServerFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t start_ms = 1'700'000'000'000;

  ServerFixture() {
    sandbox_.program("scutil", "echo 'Studio Mac'");
    shared_ = make_shared_state();
  }

  // Logins are written to config.json after `login_save_delay`.
  std::shared_ptr<ServerShared> make_shared_state(std::chrono::milliseconds login_save_delay = std::chrono::milliseconds(50)) {
    auto [sender, receiver] = support::unbounded<AgentEvent>();
    agent_events_.emplace(std::move(receiver));
    config::Config initial;
    initial.device_id = "desk-1";
    initial.computer_name = "Corvalin Desk";
    return ServerShared::create(ServerShared::Setup{
        .config_path = config::config_path(config::PathEnvironment{
            .home = sandbox_.root().string(), .xdg_config_home = (sandbox_.root() / ".config").string()}),
        .config = initial,
        .catalog = catalog_,
        .volume = volume_,
        .agent_events = std::move(sender),
        .settings = ServerSettings{.clock = clock_,
                                   .programs = {.scutil = (sandbox_.root() / "scutil").string(),
                                                .hostname = "/nonexistent/hostname"},
                                   .login_save_delay = login_save_delay},
        .bridge_secret = new_secret(),
    });
  }

  TestConnection connect(std::string peer_ip = "192.168.1.20", bool is_bluetooth = false) {
    const std::uint64_t id = shared_->take_connection_id();
    TestConnection connection{.record = {}, .queue = shared_->register_client(id)};
    connection.record.connection_id = id;
    connection.record.peer_ip = std::move(peer_ip);
    connection.record.is_bluetooth = is_bluetooth;
    return connection;
  }

  std::vector<AgentEvent> agent_events() {
    std::vector<AgentEvent> events;
    while (auto event = agent_events_->try_recv()) events.push_back(std::move(*event));
    return events;
  }

  std::optional<std::string> config_file() const {
    if (!std::filesystem::exists(shared_->config_path)) return std::nullopt;
    return config::testing::Sandbox::read(shared_->config_path);
  }

  // Whether config.json holds `text` before the deadline (later saves are written on the runtime).
  bool config_file_holds(const std::string& text, std::chrono::seconds within = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto file = config_file();
      if (file && file->find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Makes the folder of config.json unwritable: read-only, or, for root (whom modes do not stop),
  // occupied by a file.
  void make_config_folder_unwritable() {
    const auto folder = shared_->config_path.parent_path();
    if (::geteuid() == 0) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder.parent_path());
      sandbox_.write(std::filesystem::relative(folder, sandbox_.root()).string(), "not a folder");
    } else {
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0555);
    }
  }

  config::testing::Sandbox sandbox_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>(start_ms);
  std::shared_ptr<media::testing::FakeBackend> catalog_ = std::make_shared<media::testing::FakeBackend>();
  std::shared_ptr<FixedVolume> volume_ = std::make_shared<FixedVolume>(volume::VolumeState{.volume = 0.5f, .muted = false});
  std::optional<support::Receiver<AgentEvent>> agent_events_;
  std::shared_ptr<ServerShared> shared_;
};

}  // namespace corvalin::server::test
