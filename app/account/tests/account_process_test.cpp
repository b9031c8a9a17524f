// The account in the real program: the debug build with the fake web API, a real gnome-keyring
// on a private bus (with a private HOME) and the recording URL opener; the page's calls made
// through the control door.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/account/tests/fake_web_api.hpp"
#include "app/account/tests/private_keyring.hpp"
#include "app/shell/tests/desktop_program.hpp"

namespace corvalin::account {
namespace {

using namespace shell::testkit;

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class AccountProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keyring_.ready()) << "no private gnome-keyring"; }

  fs::path home() const {
    for (const auto& [name, value] : keyring_.env())
      if (name == "HOME") return value;
    return {};
  }

  // Starts the program on the keyring's bus and home, talking to `api`.
  void start(const std::string& api) {
    const fs::path opener = home() / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home() / "opened.txt").string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    socket_ = home() / "door" / "sock";
    auto env = keyring_.env();
    fs::create_directories(home() / "tmp");
    env.insert(env.end(), {{"XDG_STATE_HOME", (home() / ".state").string()},
                           {"TMPDIR", (home() / "tmp").string()},
                           {"CORVALIN_CONTROL_SOCKET", socket_.string()},
                           {"CORVALIN_URL_OPENER", opener.string()},
                           {"CORVALIN_SHELL_BACKEND", "headless"},
                           {"CORVALIN_API_URL", api},
                           {"CORVALIN_LOG", "debug"},
                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home() / "no-system-bus").string()}});
    program_ = RunningChild::start({CORVALIN_PROGRAM, {}, env});
    ASSERT_TRUE(program_);
    program_->drain();
    auto door = DoorClient::connect(socket_, patience);
    ASSERT_TRUE(door) << program_->output();
    door_.emplace(std::move(*door));
    ASSERT_TRUE(eventually([&] { return invoke("get_status").value("ok", false); })) << program_->output();
  }

  json invoke(const std::string& command, const json& args = json::object()) {
    return shell::testkit::invoke(*door_, command, args);
  }
  json status() { return invoke("get_status")["value"]; }

  // Quits through the door's quit, or by sending `stop_signal` when one is given.
  void quit(int stop_signal = 0) {
    if (stop_signal != 0) ::kill(program_->child().pid(), stop_signal);
    else door_->call("quit");
    EXPECT_EQ(program_->wait_exit(patience), 0) << program_->output();
    door_.reset();
  }

  // The telemetry events the fake received, as objects (with the bearer when one came).
  std::vector<json> events() {
    std::vector<json> out;
    for (const auto& request : fake_.requests_to("/telemetry/events")) {
      json event = json::parse(request.body);
      if (request.headers.count("authorization")) event["(authorization)"] = request.headers.at("authorization");
      out.push_back(std::move(event));
    }
    return out;
  }
  std::optional<json> event(const std::string& name, std::size_t nth = 0) {
    for (const auto& e : events())
      if (e["event"] == name && nth-- == 0) return e;
    return std::nullopt;
  }

  // Everything the program wrote: its outputs and its log files.
  std::string written() {
    std::string all = program_ ? program_->output() : "";
    const fs::path logs = home() / ".state" / "Corvalin" / "logs";
    if (fs::exists(logs))
      for (const auto& file : fs::directory_iterator(logs)) all += read_all(file.path());
    return all;
  }

  testing::FakeWebApi fake_;
  testing::PrivateKeyring keyring_;
  fs::path socket_;
  std::unique_ptr<RunningChild> program_;
  std::optional<DoorClient> door_;
};

