// `corvalin serve` from outside: the real program from the build tree with a fresh home folder,
// phones on loopback, the control door for what a person would do in the settings window.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <pwd.h>
#include <unistd.h>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "app/tests/serve_process.hpp"
#include "core/agent/tests/loopback.hpp"
#include "core/config/config.hpp"
#include "support/ids.hpp"
#include "support/tests/eventually.hpp"
#include "core/server/testing/test_phone.hpp"

namespace corvalin::app {
namespace {

using namespace std::chrono_literals;
using testkit::DoorClient;
using testkit::Home;
using testkit::Json;
using testkit::ServeProcess;
using agent::test::accepts_connections;
namespace asio = boost::asio;

const std::string world = std::string(CORVALIN_SOURCE_DIR) + "/tools/worlds/default.json";

ServeProcess serve(const Home& home, bool door = true, const std::string& world_file = world) {
  return ServeProcess(CORVALIN_PROGRAM, world_file, home, door);
}

// The default world with its Bluetooth radio failing every start with `text`.
std::string world_without_radio(const Home& home, const std::string& text) {
  Json document = Json::parse(desktop::testkit::read_file(world));
  document["bluetooth"] = {{"failures", {{"is_powered", text}}}};
  const auto path = home.sandbox.root() / "world-without-radio.json";
  desktop::testkit::write_file(path, document.dump());
  return path.string();
}

config::Config settings_of(const Home& home) {
  auto parsed = config::parse_config(desktop::testkit::read_file(home.config), [] { return config::Config{}; });
  EXPECT_TRUE(parsed) << desktop::testkit::read_file(home.config);
  return parsed ? *parsed : config::Config{};
}

void write_settings(const Home& home, const std::function<void(config::Config&)>& change) {
  config::Config settings;
  settings.device_id = "desk-1";
  settings.computer_name = "Studio Mac";
  change(settings);
  ASSERT_TRUE(settings.save(home.config));
}

// How many log lines carry this message (and this level).
std::size_t logged(const Home& home, const std::string& level, const std::string& message) {
  std::size_t count = 0;
  for (const auto& line : home.log_lines()) {
    const Json record = Json::parse(line, nullptr, false);
    if (record.is_object() && record.value("level", "") == level &&
        record["fields"].value("message", "") == message)
      ++count;
  }
  return count;
}

// Whether a listener could be bound on the port right now, as the program binds its own.
bool can_bind(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::acceptor probe(context);
  const asio::ip::tcp::endpoint wanted(asio::ip::address_v4::any(), port);
  boost::system::error_code error;
  probe.open(wanted.protocol(), error);
  if (!error) probe.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) probe.bind(wanted, error);
  return !error;
}

// Stops the program the way the system would and expects a clean exit within a second.
void expect_clean_stop(ServeProcess& process, int signal) {
  process.signal(signal);
  // The exit takes milliseconds; the bound is generous so a loaded machine cannot fail it.
  const auto status = process.wait_for_exit(15s);
  ASSERT_TRUE(status) << "still running 15 s after the signal";
  EXPECT_EQ(*status, support::ExitStatus::exited(0)) << status->to_string() << "\n" << process.stderr_text();
}

TEST(Serve, HelpIsASuccessAndAMistakeIsNot) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
  };
  const Case cases[] = {{{"--help"}, 0, true}, {{"-h"}, 0, true}, {{"serve", "extra"}, 2, false}};
  Home home;  // the program starts its log before it reads its arguments
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.home.string()}, {"XDG_STATE_HOME", (home.home / ".local" / "state").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " (" + std::to_string(c.args.size()) + " words)");
    // The bound only ends a hung run: an instrumented build on a loaded machine starts slowly.
    const auto output = support::run({.program = CORVALIN_PROGRAM, .args = c.args, .env = env}, 60s);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->status, support::ExitStatus::exited(c.status));
    EXPECT_EQ(output->stdout_bytes.starts_with("usage: corvalin"), c.usage_on_stdout) << output->stdout_bytes;
    EXPECT_EQ(output->stderr_bytes.find("usage: corvalin") != std::string::npos, !c.usage_on_stdout);
  }
}

