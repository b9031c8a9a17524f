// Updates from outside: the real program installed as a bundle in a temporary folder, a fake
// update host on loopback serving a newer signed package, and a fake notification service on the
// program's private session bus. The page checks for the update, watches its state, is told by a
// notification, and restarts into the new bundle.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "app/shell/tests/desktop_program.hpp"
#include "app/update/bundle.hpp"
#include "app/update/tests/update_fixtures.hpp"
#include "app/update/tests/update_host.hpp"

namespace corvalin::desktop {
namespace {

using namespace shell::testkit;
using update::testing::Entry;
using update::testing::Sandbox;
using update::testing::UpdateHost;

const std::string running_version = CORVALIN_PRODUCT_VERSION;
const std::string next_version = "0.2.9";  // as long as the running version's text

// A newer build of this program: a copy with its version text replaced in place (same length).
void write_newer_program(const fs::path& path) {
  std::string image = Sandbox::read(CORVALIN_PROGRAM);
  const std::string from = std::string(1, '\0') + running_version + std::string(1, '\0');
  const std::string to = std::string(1, '\0') + next_version + std::string(1, '\0');
  std::size_t replaced = 0;
  for (auto at = image.find(from); at != std::string::npos; at = image.find(from, at + 1), ++replaced)
    image.replace(at, from.size(), to);
  ASSERT_GT(replaced, 0u);
  std::ofstream(path, std::ios::binary) << image;
  fs::permissions(path, fs::perms::owner_all);
}

// Publishes `package` as release `version`, signed with the tests' key.
void publish(const UpdateHost& host, const Sandbox& sandbox, const std::string& version, const std::string& package) {
  host.put("package.tar.gz", package);
  const std::string signature = update::testing::sign(update::testing::test_key(), sandbox, package);
  host.put("latest.json", json{{"version", version},
                               {"notes", "Faster pairing"},
                               {"platforms", {{"linux-x86_64", {{"url", host.url("package.tar.gz")}, {"signature", signature}}}}}}
                              .dump());
}

std::string state_of(DoorClient& door) { return invoke(door, "get_status")["value"]["update"].value("state", ""); }

TEST(UpdateProcess, InstallsAnnouncesAndRestartsIntoTheNewBundle) {
  Sandbox sandbox;
  // The installed bundle: this program (linked, not copied) beside its version.
  const fs::path bundle = sandbox.root() / "Applications" / "Corvalin";
  fs::create_directories(bundle);
  fs::create_hard_link(CORVALIN_PROGRAM, bundle / "corvalin");
  sandbox.write("Applications/Corvalin/version", running_version + "\n");
  // The release: a bundle whose program starts the newer build (kept outside the package).
  write_newer_program(sandbox.root() / "newer-corvalin");
  const std::string package = update::testing::make_tar_gz(
      update::testing::bundle_entries("Corvalin", next_version, "#!/bin/sh\nexec '" + (sandbox.root() / "newer-corvalin").string() + "'\n"));
  UpdateHost host;
  publish(host, sandbox, next_version, package);
  host.hold("latest.json");
  host.hold("package.tar.gz");

  const fs::path record = sandbox.root() / "notifications.jsonl";
  DesktopProgram program;
  program.use_program(bundle / "corvalin");
  program.add_bus_service("org.freedesktop.Notifications",
                          std::string(DEBIAN_PYTHON) + " " + FAKE_NOTIFICATIONS + " " + record.string());
  program.write_settings([](config::Config& settings) {
    DesktopProgram::returning_user(settings);
    settings.ui_language = "de";
  });
  program.start({{"CORVALIN_SHELL_BACKEND", "headless"},
                 {"CORVALIN_UPDATE_MANIFEST_URL", host.url("latest.json")},
                 {"CORVALIN_UPDATE_PUBKEY", update::testing::test_key().pubkey()}});
  auto door = program.door();
  ASSERT_TRUE(door) << program.output();
  EXPECT_EQ(status_once_set_up(*door)["update"], (json{{"state", "idle"}}));

  // The page's check, watched step by step while the host holds each answer.
  auto checked = std::async(std::launch::async, [&program] {
    auto client = program.door();
    return client ? invoke(*client, "check_for_update") : json();
  });
  EXPECT_TRUE(eventually([&] { return state_of(*door) == "checking"; }));
  host.release("latest.json");
  EXPECT_TRUE(eventually([&] { return state_of(*door) == "downloading"; }));
  host.release("package.tar.gz");
  EXPECT_EQ(checked.get(), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke(*door, "get_status")["value"]["update"],
            (json{{"state", "ready"}, {"version", next_version}, {"notes", "Faster pairing"}}));
  EXPECT_EQ(Sandbox::read(bundle / "version"), next_version + "\n");

  // The notification in the settings' language; the server reads markup, so ">" came escaped.
  ASSERT_TRUE(eventually([&] { return fs::exists(record) && !Sandbox::read(record).empty(); })) << program.output();
  EXPECT_EQ(json::parse(Sandbox::read(record)),
            (json{{"title", "Corvalin"},
                  {"body", "Version " + next_version +
                               " ist bereit. Starten Sie Corvalin unter Einstellungen &gt; Über neu, um das Update abzuschließen."}}));

  // The restart never answers; the program that comes back is the new bundle's. The old door
  // closed when the program was replaced (nothing of it survives the exec), so the door that
  // answers next is the new program's.
  const json restarted = door->call("page_invoke", {{"command", "restart_to_update"}, {"args", json::object()}});
  EXPECT_TRUE(restarted.is_null()) << restarted.dump();
  // A door reached in the moment before the exec belongs to the old program and closes under the
  // call: connect again until the new program answers.
  json status;
  EXPECT_TRUE(eventually([&] {
    auto again = program.door();
    if (!again) return false;
    const json answer = again->call("page_invoke", {{"command", "get_status"}, {"args", json::object()}});
    const json page = answer.is_object() ? answer.value("result", json()) : json();
    if (!page.is_object() || !page.value("ok", false)) return false;
    status = page["value"];
    return status.value("version", "") == next_version;
  })) << program.output();
  EXPECT_EQ(status["version"], next_version);
  EXPECT_EQ(status["update"], (json{{"state", "idle"}}));

  // The old program's single-instance lock went with it: the new one holds it, so a further
  // start hands over to it (its hidden window comes forward) and ends.
  auto after = program.door();
  ASSERT_TRUE(after) << program.output();
  after->result("hide_window");
  ASSERT_TRUE(eventually([&] { return after->result("window_state")["visible"] == false; }));
  EXPECT_EQ(program.launch_again(60s), 0) << program.output();
  EXPECT_TRUE(eventually([&] { return after->result("window_state")["visible"] == true; })) << program.output();
}

TEST(UpdateProcess, ARunFromTheBuildTreeInstallsNothing) {
  Sandbox sandbox;
  UpdateHost host;
  publish(host, sandbox, next_version, update::testing::make_tar_gz(update::testing::bundle_entries("Corvalin", next_version)));
  DesktopProgram program({{"CORVALIN_SHELL_BACKEND", "headless"},
                          {"CORVALIN_UPDATE_MANIFEST_URL", host.url("latest.json")},
                          {"CORVALIN_UPDATE_PUBKEY", update::testing::test_key().pubkey()}});
  auto door = program.door();
  ASSERT_TRUE(door) << program.output();
  status_once_set_up(*door);
  EXPECT_EQ(invoke(*door, "check_for_update"), (json{{"ok", true}, {"value", nullptr}}));
  const json update = invoke(*door, "get_status")["value"]["update"];
  EXPECT_EQ(update["state"], "error");
  EXPECT_EQ(update["message"], std::string(update::not_installed_text));
  EXPECT_EQ(host.requests(), "/latest.json application/json\n");
}

}  // namespace
}  // namespace corvalin::desktop
