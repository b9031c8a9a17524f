// The desktop application from outside, as a person starts it: the real program with a fresh
// home, a private session bus and no system bus, on a private X server where the real page
// matters and on the headless back-end elsewhere; a phone on loopback; the control door for what
// the test watches and for what the page does.

#include <gtest/gtest.h>

#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/tests/desktop_program.hpp"
#include "core/config/config.hpp"
#include "core/server/testing/test_phone.hpp"
#include "support/ids.hpp"
#include "support/process.hpp"

namespace corvalin::desktop {
namespace {

using namespace shell::testkit;

const std::string running_version = CORVALIN_PRODUCT_VERSION;
const json status_keys = {"login_configured", "account",           "computer_name",     "device_id",
                          "port",             "connection_addresses", "autostart",      "bluetooth_enabled",
                          "bluetooth_error",  "ui_language",       "version",           "update",
                          "accessibility_granted", "music_automation_granted"};

// Runs an async function body in the real page; its value.
json in_page(DoorClient& door, const std::string& script) { return door.result("eval", {{"script", script}}); }

// The same while polling: the value, or null when the script failed.
json page_poll(DoorClient& door, const std::string& script) {
  return door.call("eval", {{"script", script}}).value("result", json());
}

// Waits until the real page is loaded with its bridge.
void wait_for_page(DoorClient& door) {
  const std::string loaded = R"(return document.readyState === "complete" && typeof window.__CORVALIN_BRIDGE__ === "object";)";
  EXPECT_TRUE(eventually([&] { return page_poll(door, loaded) == true; }));
}

// The page's call of `command` with `args`, as a script expression.
std::string page_call(const std::string& command, const json& args = json::object()) {
  return "window.__CORVALIN_BRIDGE__.invoke(" + json(command).dump() + ", " + args.dump() + ")";
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::size_t logged(const DesktopProgram& program, const std::string& message) {
  std::size_t count = 0;
  for (const auto& line : program.log_lines()) {
    const json record = json::parse(line, nullptr, false);
    count += record.is_object() && record["fields"].value("message", "") == message;
  }
  return count;
}

// Quits as the tray would and expects a clean exit after the agent's shutdown.
void expect_quit(DoorClient& door, DesktopProgram& program, const std::string& exit_record) {
  door.call("quit");  // the process may end before the answer is written
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
  EXPECT_EQ(logged(program, exit_record), 1u) << exit_record;
}

// A first start of the program on a private X server, the real page in its window.
class OnADisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.start());
    program.start(on_display(display_));
    auto connected = program.door();
    ASSERT_TRUE(connected) << program.output();
    door.emplace(std::move(*connected));
    status = status_once_set_up(*door);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "the program's output:\n" << program.output() << "\n";
  }

  PrivateDisplay display_;
  DesktopProgram program;
  std::optional<DoorClient> door;
  json status;  // the first status the page could read
};

TEST_F(OnADisplay, AFirstStartRecordsItsVersionAndShowsTheAgentInThePage) {
  const config::Config settings = program.settings();
  EXPECT_EQ(settings.last_run_version, running_version);
  EXPECT_EQ(status["device_id"], settings.device_id);
  EXPECT_EQ(status["version"], running_version);
  EXPECT_TRUE(eventually([&] { return door->result("window_state")["visible"] == true; }));

  // The real page: the computer's name, the network badge the status calls for, no error banner.
  wait_for_page(*door);
  const json expected = {settings.computer_name.empty() ? "This PC" : settings.computer_name,
                         status["connection_addresses"].empty() ? "false" : "true", true};
  json shown;
  EXPECT_TRUE(eventually([&] {
    shown = page_poll(*door, R"(
        return [document.getElementById("sidebar-computer-name").textContent,
                document.getElementById("network-state").dataset.available,
                document.getElementById("app-error").hidden];)");
    return shown == expected;
  })) << shown.dump() << " instead of " << expected.dump();

  // The answer reaches the page with its keys in their order.
  const json read = in_page(*door, "const status = await " + page_call("get_status") + R"(;
      return [Object.keys(status), JSON.stringify(status.update), status.account];)");
  EXPECT_EQ(read, (json{status_keys, R"({"state":"idle"})", nullptr}));
  expect_quit(*door, program, "agent shut down at exit");
}