TEST(Serve, SavesItsPortAndReusesItAfterARestart) {
  Home home;
  std::uint16_t first_port = 0;
  {
    auto process = serve(home);
    ASSERT_TRUE(process.port()) << process.stderr_text();
    first_port = *process.port();
    const auto text = desktop::testkit::read_file(home.config);
    for (const char* key : {"device_id", "telemetry_installation_id", "telemetry_install_reported", "computer_name",
                            "port", "last_auto_port", "autostart", "bluetooth_enabled", "bluetooth_approved_devices",
                            "ui_language", "last_run_version", "paired_devices"}) {
      EXPECT_NE(text.find("\"" + std::string(key) + "\": "), std::string::npos) << key;
    }
    EXPECT_EQ(settings_of(home).last_auto_port, first_port);
    EXPECT_TRUE(accepts_connections(first_port));
    expect_clean_stop(process, SIGTERM);
  }
  auto again = serve(home);
  ASSERT_TRUE(again.port()) << again.stderr_text();
  // Another program may take the freed port between the two runs: a different port is right only
  // while the saved one cannot be bound.
  if (*again.port() != first_port) {
    EXPECT_FALSE(can_bind(first_port)) << "port " << first_port << " was free";
  }
  expect_clean_stop(again, SIGINT);
  // The program's own records pass the default log filter: each run's port and its stop.
  std::size_t served = 0;
  std::size_t stopped = 0;
  for (const auto& line : home.log_lines()) {
    served += line.find(R"("message":"serving phones")") != std::string::npos;
    stopped += line.find(R"("message":"stop signal received")") != std::string::npos;
  }
  EXPECT_EQ(served, 2u);
  EXPECT_EQ(stopped, 2u);
}

TEST(Serve, EveryStopSignalEndsTheProgramThroughItsExitStep) {
  // Twenty stops, five programs at a time: which of a program's threads the system hands a stop
  // signal to varies from run to run.
  constexpr int rounds = 4;
  constexpr int at_once = 5;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<Home>> homes;
    std::vector<std::unique_ptr<ServeProcess>> processes(at_once);
    for (int i = 0; i < at_once; ++i) homes.push_back(std::make_unique<Home>());
    {
      std::vector<std::jthread> starting;
      for (int i = 0; i < at_once; ++i)
        starting.emplace_back([&, i] { processes[i] = std::make_unique<ServeProcess>(CORVALIN_PROGRAM, world, *homes[i], false); });
    }
    for (int i = 0; i < at_once; ++i) {
      const int run = round * at_once + i;
      const int signal = run % 2 == 0 ? SIGTERM : SIGINT;
      SCOPED_TRACE("run " + std::to_string(run) + ", signal " + std::to_string(signal));
      ASSERT_TRUE(processes[i]->port()) << processes[i]->stderr_text();
      expect_clean_stop(*processes[i], signal);
      EXPECT_EQ(logged(*homes[i], "INFO", "stop signal received"), 1u);
    }
  }
}

// The simulated Mac's state folders in the program's temporary folder.
std::set<std::string> state_folders(const std::filesystem::path& temporary) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temporary)) {
    if (entry.path().filename().string().starts_with("corvalin-")) names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(Serve, TheSimulatedMacsFoldersGoAtTheEndAndThoseOfEndedRunsAtTheStart) {
  Home home;
  const std::filesystem::path temporary = home.sandbox.temp_folder();
  // What a run ended by SIGKILL left (its process is gone), and the folder of a process that runs.
  auto gone = support::Child::spawn({.program = "/bin/true"});
  ASSERT_TRUE(gone) << gone.error();
  const std::string ended = std::to_string(gone->pid());
  ASSERT_TRUE(gone->wait());
  const std::string running = "corvalin-apps-" + std::to_string(::getpid()) + "-a1B2c3";
  for (const std::string& name : {"corvalin-now-playing-" + ended + "-d4E5f6", "corvalin-apps-" + ended + "-g7H8i9", running})
    std::filesystem::create_directory(temporary / name);

  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto process = serve(home, false);
    ASSERT_TRUE(process.port()) << process.stderr_text();
    const std::string own = "-" + std::to_string(process.pid()) + "-";
    std::set<std::string> at_start = state_folders(temporary);
    EXPECT_EQ(at_start.size(), 3u);
    EXPECT_EQ(at_start.erase(running), 1u);
    for (const std::string& name : at_start) {
      EXPECT_TRUE(name.starts_with("corvalin-now-playing" + own) || name.starts_with("corvalin-apps" + own)) << name;
    }
    expect_clean_stop(process, signal);
    EXPECT_EQ(state_folders(temporary), std::set<std::string>{running});
  }
}

