/*
 * Tests the agent end to end against a sandboxed settings folder, a fake media backend, a test
 * volume controller, and fake advertiser and Bluetooth seams. The two fakes write into one shared
 * call log. The fixture builds AgentDependencies and runs Agent::start, each switch and each
 * rename to completion through the runtime's block_on. It then compares the seam log, the settings
 * file on disk, the captured warnings and whether the bound port accepts loopback connections.
 * Tests drain the log with take() before the step they check, so each expectation sees only that
 * step's calls, in order.
 */
#include "core/agent/agent.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/agent/tests/fakes.hpp"
#include "core/agent/tests/loopback.hpp"
#include "core/config/config.hpp"
#include "core/config/tests/sandbox.hpp"
#include "core/media/testing/fake_backend.hpp"
#include "core/server/testing/test_phone.hpp"
#include "support/log.hpp"

namespace corvalin::agent {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::FakeAdvertiser;
using test::FakeBluetooth;
using test::SeamLog;
using test::accepts_connections;

// The failure scripted for a Bluetooth start made while the agent starts; tests then expect it
// back from bluetooth_error().
constexpr std::string_view off_text = "Bluetooth is off or unavailable on this PC";

// A volume controller whose changes a test could send; `with_changes` false hands out none.
class TestVolume final : public volume::VolumeController {
 public:
  explicit TestVolume(bool with_changes) {
    // Keeps only the receiver half of a fresh unbounded channel; the sender half goes away with
    // the temporary pair, so no change is ever sent.
    if (with_changes) changes_.emplace(std::move(support::unbounded<volume::VolumeState>().second));
  }
  volume::VolumeState output_state() const override { return {}; }
  Result<void, std::string> set_output_volume(float) override { return {}; }
  Result<void, std::string> set_output_mute(bool) override { return {}; }
  // std::exchange hands the receiver out once. A second call, or any call on a controller built
  // without changes, yields an empty optional; the 'volume receiver' start case expects that to
  // fail the start.
  std::optional<support::Receiver<volume::VolumeState>> take_changes() override { return std::exchange(changes_, {}); }

 private:
  std::optional<support::Receiver<volume::VolumeState>> changes_;
};

class AgentTest : public ::testing::Test {
 protected:
  // The fake scutil prints 'Studio Mac', the name the tests expect when settings start empty.
  AgentTest() { sandbox_.program("scutil", "echo 'Studio Mac'"); }

  AgentDependencies dependencies(bool volume_changes = true) {
    AgentDependencies made;
    made.create_media_backend = []() -> Result<std::shared_ptr<media::MediaBackend>, media::MediaError> {
      return std::make_shared<media::testing::FakeBackend>();
    };
    made.create_volume_controller =
        [volume_changes]() -> Result<std::shared_ptr<volume::VolumeController>, media::MediaError> {
      return std::make_shared<TestVolume>(volume_changes);
    };
    made.advertiser = advertiser_;
    made.bluetooth = bluetooth_;
    // The hostname program points at a path that does not exist, so tests see the name the
    // sandboxed scutil prints.
    made.server_settings.programs = {.scutil = (sandbox_.root() / "scutil").string(),
                                     .hostname = "/nonexistent/hostname"};
    // Kept short so the stubborn-loop test, whose loop sleeps an hour, does not wait long for the
    // stop.
    made.bluetooth_stop_wait = 200ms;
    made.state_window = 20ms;
    return made;
  }

  // Path and dependencies are taken by value so they live in the coroutine frame for the whole
  // start, not in the caller's stack.
  static support::Task<std::optional<Result<Agent::Started, std::string>>> start_task(std::filesystem::path path,
                                                                                     AgentDependencies made) {
    auto starting = Agent::start(std::move(path), std::move(made));
    co_return co_await std::move(starting);
  }

  Result<Agent::Started, std::string> start(AgentDependencies made) {
    // Blocks the test thread until the start finishes on the runtime, always against config_path_.
    return *runtime_.block_on(start_task(config_path_, std::move(made)));
  }
  std::unique_ptr<Agent> started() {
    auto result = start(dependencies());
    // A failed start is recorded with its error text, and null is returned so the caller's
    // ASSERT_TRUE stops the test.
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(result->agent) : nullptr;
  }

