// The settings and permission commands of the desktop application from outside: the real program
// in a fresh home with a private session bus, the page's calls made through the control door (in
// the real page on a private X server where that matters), a phone on loopback, the simulated
// radio, Music and Accessibility changed through the door, and the recording URL opener.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/shell/tests/desktop_program.hpp"
#include "core/config/config.hpp"
#include "core/server/testing/test_phone.hpp"

namespace corvalin::desktop {
namespace {

using namespace shell::testkit;

// A debug build writes the real autostart entry only when asked to.
const Env headless_with_autostart = {{"CORVALIN_SHELL_BACKEND", "headless"}, {"CORVALIN_AUTOSTART_ENTRY", "1"}};

json succeeded(const json& value) { return {{"ok", true}, {"value", value}}; }
json failed(const std::string& text) { return {{"ok", false}, {"value", text}}; }

// The door, once the set-up hook has stored the agent (the status answers then).
std::optional<DoorClient> set_up(DesktopProgram& program) {
  auto door = program.door();
  EXPECT_TRUE(door) << program.output();
  if (door && !eventually([&] { return invoke(*door, "get_status").value("ok", false); })) {
    ADD_FAILURE() << "the agent did not start: " << program.output();
    return std::nullopt;
  }
  return door;
}

json status(DoorClient& door) { return invoke(door, "get_status")["value"]; }

void quit(DoorClient& door, DesktopProgram& program) {
  door.call("quit");  // the process may end before the answer is written
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
}

TEST(DesktopSettings, ANewNameReachesTheStatusTheSettingsAndAPhone) {
  PrivateDisplay display;
  ASSERT_TRUE(display.start());
  DesktopProgram program;
  program.write_settings(&DesktopProgram::returning_user);  // phone-0, paired with "a token"
  program.start({{"DISPLAY", display.name()}, {"GDK_BACKEND", "x11"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  auto started = set_up(program);
  ASSERT_TRUE(started);
  DoorClient& door = *started;

  // Renamed from the real page, as its General section does.
  const std::string loaded = R"(return document.readyState === "complete" && typeof window.__CORVALIN_BRIDGE__ === "object";)";
  ASSERT_TRUE(eventually([&] { return door.call("eval", {{"script", loaded}}).value("result", json()) == true; }, 60s));
  EXPECT_EQ(door.result("eval", {{"script", R"(return await window.__CORVALIN_BRIDGE__.invoke("set_computer_name", {name: "Studio"});)"}}),
            nullptr);

  EXPECT_EQ(status(door)["computer_name"], "Studio");
  EXPECT_EQ(program.settings().computer_name, "Studio");
  auto phone = server::testing::TestPhone::connect(status(door)["port"].get<std::uint16_t>());
  ASSERT_TRUE(phone) << phone.error();
  ASSERT_TRUE((*phone)->send(json{{"type", "hello"}, {"device_id", "phone-0"}, {"device_name", "Pixel"},
                                  {"protocol_version", 1}, {"token", "a token"}}));
  const auto hello = (*phone)->receive_type("hello_ok");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["computer_name"], "Studio");
  quit(door, program);
}

// The program on the headless back-end for a user with a phone paired (the window stays hidden).
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    program.write_settings(&DesktopProgram::returning_user);
    program.start(headless);
    auto door = set_up(program);
    ASSERT_TRUE(door);
    started.emplace(std::move(*door));
  }

  DesktopProgram program;
  std::optional<DoorClient> started;
  DoorClient& door() { return *started; }
};

TEST_F(Headless, BluetoothStartsOnlyWithTheRadioOnAndAdvertisesTheComputersName) {
  DoorClient& door = this->door();

  door.result("world_bluetooth", {{"powered", false}});
  EXPECT_EQ(invoke(door, "set_bluetooth_enabled", {{"enabled", true}}), failed("Bluetooth is off or unavailable on this PC"));
  EXPECT_EQ(status(door)["bluetooth_enabled"], false);
  EXPECT_FALSE(program.settings().bluetooth_enabled);

  door.result("world_bluetooth", {{"powered", true}});
  EXPECT_EQ(invoke(door, "set_bluetooth_enabled", {{"enabled", true}}), succeeded(nullptr));
  json radio;
  EXPECT_TRUE(eventually([&] { return !(radio = door.result("world_bluetooth"))["advertising"].is_null(); })) << radio.dump();
  EXPECT_EQ(radio["advertising"]["local_name"], "Studio Mac");
  EXPECT_EQ(status(door)["bluetooth_enabled"], true);
  EXPECT_TRUE(program.settings().bluetooth_enabled);

  EXPECT_EQ(invoke(door, "set_bluetooth_enabled", {{"enabled", false}}), succeeded(nullptr));
  EXPECT_TRUE(eventually([&] { return (radio = door.result("world_bluetooth"))["advertising"].is_null(); })) << radio.dump();
  EXPECT_EQ(status(door)["bluetooth_enabled"], false);
  EXPECT_FALSE(program.settings().bluetooth_enabled);

  // Without CORVALIN_AUTOSTART_ENTRY this debug build left the autostart folder alone.
  EXPECT_FALSE(fs::exists(program.root() / ".config" / "autostart"));
  quit(door, program);
}

TEST(DesktopSettings, LaunchAtLoginFollowsTheSettingFromTheFirstStartOn) {
  DesktopProgram program;
  const fs::path autostart = program.root() / ".config" / "autostart";
  const fs::path entry = autostart / "Corvalin.desktop";
  program.start(headless_with_autostart);
  {
    auto started = set_up(program);
    ASSERT_TRUE(started);
    DoorClient& door = *started;
    // A first start: `autostart` is true by default, so the entry runs this very program.
    EXPECT_EQ(status(door)["autostart"], true);
    EXPECT_EQ(config::testing::Sandbox::read(entry),
              "[Desktop Entry]\nType=Application\nName=Corvalin\nExec=\"" + fs::canonical(CORVALIN_PROGRAM).string() + "\"\n");

    EXPECT_EQ(invoke(door, "set_autostart", {{"enabled", false}}), succeeded(nullptr));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(program.settings().autostart);
    quit(door, program);
  }

  // The stored setting is applied again at every start: even an entry that something else left
  // there goes.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Corvalin\nExec=/old/corvalin\n";
  program.start(headless_with_autostart);
  auto started = set_up(program);
  ASSERT_TRUE(started);
  DoorClient& door = *started;
  EXPECT_EQ(status(door)["autostart"], false);
  EXPECT_FALSE(fs::exists(entry));

  // A file where the autostart folder belongs: the system's refusal, and nothing stored.
  fs::remove(autostart);
  std::ofstream(autostart) << "in the way";
  const std::string stored = config::testing::Sandbox::read(program.config());
  EXPECT_EQ(invoke(door, "set_autostart", {{"enabled", true}}), failed("Not a directory (os error 20)"));
  EXPECT_EQ(config::testing::Sandbox::read(program.config()), stored);
  EXPECT_EQ(status(door)["autostart"], false);
  quit(door, program);
}

TEST_F(Headless, PermissionCommandsPromptAndOpenTheirPanes) {
  DoorClient& door = this->door();
  const std::string automation = "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
  const std::string accessibility = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  ASSERT_EQ(automation.size(), 74u);
  ASSERT_EQ(accessibility.size(), 77u);

  // Consent still needed, granted at the prompt: nothing to open.
  door.result("world_music", {{"permission", "consent_needed"}, {"consent_answer", true}});
  EXPECT_EQ(invoke(door, "request_music_automation"), succeeded(nullptr));
  EXPECT_EQ(door.result("world_music"), (json{{"permission", "granted"}, {"prompts", 1}}));
  EXPECT_EQ(status(door)["music_automation_granted"], true);
  EXPECT_EQ(program.opened(), "");

  // Denied: the Automation pane.
  door.result("world_music", {{"permission", "denied"}});
  EXPECT_EQ(invoke(door, "request_music_automation"), succeeded(nullptr));
  EXPECT_EQ(program.opened(), automation + "\n");
  EXPECT_EQ(door.result("world_music")["prompts"], 1);

  // Not trusted: one prompt, and the Accessibility pane.
  door.result("world_accessibility", {{"trusted", false}});
  EXPECT_EQ(invoke(door, "open_accessibility_settings"), succeeded(nullptr));
  EXPECT_EQ(program.opened(), automation + "\n" + accessibility + "\n");
  EXPECT_EQ(door.result("world_accessibility"), (json{{"trusted", false}, {"prompts", 1}}));
  quit(door, program);
}

}  // namespace
}  // namespace corvalin::desktop