TEST(Serve, AHeldPortFallsBackWhileAHeldFixedPortEndsTheProgram) {
  asio::io_context context;
  asio::ip::tcp::acceptor holder(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t held = holder.local_endpoint().port();

  Home home;
  write_settings(home, [&](config::Config& settings) { settings.last_auto_port = held; });
  {
    auto process = serve(home);
    ASSERT_TRUE(process.port()) << process.stderr_text();
    EXPECT_NE(*process.port(), held);
    EXPECT_EQ(settings_of(home).last_auto_port, *process.port());
    expect_clean_stop(process, SIGTERM);
  }

  Home fixed;
  write_settings(fixed, [&](config::Config& settings) {
    settings.port = held;
    settings.last_auto_port = 41999;
  });
  auto process = serve(fixed);
  EXPECT_FALSE(process.port());
  const auto status = process.wait_for_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, support::ExitStatus::exited(1));
  EXPECT_EQ(process.stderr_text(),
            "corvalin: failed to start Corvalin agent: Address already in use (os error 98)\n");
  EXPECT_EQ(logged(fixed, "INFO", "starting WebSocket port binding"), 1u);  // no fallback tried
  EXPECT_EQ(settings_of(fixed).last_auto_port, 41999);
}

TEST(Serve, RunsWhenItsSettingsCannotBeSavedAndSetsAnInvalidFileAside) {
  // A file where the settings folder should be: no save can succeed (root ignores read-only modes).
  Home unwritable;
  std::filesystem::create_directories(unwritable.config_folder.parent_path());
  desktop::testkit::write_file(unwritable.config_folder, "not a folder");
  {
    auto process = serve(unwritable);
    ASSERT_TRUE(process.port()) << process.stderr_text();
    EXPECT_TRUE(accepts_connections(*process.port()));
    EXPECT_EQ(logged(unwritable, "WARN", "Could not save automatic port"), 1u);
    expect_clean_stop(process, SIGTERM);
  }

  Home invalid;
  std::filesystem::create_directories(invalid.config_folder);
  desktop::testkit::write_file(invalid.config, "{\"port\": 5000,");
  auto process = serve(invalid);
  ASSERT_TRUE(process.port()) << process.stderr_text();
  EXPECT_EQ(settings_of(invalid).port, 0);
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(invalid.config_folder)) {
    if (entry.path().filename().string().starts_with("config.json.unreadable-"))
      aside.push_back(desktop::testkit::read_file(entry.path()));
  }
  EXPECT_EQ(aside, std::vector<std::string>{"{\"port\": 5000,"});
  expect_clean_stop(process, SIGTERM);
}

// A settings folder that can never be the user's (a link in its place; another account's, whatever
// its mode, which only root can make) ends the start with its reason, before anything is put in it.
TEST(Serve, ASettingsFolderThatIsNotTheUsersEndsTheStartWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(const Home&)> plant;
    std::string reason;
    bool needs_root = false;
  };
  const auto of_nobody = [](std::filesystem::perms mode) {
    return [mode](const Home& home) {
      std::filesystem::create_directories(home.config_folder);
      std::filesystem::permissions(home.config_folder, mode);
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      ASSERT_EQ(::chown(home.config_folder.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
    };
  };
  const Case cases[] = {
      {.name = "a link",
       .plant = [](const Home& home) {
         const auto elsewhere = home.sandbox.root() / "elsewhere";
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directories(home.config_folder.parent_path());
         std::filesystem::create_directory_symlink(elsewhere, home.config_folder);
       },
       .reason = "the folder is a symbolic link"},
      {.name = "another account's, private",
       .plant = of_nobody(std::filesystem::perms::owner_all),
       .reason = "the folder belongs to another user",
       .needs_root = true},
      {.name = "another account's, open to all",
       .plant = of_nobody(std::filesystem::perms::all),
       .reason = "the folder belongs to another user",
       .needs_root = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    Home home;
    ASSERT_NO_FATAL_FAILURE(c.plant(home));
    auto process = serve(home);
    EXPECT_FALSE(process.port());
    const auto status = process.wait_for_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, support::ExitStatus::exited(1));
    const std::string expected = "corvalin: settings folder " + home.config_folder.string() + ": " + c.reason;
    EXPECT_TRUE(support::testing::eventually(
        [&] { return process.stderr_text().find(expected) != std::string::npos; }, 10s))
        << process.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(home.config_folder / "config.json"));
  }
}