  // Writes settings with these changes from the defaults' shape.
  void write_settings(bool bluetooth_enabled, std::uint16_t port = 0) {
    // A fixed device id and name make the expected seam calls predictable: 'start Studio Mac PORT
    // desk-1'. A nonzero port asks for that fixed port, as in the 'fixed port held' case.
    config::Config settings;
    settings.device_id = "desk-1";
    settings.computer_name = "Studio Mac";
    settings.bluetooth_enabled = bluetooth_enabled;
    settings.port = port;
    // ASSERT inside a void helper only returns from the helper, so the calling test keeps running
    // after a failed save.
    ASSERT_TRUE(settings.save(config_path_));
  }
  config::Config read_settings() const {
    auto parsed = config::parse_config(config::testing::Sandbox::read(config_path_), [] { return config::Config{}; });
    EXPECT_TRUE(parsed);
    // A parse failure is recorded and a default Config returned, so later comparisons fail instead
    // of reading an empty optional.
    return parsed ? *parsed : config::Config{};
  }

  // Switches and checks the error it answers (nothing for success).
  void set_bluetooth(Agent& agent, bool enabled, std::optional<std::string> expected_error) {
    auto switched = runtime_.block_on(agent.set_bluetooth_enabled(enabled));
    // Success maps to nullopt, so it compares equal to an expected 'no error'.
    EXPECT_EQ(switched ? std::nullopt : std::optional<std::string>(switched.error()), expected_error);
  }
  void rename(Agent& agent, std::string name) { runtime_.block_on(agent.rename(std::move(name))); }

  config::testing::Sandbox sandbox_;
  // The save-failure test replaces the 'Corvalin' folder with a plain file to make saves fail.
  std::filesystem::path config_path_ = sandbox_.root() / "Corvalin" / "config.json";
  // One log is shared by both fakes, so advertiser and Bluetooth calls appear interleaved in the
  // order they happened.
  std::shared_ptr<SeamLog> seams_ = std::make_shared<SeamLog>();
  std::shared_ptr<FakeAdvertiser> advertiser_ = std::make_shared<FakeAdvertiser>(seams_);
  std::shared_ptr<FakeBluetooth> bluetooth_ = std::make_shared<FakeBluetooth>(seams_);
  // Captures log lines so tests can count warnings by level and text.
  log::ScopedCapture capture_;
  support::Runtime runtime_{2};
};

TEST_F(AgentTest, StartsFromNoSettingsWritesThemBackAndAdvertisesTheBoundPort) {
  auto agent = started();
  ASSERT_TRUE(agent);
  const auto settings = read_settings();
  EXPECT_EQ(settings.computer_name, "Studio Mac");
  // The port the system picked for the listener is written back as last_auto_port.
  EXPECT_EQ(settings.last_auto_port, agent->port());
  // A device id is generated when the settings have none; it is 36 characters long.
  EXPECT_EQ(settings.device_id.size(), 36u);
  // The file on disk equals the agent's in-memory config, so nothing differs between what was
  // written and what is held.
  EXPECT_EQ(settings, agent->shared()->config.copy());
  // Bluetooth is off by default: no Bluetooth call at all.
  EXPECT_EQ(seams_->take(), (std::vector<std::string>{"start Studio Mac " + std::to_string(agent->port()) + " " +
                                                      settings.device_id}));
  EXPECT_FALSE(agent->bluetooth_error());
  EXPECT_TRUE(accepts_connections(agent->port()));
}

TEST_F(AgentTest, AnUnusableSettingsFileIsSetAsideAndTheDefaultsServe) {
  // An unterminated object with the port given as a string; the settings cannot be parsed.
  sandbox_.write("Corvalin/config.json", "{\"port\": \"five\"");
  auto agent = started();
  ASSERT_TRUE(agent);
  EXPECT_EQ(read_settings().computer_name, "Studio Mac");
  std::vector<std::string> aside;
  // The broken file is moved aside under a name starting 'config.json.unreadable-'. Exactly one
  // such file, holding the original bytes, must remain.
  for (const auto& entry : std::filesystem::directory_iterator(config_path_.parent_path())) {
    if (entry.path().filename().string().starts_with("config.json.unreadable-"))
      aside.push_back(config::testing::Sandbox::read(entry.path()));
  }
  EXPECT_EQ(aside, std::vector<std::string>{"{\"port\": \"five\""});
}

TEST_F(AgentTest, StartFailuresGiveTheirTextsAndLeaveNoAgent) {
  asio::io_context context;
  // Binding port 0 on loopback holds a system-chosen port open, so the 'fixed port held' case asks
  // for a port already in use.
  asio::ip::tcp::acceptor holder(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t held = holder.local_endpoint().port();

  struct Case {
    std::string name;
    std::function<void(AgentDependencies&)> change;
    std::uint16_t fixed_port = 0;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"media backend", [](AgentDependencies& made) {
         made.create_media_backend = []() -> Result<std::shared_ptr<media::MediaBackend>, media::MediaError> {
           return make_unexpected(media::MediaError(media::MediaError::Platform{"media adapter not found"}));
         };
       }, 0, "platform error: media adapter not found"},
      {"volume thread", [](AgentDependencies& made) {
         made.create_volume_controller = []() -> Result<std::shared_ptr<volume::VolumeController>, media::MediaError> {
           return make_unexpected(media::MediaError(media::MediaError::Platform{"volume thread exited before starting"}));
         };
       }, 0, "platform error: volume thread exited before starting"},
      {"volume receiver", [this](AgentDependencies& made) { made = dependencies(/*volume_changes=*/false); }, 0,
       "volume event receiver already taken"},
      {"fixed port held", [](AgentDependencies&) {}, held, "Address already in use (os error 98)"},
  };
  // Each case rewrites the settings with Bluetooth off, so a failing start must leave the log
  // empty: no advertisement and no Bluetooth call happen before the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings(false, c.fixed_port);
    auto made = dependencies();
    // Each case changes only the dependency it breaks; the fixed-port case changes nothing and
    // fails on the bind.
    c.change(made);
    auto result = start(std::move(made));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(seams_->take().empty());  // nothing advertised, no Bluetooth
  }
}