TEST_F(OnADisplay, APhonePairsInThePageAndIsRemovedThere) {
  ASSERT_TRUE(eventually([&] { return door->result("window_state")["visible"] == true; }));
  door->result("hide_window");
  ASSERT_TRUE(eventually([&] { return door->result("window_state")["visible"] == false; }));
  // The page's own listener of the agent's events, and the door's stream of them.
  wait_for_page(*door);
  EXPECT_EQ(in_page(*door, R"(
      window.seenEvents = [];
      await window.__CORVALIN_BRIDGE__.listen("agent://event", (payload) => seenEvents.push(JSON.stringify(payload)));
      return true;)"), true);
  door->result("subscribe", {{"stream", "agent"}});
  const auto seen = [&](std::size_t count) {
    json events;
    eventually([&] { return (events = page_poll(*door, "return window.seenEvents;")).size() >= count; });
    return events;
  };

  auto phone = server::testing::TestPhone::connect(status["port"].get<std::uint16_t>());
  ASSERT_TRUE(phone) << phone.error();
  ASSERT_TRUE((*phone)->send(json{{"type", "pair_request"}, {"device_id", "phone-1"}, {"device_name", "Pixel"},
                                  {"method", "desktop_approval"}, {"platform", "android"}}));

  // The request reaches the page as "agent://event", "type" first, and brings the window forward.
  const json first = seen(1);
  ASSERT_EQ(first.size(), 1u);
  const std::string request_id = json::parse(first[0].get<std::string>())["request_id"];
  const std::string requested =
      R"({"type":"pair_requested","request_id":")" + request_id + R"(","device_name":"Pixel","peer_ip":"127.0.0.1"})";
  EXPECT_EQ(first[0], requested);
  EXPECT_TRUE(eventually([&] { return door->result("window_state")["visible"] == true; }));
  EXPECT_EQ(door->event("agent", 10s), json::parse(requested));
  const auto recorded = door->call_text("emitted_events");
  ASSERT_TRUE(recorded);
  EXPECT_NE(recorded->find(R"({"event":"agent://event","payload":)" + requested + "}"), std::string::npos) << *recorded;

  // The page's pairing dialog shows the request (real Escape keys in the real window are tried in
  // desktop_process_test: keydown events made up in the page never reach the dialog's own handling).
  EXPECT_TRUE(eventually([&] {
    return page_poll(*door, R"(const dialog = document.getElementById("pairing-dialog");
        return dialog.open && document.getElementById("pairing-device-name").textContent;)") == "Pixel";
  }));

  const json pending = in_page(*door, "return JSON.stringify(await " + page_call("get_pending_pairing") + ");");
  ASSERT_TRUE(pending.is_string());
  const std::string pending_text = pending;
  EXPECT_TRUE(pending_text.starts_with(R"({"request_id":")" + request_id +
                                       R"(","device_name":"Pixel","peer_ip":"127.0.0.1","expires_at":)"))
      << pending_text;
  EXPECT_TRUE(pending_text.ends_with(R"(,"waiting_count":0})")) << pending_text;

  // The person clicks Allow once the dialog's guard lets it; the phone gets its token.
  EXPECT_TRUE(eventually([&] {
    return page_poll(*door, R"(const allow = document.getElementById("pairing-allow");
        if (allow.disabled) return false;
        allow.click();
        return true;)") == true;
  }));
  const auto paired = (*phone)->receive_type("pair_ok");
  ASSERT_TRUE(paired);
  const std::string token = (*paired)["token"];
  EXPECT_EQ(seen(2)[1], R"({"type":"pair_completed","device_name":"Pixel","platform":"android"})");
  EXPECT_TRUE(eventually([&] { return page_poll(*door, R"(return document.getElementById("pairing-dialog").open;)") == false; }));
  const json decide = {{"requestId", request_id}, {"allow", true}};
  EXPECT_EQ(in_page(*door, "return await " + page_call("decide_pairing", decide) + ".catch((e) => e);"),
            "This request has ended. Ask the phone to connect again.");

  const json listed = in_page(*door, "const list = await " + page_call("list_paired") + R"(;
      return [list.length, Object.keys(list[0]), list[0].device_id, list[0].token_hash, list[0].platform];)");
  EXPECT_EQ(listed, (json{1, {"device_id", "name", "token_hash", "paired_at", "last_seen", "platform"}, "phone-1",
                          config::hash_token(token), "android"}));

  // The page's list shows the phone; its Remove button ends the phone's connection.
  const std::string remove_buttons = R"([...document.querySelectorAll("#paired-list button")])";
  EXPECT_TRUE(eventually([&] {
    return page_poll(*door, "return " + remove_buttons + ".map((b) => b.dataset.deviceId);") == json{"phone-1"};
  }));
  EXPECT_EQ(in_page(*door, "return document.getElementById(\"paired-list\").textContent.includes(\"Pixel\");"), true);
  EXPECT_EQ(in_page(*door, remove_buttons + "[0].click(); return true;"), true);
  EXPECT_TRUE((*phone)->wait_closed());
  EXPECT_TRUE(eventually([&] { return page_poll(*door, "return " + remove_buttons + ".length;") == 0; }));
  EXPECT_EQ(in_page(*door, "return await " + page_call("list_paired") + ";"), json::array());
  EXPECT_EQ(program.settings().paired_devices.size(), 0u);
  expect_quit(*door, program, "agent shut down at exit");
}

// The text a phone's scanner reads off a PNG data URL: zbarimg on the decoded image.
std::string scanned(const std::string& data_url, const fs::path& file) {
  const std::string prefix = "data:image/png;base64,";
  if (!data_url.starts_with(prefix)) return "";
  const auto png = support::base64_decode(std::string_view(data_url).substr(prefix.size()));
  if (!png) return "";
  write_text(file, std::string(png->begin(), png->end()));
  const auto read = support::run(
      {.program = "zbarimg", .args = {"-q", "--raw", "-Sdisable", "-Sqrcode.enable", file.string()}}, 30s);
  if (!read) return "";
  std::string text = read->stdout_bytes;
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

TEST_F(OnADisplay, TheConnectionCodeCarriesTheAgentsAddressesAndPort) {
  wait_for_page(*door);
  const std::string canvas = R"(document.getElementById("sidebar-qr"))";
  if (status["connection_addresses"].empty()) {
    // No network: the page says so in place of a code.
    EXPECT_TRUE(eventually([&] { return page_poll(*door, "return " + canvas + ".hidden;") == true; }));
  } else {
    // What the phone expects to read: compact, in this key order, from the agent's own status.
    nlohmann::ordered_json payload;
    payload["type"] = "corvalin_connection";
    payload["version"] = 1;
    payload["desktop_id"] = status["device_id"].get<std::string>();
    payload["computer_name"] = status["computer_name"].get<std::string>();
    payload["addresses"] = status["connection_addresses"].get<std::vector<std::string>>();
    payload["port"] = status["port"].get<std::uint16_t>();
    const std::string expected = payload.dump();
    std::string read;
    EXPECT_TRUE(eventually([&] {
      const json url = page_poll(*door, "const c = " + canvas + R"(; return c.hidden ? null : c.toDataURL("image/png");)");
      read = url.is_string() ? scanned(url.get<std::string>(), program.root() / "code.png") : "";
      return read == expected;
    })) << read << " instead of " << expected;
  }
  expect_quit(*door, program, "agent shut down at exit");
}

// A new installation opens the window too (OnADisplay's first start).
TEST(DesktopAgent, WithAPhonePairedTheWindowShowsItselfOnlyForANewVersion) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> settings;
    bool shown;
  };
  const auto paired_with = [](std::optional<std::string> last_version) {
    return [last_version](config::Config& settings) {
      DesktopProgram::returning_user(settings);
      settings.last_run_version = last_version;
    };
  };
  const Case cases[] = {
      {"the same version", paired_with(running_version), false},
      {"a new version", paired_with("0.1.0"), true},
      {"no version recorded yet", paired_with(std::nullopt), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopProgram program;
    program.write_settings(c.settings);
    program.start(headless);
    auto door = program.door();
    ASSERT_TRUE(door) << program.output();
    status_once_set_up(*door);
    EXPECT_EQ(door->result("window_state")["visible"], c.shown);
    EXPECT_EQ(program.settings().last_run_version, running_version);
    expect_quit(*door, program, "agent shut down at exit");
  }
}

TEST(DesktopAgent, TheStatusComesFromTheWorldFileAndAsksWithoutPrompting) {
  // A world where Accessibility is not trusted and Music's permission still needs consent (a
  // prompt would grant it); an unusable web API address.
  DesktopProgram program;
  json world = json::parse(config::testing::Sandbox::read(fs::path(CORVALIN_SOURCE_DIR) / "tools/worlds/default.json"));
  world["accessibility"]["trusted"] = false;
  world["music"]["permission"] = "consent_needed";
  const fs::path world_file = program.root() / "world.json";
  write_text(world_file, world.dump());
  program.start({{"CORVALIN_SHELL_BACKEND", "headless"},
                 {"CORVALIN_WORLD", world_file.string()},
                 {"CORVALIN_API_URL", "ftp://api.example"}});
  auto door = program.door();
  ASSERT_TRUE(door) << program.output();
  const json first = status_once_set_up(*door);
  const json again = invoke(*door, "get_status")["value"];
  for (const json& status : {first, again}) {
    EXPECT_EQ(status["accessibility_granted"], false);
    EXPECT_EQ(status["music_automation_granted"], false);
  }
  EXPECT_EQ(first["login_configured"], false);
  EXPECT_EQ(first["port"], door->result("status")["port"]);
  EXPECT_EQ(first["update"], (json{{"state", "idle"}}));
  for (const char* key : {"account", "bluetooth_error", "ui_language"}) EXPECT_EQ(first[key], nullptr) << key;
  expect_quit(*door, program, "agent shut down at exit");
}

TEST(DesktopAgent, AFixedPortThatIsTakenEndsTheProgramWithTheReason) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor holder(context, {boost::asio::ip::address_v4::any(), 0});
  const std::uint16_t held = holder.local_endpoint().port();
  DesktopProgram program;
  program.write_settings([held](config::Config& settings) { settings.port = held; });
  program.start(headless);
  EXPECT_EQ(program.wait_exit(60s), 1);
  EXPECT_NE(program.output().find("Failed to setup app: failed to start Corvalin agent: Address already in use (os "
                                  "error 98)\n"),
            std::string::npos)
      << program.output();
}

// A media adapter that waits for a gate file before its first snapshot, so the agent's start
// lasts until the test opens the gate (it must within the adapter's 5 s request limit).
fs::path gated_adapter(const fs::path& folder, const fs::path& gate) {
  fs::create_directories(folder);
  const fs::path real(CORVALIN_ADAPTER_DIR);
  fs::create_directory_symlink(real / "MediaRemoteAdapter.framework", folder / "MediaRemoteAdapter.framework");
  const fs::path script = folder / "mediaremote-adapter.pl";
  write_text(script, "#!/usr/bin/perl\n"
                                          "if (($ARGV[1] // '') eq 'get') {\n"
                                          "  for (1 .. 6000) { last if -e '" + gate.string() + "'; select(undef, undef, undef, 0.01); }\n"
                                          "}\n"
                                          "exec '/usr/bin/perl', '" + (real / "mediaremote-adapter.pl").string() +
                                          "', @ARGV or die \"exec: $!\";\n");
  return folder;
}

TEST(DesktopAgent, AgentCommandsWaitForTheAgentAndTakeTurns) {
  DesktopProgram program;
  program.write_settings(&DesktopProgram::returning_user);
  const fs::path gate = program.root() / "gate";
  program.start({{"CORVALIN_SHELL_BACKEND", "headless"},
                 {"CORVALIN_MEDIAREMOTE_ADAPTER_DIR", gated_adapter(program.root() / "adapter", gate).string()}});
  auto door = program.door();
  ASSERT_TRUE(door) << program.output();
  // The agent is starting: the door's agent commands share the page's slot, which is empty.
  EXPECT_EQ(door->call("status")["error"], "agent not started");
  write_text(gate, "");
  status_once_set_up(*door);

  // While someone holds the agent, the page's agent commands wait their turn, then answer.
  door->result("hold_agent");
  auto page = [&program](const std::string& command) {
    return std::async(std::launch::async, [&program, command] {
      auto client = program.door();
      return client ? invoke(*client, command) : json();
    });
  };
  auto status = page("get_status");
  auto devices = page("list_paired");
  EXPECT_TRUE(eventually([&] { return door->result("agent_slot") == json{{"held", true}, {"waiting", 2}}; }));
  EXPECT_EQ(status.wait_for(0s), std::future_status::timeout);
  door->result("release_agent");
  EXPECT_EQ(status.get()["value"]["device_id"], "desk-1");
  EXPECT_EQ(devices.get()["value"][0]["device_id"], "phone-0");

  // Quitting while the agent is held neither waits nor shuts the agent down.
  door->result("hold_agent");
  expect_quit(*door, program, "agent shutdown skipped at exit");
}

}  // namespace
}  // namespace corvalin::desktop