TEST_F(AccountProcessTest, SignInStaysAcrossARestartIsRenewedAndEndsWithSignOut) {
  start(fake_.url());
  EXPECT_EQ(status()["login_configured"], true);
  EXPECT_EQ(status()["account"], nullptr);
  ASSERT_TRUE(eventually([&] { return event("desktop_started").has_value(); })) << written();
  EXPECT_EQ((*event("desktop_started"))["membership_status"], "guest");
  EXPECT_TRUE(event("desktop_installed"));

  ASSERT_EQ(invoke("begin_login", {{"provider", "google"}}), (json{{"ok", true}, {"value", nullptr}}));
  const std::string opened = read_all(home() / "opened.txt");
  EXPECT_TRUE(opened.starts_with("https://accounts.google.com/signin?state=")) << opened;
  EXPECT_EQ(invoke("poll_login")["value"], false);
  fake_.complete_sign_in("Ada", "google");
  EXPECT_EQ(invoke("poll_login"), (json{{"ok", true}, {"value", true}}));
  const std::string pair_1 = R"({"accessToken":"access-1","refreshToken":"refresh-1"})";
  EXPECT_EQ(keyring_.lookup("Corvalin", fake_.url()), pair_1);
  EXPECT_EQ(status()["account"], (json{{"provider", "google"}, {"display_name", "Ada"}}));
  const auto login = event("desktop_login");
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["(authorization)"], "Bearer access-1");
  EXPECT_EQ(login->count("membership_status"), 0u);

  quit();
  const auto stopped = event("desktop_stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->count("(authorization)"), 0u);

  // A restart is signed in.
  start(fake_.url());
  ASSERT_TRUE(eventually([&] { return event("desktop_started", 1).has_value(); })) << written();
  EXPECT_EQ((*event("desktop_started", 1))["membership_status"], "member");
  EXPECT_TRUE(eventually([&] { return status()["account"] == json{{"provider", "google"}, {"display_name", "Ada"}}; }));
  EXPECT_FALSE(event("desktop_installed", 1)) << "delivered once, reported once";

  // A refused access token is renewed: a new pair in the keyring.
  fake_.expire_access();
  EXPECT_EQ(invoke("refresh_account"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(keyring_.lookup("Corvalin", fake_.url()), R"({"accessToken":"access-2","refreshToken":"refresh-2"})");

  // Refused twice: signed out, the item deleted.
  fake_.script({{"path", "/me"}, {"status", 401}});
  fake_.script({{"path", "/auth/refresh"}, {"status", 401}});
  EXPECT_EQ(invoke("refresh_account")["ok"], true);
  EXPECT_EQ(keyring_.lookup("Corvalin", fake_.url()), std::nullopt);
  EXPECT_EQ(status()["account"], nullptr);

  // Signed in again, then signed out from the page.
  ASSERT_EQ(invoke("begin_login", {{"provider", "apple"}})["ok"], true);
  fake_.complete_sign_in("Bo", "apple");
  ASSERT_EQ(invoke("poll_login")["value"], true);
  EXPECT_EQ(status()["account"], (json{{"provider", "apple"}, {"display_name", "Bo"}}));
  const std::string refresh = fake_.state()["pair"]["refreshToken"];
  EXPECT_EQ(invoke("logout"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(keyring_.lookup("Corvalin", fake_.url()), std::nullopt);
  EXPECT_EQ(status()["account"], nullptr);
  const auto logouts = fake_.requests_to("/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, R"({"refreshToken":")" + refresh + R"("})");
  quit();

  // No token is ever written to a log or an output.
  const std::string all = written();
  for (const std::string token : {"access-1", "refresh-1", "access-2", "refresh-2", "access-3", "refresh-3"})
    EXPECT_EQ(all.find(token), std::string::npos) << token;
}

TEST_F(AccountProcessTest, AStopSignalQuitsAsQuitDoesWithTheExitSteps) {
  std::size_t nth = 0;
  for (const int stop_signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(stop_signal);
    start(fake_.url());
    ASSERT_TRUE(eventually([&] { return event("desktop_started", nth).has_value(); })) << written();
    // The exit skips its steps while the agent slot is busy, as it is while the first start saves
    // that "desktop_installed" went out. Once saved, a command that waits for the slot returns
    // only after that save has let go of it.
    ASSERT_TRUE(eventually([&] { return read_all(home() / ".config" / "Corvalin" / "config.json").find(
                                            R"("telemetry_install_reported": true)") != std::string::npos; }))
        << written();
    EXPECT_EQ(invoke("get_status")["ok"], true);
    quit(stop_signal);
    EXPECT_TRUE(event("desktop_stopped", nth)) << written();
    ++nth;
  }
}

TEST_F(AccountProcessTest, WithoutAUsableWebApiSignInIsNotConfiguredAndNothingIsSent) {
  start("ftp://127.0.0.1/");
  EXPECT_EQ(status()["login_configured"], false);
  EXPECT_EQ(invoke("begin_login", {{"provider", "google"}}),
            (json{{"ok", false}, {"value", "Sign-in is not configured for this build yet. You can continue as a guest."}}));
  quit();
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace corvalin::account