TEST_F(AgentTest, DiscoveryAndBluetoothFailuresAtStartAreSurvived) {
  write_settings(/*bluetooth_enabled=*/true);
  // Scripts only the first advertiser start and the first Bluetooth start to fail; later calls
  // succeed.
  advertiser_->script.fail_next("responder gone");
  bluetooth_->script.fail_next(std::string(off_text));
  auto agent = started();
  ASSERT_TRUE(agent);
  const auto port = std::to_string(agent->port());
  // Both starts are still attempted, advertising first, each with the bound port.
  EXPECT_EQ(seams_->take(),
            (std::vector<std::string>{"start Studio Mac " + port + " desk-1", "bluetooth Studio Mac " + port}));
  EXPECT_EQ(capture_->find(log::Level::Warn,
                           "mDNS advertisement failed (LAN auto-discovery will not work): responder gone").size(), 1u);
  EXPECT_EQ(agent->bluetooth_error(), std::string(off_text));
  EXPECT_FALSE(agent->bluetooth_running());
  // The agent keeps serving on its port despite both failures.
  EXPECT_TRUE(accepts_connections(agent->port()));

  // Without a registration a rename stores the name and registers it: nothing to withdraw.
  rename(*agent, "Kitchen Mac");
  // The failed start got no registration number, so this rename's start becomes #1.
  EXPECT_EQ(seams_->take(), (std::vector<std::string>{"start Kitchen Mac " + port + " desk-1"}));
  EXPECT_EQ(read_settings().computer_name, "Kitchen Mac");
  rename(*agent, "Den Mac");
  // Registration #1 now exists, so the next rename withdraws it before registering the new name.
  EXPECT_EQ(seams_->take(), (std::vector<std::string>{"withdraw #1", "start Den Mac " + port + " desk-1"}));
}

TEST_F(AgentTest, RenameWithdrawsAndRegistersTheNameAsGiven) {
  auto agent = started();
  ASSERT_TRUE(agent);
  const auto tail = " " + std::to_string(agent->port()) + " " + read_settings().device_id;
  // Drains the start's own 'start' call, so the rename's calls are checked alone.
  seams_->take();

  rename(*agent, "Kitchen Mac");
  // Registration #1 came from the agent's start; the rename's start becomes #2.
  EXPECT_EQ(seams_->take(), (std::vector<std::string>{"withdraw #1", "start Kitchen Mac" + tail}));
  rename(*agent, "");
  // An empty name is passed through as it is, so the logged call is 'start' followed by the tail.
  EXPECT_EQ(seams_->take(), (std::vector<std::string>{"withdraw #2", "start " + tail}));
  EXPECT_EQ(read_settings().computer_name, "");

  // A failed registration leaves the withdrawn one in place: nothing is advertised, and the next
  // rename withdraws it again before registering.
  advertiser_->script.fail_next("name conflict");
  rename(*agent, "Den Mac");
  // The fake numbers only successful starts, so #3 is withdrawn and the failing start takes no
  // number.
  EXPECT_EQ(seams_->take(), (std::vector<std::string>{"withdraw #3", "start Den Mac" + tail}));
  EXPECT_EQ(capture_->find(log::Level::Warn, "failed to re-advertise after rename: name conflict").size(), 1u);
  rename(*agent, "Attic Mac");
  // #3 is withdrawn a second time; this successful start becomes #4.
  EXPECT_EQ(seams_->take(), (std::vector<std::string>{"withdraw #3", "start Attic Mac" + tail}));
}