TEST(Serve, ShutdownRefusesNewPhonesAndKeepsTheConnectedOnes) {
  Home home;
  auto process = serve(home);
  ASSERT_TRUE(process.port()) << process.stderr_text();
  auto phone = server::testing::TestPhone::connect(*process.port());
  ASSERT_TRUE(phone) << phone.error();
  DoorClient door(home.door);
  ASSERT_TRUE(door.connected());
  EXPECT_EQ(door.ask("shutdown")["ok"], true);
  EXPECT_TRUE(agent::test::refused_soon(*process.port()));
  EXPECT_EQ(door.ask("shutdown")["ok"], true);  // a second time changes nothing
  ASSERT_TRUE((*phone)->send(Json{{"type", "identify"}}));
  const auto info = (*phone)->receive_type("desktop_info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["computer_name"], settings_of(home).computer_name);
  expect_clean_stop(process, SIGTERM);
}

TEST(Serve, RenameAndTheBluetoothSwitchThroughTheDoor) {
  Home home;
  write_settings(home, [](config::Config& settings) { settings.bluetooth_enabled = true; });
  const std::string no_radio = "Bluetooth radio not found";
  auto process = serve(home, true, world_without_radio(home, no_radio));
  ASSERT_TRUE(process.port()) << process.stderr_text();
  DoorClient door(home.door);
  ASSERT_TRUE(door.connected());
  // No responder and a radio that cannot be found: both fail, the agent serves on.
  EXPECT_EQ(logged(home, "WARN", "mDNS advertisement failed (LAN auto-discovery will not work): "
                                 "Daemon not running"), 1u);
  EXPECT_EQ(door.ask("status")["result"],
            (Json{{"port", *process.port()}, {"computer_name", "Studio Mac"}, {"bluetooth_running", false},
                  {"bluetooth_error", no_radio}}));

  EXPECT_EQ(door.ask("rename", {{"name", ""}}), (Json{{"id", 2}, {"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(settings_of(home).computer_name, "");
  // Without a registration the rename registers anew; still no responder.
  EXPECT_EQ(logged(home, "WARN", "failed to re-advertise after rename: Daemon not running"), 1u);

  // Switching on fails and changes nothing; switching off clears the error and saves.
  EXPECT_EQ(door.ask("set_bluetooth", {{"enabled", true}})["error"], no_radio);
  EXPECT_TRUE(settings_of(home).bluetooth_enabled);
  EXPECT_EQ(door.ask("status")["result"]["bluetooth_error"], no_radio);
  EXPECT_EQ(door.ask("set_bluetooth", {{"enabled", false}})["ok"], true);
  EXPECT_FALSE(settings_of(home).bluetooth_enabled);
  EXPECT_EQ(door.ask("status")["result"]["bluetooth_error"], nullptr);
  expect_clean_stop(process, SIGTERM);
}

// The state pushes a phone receives until one satisfies `wanted` (or the deadline passes).
std::optional<Json> state_where(server::testing::TestPhone& phone, const std::function<bool(const Json&)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = phone.receive_type("state", 2s);
    if (state && wanted(*state)) return state;
  }
  return std::nullopt;
}

std::optional<std::string> status_of(const Json& state, const std::string& session_id) {
  for (const auto& session : state["sessions"]) {
    if (session["id"] == session_id) return session["status"].get<std::string>();
  }
  return std::nullopt;
}

TEST(Serve, APhonePairsThroughTheDoorThenControlsAndReceivesPushes) {
  Home home;
  auto process = serve(home);
  ASSERT_TRUE(process.port()) << process.stderr_text();
  DoorClient door(home.door);
  ASSERT_TRUE(door.connected());
  EXPECT_EQ(door.ask("subscribe", {{"stream", "agent"}})["ok"], true);
  EXPECT_EQ(door.ask("subscribe", {{"stream", "analytics"}})["ok"], true);

  auto phone = server::testing::TestPhone::connect(*process.port());
  ASSERT_TRUE(phone) << phone.error();
  ASSERT_TRUE((*phone)->send(Json{{"type", "pair_request"}, {"device_id", "phone-1"}, {"device_name", "Pixel"},
                                  {"method", "desktop_approval"}, {"platform", "android"}}));
  const auto requested = door.event("agent", 10s);
  ASSERT_TRUE(requested);
  EXPECT_EQ((*requested)["type"], "pair_requested");
  EXPECT_EQ((*requested)["device_name"], "Pixel");
  EXPECT_EQ(door.ask("pending_pairing")["result"]["request_id"], (*requested)["request_id"]);
  // Nothing is approved until the person decides.
  EXPECT_FALSE((*phone)->receive_type("pair_ok", 300ms));
  EXPECT_EQ(door.ask("decide_pairing", {{"request_id", (*requested)["request_id"]}, {"allow", true}})["ok"], true);

  const auto paired = (*phone)->receive_type("pair_ok");
  ASSERT_TRUE(paired);
  const std::string token = (*paired)["token"];
  EXPECT_EQ(door.event("agent", 10s), (Json{{"type", "pair_completed"}, {"device_name", "Pixel"}, {"platform", "android"}}));
  const auto connected = door.event("analytics", 10s);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["kind"], "mobile_connected");
  EXPECT_EQ(connected->dump().find(token), std::string::npos);
  const auto first = (*phone)->receive_type("state");
  ASSERT_TRUE(first);
  const std::string current = (*first)["active_session_id"];

  // The phone's commands reach the simulated Mac, and the changes come back as pushes.
  ASSERT_TRUE((*phone)->send(Json{{"type", "command"}, {"action", "set_volume"}, {"level", 30}}));
  EXPECT_TRUE(state_where(**phone, [](const Json& state) { return state["volume"]["level"] == 0.3; }));
  ASSERT_TRUE((*phone)->send(Json{{"type", "command"}, {"action", "pause"}}));
  EXPECT_TRUE(state_where(**phone, [&](const Json& state) { return status_of(state, current) == "paused"; }));
  const auto controlled = door.event("analytics", 10s);
  ASSERT_TRUE(controlled);
  EXPECT_EQ((*controlled)["command"], "SetVolume");
  // A change made on the Mac itself is pushed too.
  EXPECT_EQ(door.ask("world_volume", {{"level", 0.8}})["ok"], true);
  EXPECT_TRUE(state_where(**phone, [](const Json& state) { return state["volume"]["level"] == 0.8; }));

  // The token logs the phone in again; it is stored only as its hash.
  auto again = server::testing::TestPhone::connect(*process.port());
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->send(Json{{"type", "hello"}, {"device_id", "phone-1"}, {"device_name", "Pixel"},
                                  {"token", token}, {"protocol_version", 1}}));
  EXPECT_TRUE((*again)->receive_type("hello_ok"));
  const auto text = desktop::testkit::read_file(home.config);
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_NE(text.find(config::hash_token(token)), std::string::npos);
  for (const auto& line : home.log_lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  expect_clean_stop(process, SIGTERM);
}

// The bytes of a hexadecimal text.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  return bytes;
}

std::string to_hex(std::string_view bytes) {
  return support::hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Serve, SwitchingBluetoothOnLetsAPhoneReachTheServerOverTheRadio) {
  Home home;
  write_settings(home, [](config::Config&) {});
  auto process = serve(home);
  ASSERT_TRUE(process.port()) << process.stderr_text();
  DoorClient door(home.door);
  ASSERT_TRUE(door.connected());
  EXPECT_EQ(door.ask("world_bluetooth")["result"]["advertising"], nullptr);

  EXPECT_EQ(door.ask("set_bluetooth", {{"enabled", true}})["ok"], true);
  EXPECT_TRUE(settings_of(home).bluetooth_enabled);
  EXPECT_EQ(door.ask("world_bluetooth")["result"]["advertising"],
            (Json{{"local_name", "Studio Mac"}, {"services", {"e498ee41-9546-4c43-9381-3a75a3324401"}}}));

  // A paired phone writes a ping line and reads frames until the answer's line is complete.
  const Json write = door.ask("world_central", {{"central", "phone-1"}, {"op", "write"},
                                                {"value_hex", "01" + to_hex("{\"type\":\"ping\"}\n")}});
  EXPECT_EQ(write["result"]["result"], 0) << write.dump();
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (received.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const Json read = door.ask("world_central", {{"central", "phone-1"}, {"op", "read"}});
    const std::string frame = from_hex(read["result"]["value_hex"].get<std::string>());
    ASSERT_FALSE(frame.empty()) << read.dump();
    if (frame[0] == 0x00) continue;  // nothing yet
    received += frame.substr(5);
    const Json ack = door.ask("world_central", {{"central", "phone-1"}, {"op", "write"},
                                                {"value_hex", "02" + to_hex(frame.substr(1, 4))}});
    ASSERT_EQ(ack["result"]["result"], 0);
  }
  EXPECT_EQ(received, "{\"type\":\"pong\"}\n");

  // An unpaired phone is refused by the radio (insufficient encryption).
  EXPECT_EQ(door.ask("world_central", {{"central", "stranger"}, {"op", "read"}, {"encrypted", false}})["result"]["result"],
            0x0F);
  EXPECT_EQ(door.ask("set_bluetooth", {{"enabled", false}})["ok"], true);
  EXPECT_EQ(door.ask("world_bluetooth")["result"]["advertising"], nullptr);
  expect_clean_stop(process, SIGTERM);
}

}  // namespace
}  // namespace corvalin::app