TEST_F(AgentTest, TheBluetoothSwitchFollowsItsStates) {
  enum class Before { Off, Running, FailedAtStart };
  struct Case {
    std::string name;
    Before before;
    bool enabled;
    std::optional<std::string> start_failure;
    std::optional<std::string> result;  // the error answered
    std::vector<std::string> calls;  // on the seams during the switch ("bluetooth" + port added)
    bool running;
    std::optional<std::string> error_after;
    bool stored;  // bluetooth_enabled in the file afterwards
  };
  const std::string failed_text = "Bluetooth advertising could not start on this PC";
  // For example, 'failed at start, on fails' begins with Bluetooth enabled in the file but failed
  // with off_text. Enabling again fails with failed_text, which becomes the answer.
  // bluetooth_error() still gives off_text, and the file keeps true. 'off, on fails' leaves the
  // file at false.
  const std::vector<Case> cases = {
      {"off, on", Before::Off, true, std::nullopt, std::nullopt, {"bluetooth"}, true, std::nullopt, true},
      {"running, on: nothing restarts", Before::Running, true, std::nullopt, std::nullopt, {}, true, std::nullopt, true},
      {"off, on fails", Before::Off, true, failed_text, failed_text, {"bluetooth"}, false,
       std::nullopt, false},
      {"failed at start, on fails: the old error stays", Before::FailedAtStart, true, failed_text,
       failed_text, {"bluetooth"}, false, std::string(off_text), true},
      {"failed at start, off clears the error", Before::FailedAtStart, false, std::nullopt, std::nullopt, {}, false,
       std::nullopt, false},
      {"off, off", Before::Off, false, std::nullopt, std::nullopt, {}, false, std::nullopt, false},
      {"running, off", Before::Running, false, std::nullopt, std::nullopt, {"stop"}, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Running and FailedAtStart both start with Bluetooth enabled in the file; only the scripted
    // startup failure tells them apart.
    write_settings(c.before != Before::Off);
    if (c.before == Before::FailedAtStart) bluetooth_->script.fail_next(std::string(off_text));
    auto agent = started();
    ASSERT_TRUE(agent);
    // Checks the starting state before the switch, so a wrong setup is not mistaken for a wrong
    // switch.
    ASSERT_EQ(agent->bluetooth_running(), c.before == Before::Running);
    seams_->take();

    // This failure is scripted after the start, so it is consumed by the switch's own Bluetooth
    // start.
    if (c.start_failure) bluetooth_->script.fail_next(*c.start_failure);
    set_bluetooth(*agent, c.enabled, c.result);

    std::vector<std::string> expected;
    for (const auto& call : c.calls)
      expected.push_back(call == "bluetooth" ? "bluetooth Studio Mac " + std::to_string(agent->port()) : call);
    EXPECT_EQ(seams_->take(), expected);
    EXPECT_EQ(agent->bluetooth_running(), c.running);
    EXPECT_EQ(agent->bluetooth_error(), c.error_after);
    EXPECT_EQ(read_settings().bluetooth_enabled, c.stored);
    // Only this case stops a running, non-stubborn loop. The loop ends on its stop signal, and its
    // frame sets the flag while the switch waits for it.
    if (c.before == Before::Running && !c.enabled) {
      EXPECT_TRUE(bluetooth_->loop_released->load());
    }
  }
}

TEST_F(AgentTest, BluetoothGetsTheServersBridgeSecretWhichEachStartMakesAnew) {
  write_settings(/*bluetooth_enabled=*/true);
  std::string first_secret;
  {
    auto agent = started();
    ASSERT_TRUE(agent && agent->bluetooth_running());
    // Switching off and on again makes a second Bluetooth start in the same agent, so two secrets
    // are recorded.
    set_bluetooth(*agent, false, std::nullopt);
    set_bluetooth(*agent, true, std::nullopt);
    first_secret = agent->shared()->bridge_secret;
    // Both starts of one agent get the same secret, the one the agent's shared state holds.
    EXPECT_EQ(bluetooth_->bridge_secrets, (std::vector<std::string>{first_secret, first_secret}));
  }
  // The secret is 64 characters long.
  EXPECT_EQ(first_secret.size(), 64u);
  // The first agent is gone with its scope. Starting again against the same settings makes a new
  // secret, and the newest Bluetooth start receives it.
  auto again = started();
  ASSERT_TRUE(again);
  EXPECT_NE(again->shared()->bridge_secret, first_secret);
  EXPECT_EQ(bluetooth_->bridge_secrets.back(), again->shared()->bridge_secret);
}

TEST_F(AgentTest, SwitchingOffCancelsALoopThatDoesNotEndInTime) {
  write_settings(true);
  // Loops started from now sleep an hour and ignore their stop signal.
  bluetooth_->stubborn = true;
  auto agent = started();
  ASSERT_TRUE(agent && agent->bluetooth_running());
  // Keeps this loop's flag, since FakeBluetooth replaces loop_released on every start.
  auto released = bluetooth_->loop_released;
  // The switch still answers success once the short stop wait runs out and the loop is aborted.
  set_bluetooth(*agent, false, std::nullopt);
  EXPECT_FALSE(agent->bluetooth_running());
  // The cancelled loop unwinds and lets go of what it holds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!released->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(released->load());
  EXPECT_FALSE(read_settings().bluetooth_enabled);
}

TEST_F(AgentTest, ASwitchWhoseSaveFailsSaysSoAfterSwitching) {
  auto agent = started();
  ASSERT_TRUE(agent);
  // Replacing the settings folder with a plain file makes the save fail with 'Not a directory' (os
  // error 20).
  std::filesystem::remove_all(config_path_.parent_path());
  sandbox_.write("Corvalin", "not a folder");
  set_bluetooth(*agent, true, "Not a directory (os error 20)");
  // The switch has already taken effect: Bluetooth runs and the in-memory config says enabled,
  // although the switch answers the save's error.
  EXPECT_TRUE(agent->bluetooth_running());
  EXPECT_TRUE(agent->shared()->config.lock()->bluetooth_enabled);
}

TEST_F(AgentTest, ShutdownStopsAcceptingAndCanRunTwice) {
  write_settings(true);
  auto agent = started();
  ASSERT_TRUE(agent && agent->bluetooth_running());
  // A phone connected before shutdown, to show that existing connections outlive the listener.
  auto open_before = server::testing::TestPhone::connect(agent->port());
  ASSERT_TRUE(open_before) << open_before.error();
  seams_->take();

  agent->shutdown();
  // Shutdown signals the peripheral to stop before it withdraws the registration.
  EXPECT_EQ(seams_->take(), (std::vector<std::string>{"stop", "withdraw #1"}));
  // The listener closes shortly after shutdown, so the check waits instead of trying once.
  EXPECT_TRUE(test::refused_soon(agent->port()));
  ASSERT_TRUE((*open_before)->send(nlohmann::json{{"type", "ping"}}));
  EXPECT_TRUE((*open_before)->receive_type("pong"));  // the phone already in is still served

  agent->shutdown();  // the stop signal is already used; the registration is withdrawn again
  EXPECT_EQ(seams_->take(), (std::vector<std::string>{"withdraw #1"}));
  EXPECT_TRUE(agent->bluetooth_running());  // the peripheral is only signalled, never taken out
}

TEST_F(AgentTest, ShutdownWritesALoginStillWaitingForItsSave) {
  config::Config settings;
  settings.device_id = "desk-1";
  settings.computer_name = "Studio Mac";
  // A stored pairing whose token hash matches 'token-1', under the old device name 'Pixel'.
  settings.paired_devices = {{.device_id = "phone-1", .name = "Pixel", .token_hash = config::hash_token("token-1")}};
  ASSERT_TRUE(settings.save(config_path_));
  auto made = dependencies();
  made.server_settings.login_save_delay = 1h;  // only the shutdown can write it in time
  auto result = start(std::move(made));
  ASSERT_TRUE(result) << result.error();
  const auto agent = std::move(result->agent);
  auto phone = server::testing::TestPhone::connect(agent->port());
  ASSERT_TRUE(phone) << phone.error();
  // A hello carrying the stored token logs phone-1 in under a new device name, 'Pixel 9'.
  ASSERT_TRUE((*phone)->send(nlohmann::json{{"type", "hello"}, {"device_id", "phone-1"}, {"device_name", "Pixel 9"},
                                            {"protocol_version", 1}, {"token", "token-1"}}));
  ASSERT_TRUE((*phone)->receive_type("hello_ok"));
  ASSERT_FALSE(read_settings().paired_devices.at(0).last_seen);  // the login waits for its save

  agent->shutdown();
  // Shutdown writes the pending login: last_seen is set and the new name is stored.
  const auto saved = read_settings().paired_devices;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].last_seen);
  EXPECT_EQ(saved[0].name, "Pixel 9");
}

}  // namespace
}  // namespace corvalin::agent
