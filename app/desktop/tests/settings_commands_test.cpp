// The settings and permission commands through the desktop's dispatcher on a headless
// application, with the simulated Mac's Music and Accessibility and stand-ins for the login item
// and the URL opener. The agent is never stored here: the commands that need it are tried end
// to end by desktop_settings_test.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/commands.hpp"
#include "app/desktop/permission_commands.hpp"
#include "app/desktop/platform.hpp"
#include "app/desktop/update_state.hpp"
#include "app/shell/headless_backend.hpp"
#include "platform/sim/accessibility.hpp"
#include "platform/sim/music.hpp"

namespace corvalin::desktop {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using Answer = std::pair<bool, Json>;
using platform::sim::MusicPermission;

// Records what it was asked; answers `failure` when one is set.
class Recorder {
 public:
  // The call is appended before the failure is checked, so a failing call still counts; the test
  // below counts three login-item calls for that reason.
  Result<void, std::string> record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
    if (failure_) return make_unexpected(*failure_);
    return {};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 private:
  // Mutable so that the const calls() can lock too. The lock guards the list while commands,
  // answered through a future, may record from another thread.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> failure_;
};

// Each URL is recorded exactly as it was passed, so the tests can compare it with the
// settings-pane constants.
struct FakeOpener final : shell::UrlOpener, Recorder {
  Result<void, std::string> open_url(std::string_view url) override { return record(std::string(url)); }
};

// Records the direction of each switch by name, in the order it was asked.
struct FakeLoginItem final : shell::LoginItem, Recorder {
  Result<void, std::string> enable() override { return record("enable"); }
  Result<void, std::string> disable() override { return record("disable"); }
};

// The simulated Music is marked as running before anything is built, so its permission queries
// succeed unless a test stops it. The builder registers the state, a fresh UpdateState, a platform
// made of the two simulations, both fakes, and the desktop command table as the invoke handler.
// The application is then built on the headless back-end.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    music_->set_running(true);
    shell::Builder builder;
    builder.manage(state_)
        .manage(std::make_shared<UpdateState>())
        .manage(std::make_shared<DesktopPlatform>(DesktopPlatform{.accessibility = accessibility_, .apple_events = music_}))
        .url_opener(opener_)
        .login_item(login_item_)
        .invoke_handler(invoke_handler(desktop_commands()));
    // Built from the embedded assets; a failure is reported with its error text.
    auto context = shell::build_application_context(shell::embedded_assets);
    EXPECT_TRUE(context) << context.error();
    app_ = builder.build(std::move(*context), std::make_unique<shell::HeadlessBackend>());
  }

  // The call as the framework hands it over, and its answer.
  Answer call(std::string command, Json args = Json::object()) {
    // The responder fulfils the promise with the command's answer. The test then waits up to 20
    // seconds for it to be ready before reading it.
    std::promise<Answer> answer;
    auto answered = answer.get_future();
    shell::Invocation invocation{std::move(command), std::move(args), "settings",
                                 shell::Responder([&answer](bool ok, const Json& value) { answer.set_value({ok, value}); })};
    EXPECT_TRUE(table_.dispatch(*app_, std::move(invocation)));
    EXPECT_EQ(answered.wait_for(20s), std::future_status::ready);
    return answered.get();
  }

  // Built with no agent and never given one here. That is why the name and Bluetooth commands
  // answer "agent not started", and why agent.held() stays false.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(std::nullopt, nullptr);
  std::shared_ptr<platform::sim::SimMusic> music_ = std::make_shared<platform::sim::SimMusic>();
  std::shared_ptr<platform::sim::SimAccessibility> accessibility_ = std::make_shared<platform::sim::SimAccessibility>();
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeLoginItem> login_item_ = std::make_shared<FakeLoginItem>();
  // A table of its own: call dispatches through this one against app_, not through the handler
  // given to the builder.
  CommandTable table_ = desktop_commands();
  std::shared_ptr<shell::App> app_;
};

// Only set_autostart goes through without an agent, and each switch reaches the login item in
// turn: first "disable", then "enable".
TEST_F(SettingsCommands, BeforeTheAgentRunsOnlyTheLoginItemCanBeSwitched) {
  const std::string not_started = "agent not started";
  EXPECT_EQ(call("set_computer_name", {{"name", "Studio"}}), (Answer{false, not_started}));
  EXPECT_EQ(call("set_bluetooth_enabled", {{"enabled", true}}), (Answer{false, not_started}));
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}), (Answer{true, nullptr}));
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), (Answer{true, nullptr}));
  EXPECT_EQ(login_item_->calls(), (std::vector<std::string>{"disable", "enable"}));

  // A mistyped argument is the framework's refusal; the login item is not touched.
  EXPECT_EQ(call("set_autostart", {{"enabled", "yes"}}),
            (Answer{false, "invalid args `enabled` for command `set_autostart`: invalid type: string, expected a boolean"}));
  // An empty object leaves out the required "name", and the framework's text names both the key
  // and the command.
  EXPECT_EQ(call("set_computer_name", Json::object()),
            (Answer{false, "invalid args `name` for command `set_computer_name`: command set_computer_name missing required key name"}));
  // The plug-in's failure is the answer.
  login_item_->fail_with("Not a directory (os error 20)");
  // The login item's error text comes back unchanged as the answer. The count is 3 (disable,
  // enable, the failing enable), because the mistyped call was refused before it reached the login
  // item.
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), (Answer{false, "Not a directory (os error 20)"}));
  EXPECT_EQ(login_item_->calls().size(), 3u);
  EXPECT_FALSE(state_->agent.held());
}

// A prompt appears only when consent is still needed. The Automation pane opens whenever
// permission does not end up granted, including Denied, which opens the pane without a prompt.
TEST_F(SettingsCommands, MusicAutomationOpensItsPaneUnlessItIsGranted) {
  struct Case {
    std::string name;
    MusicPermission permission;
    bool user_grants;
    std::uint64_t prompts;
    bool pane_opened;
  };
  const Case cases[] = {
      {"granted before", MusicPermission::Granted, false, 0, false},
      {"granted at the prompt", MusicPermission::ConsentNeeded, true, 1, false},
      {"declined at the prompt", MusicPermission::ConsentNeeded, false, 1, true},
      {"declined before: no prompt", MusicPermission::Denied, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    music_->set_permission(c.permission);
    music_->set_consent_answer(c.user_grants);
    // The simulation's prompt count and the opener's list carry over from one case to the next, so
    // each case compares differences from these values.
    const auto prompts_before = music_->prompts();
    const auto opened_before = opener_->calls().size();
    EXPECT_EQ(call("request_music_automation"), (Answer{true, nullptr}));
    EXPECT_EQ(music_->prompts() - prompts_before, c.prompts);
    const auto opened = opener_->calls();
    // An ASSERT, so that back() is read only after the expected open has been confirmed.
    ASSERT_EQ(opened.size() - opened_before, c.pane_opened ? 1u : 0u);
    if (c.pane_opened) {
      EXPECT_EQ(opened.back(), automation_settings_url);
    }
  }
  // Music not running: the query fails, which leads to the pane too.
  music_->set_running(false);
  EXPECT_EQ(call("request_music_automation"), (Answer{true, nullptr}));
  EXPECT_EQ(opener_->calls().back(), automation_settings_url);
}

// The pane opens in both cases, and a prompt appears only for the untrusted one. So there are
// exactly two opens in total, each of them the Accessibility URL.
TEST_F(SettingsCommands, AccessibilityAlwaysOpensItsPanePromptingOnlyWhenNotTrusted) {
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    accessibility_->set_trusted(trusted);
    const int prompts_before = accessibility_->prompts();
    EXPECT_EQ(call("open_accessibility_settings"), (Answer{true, nullptr}));
    EXPECT_EQ(accessibility_->prompts() - prompts_before, trusted ? 0 : 1);
    EXPECT_EQ(opener_->calls().back(), accessibility_settings_url);
  }
  EXPECT_EQ(opener_->calls().size(), 2u);
}

// Denied sends the Music command to the opener, so both commands reach the failing opener, and
// each answers with its text unchanged.
TEST_F(SettingsCommands, APaneThatCannotBeOpenedAnswersTheOpenersText) {
  opener_->fail_with("the URL opener failed: exit status: 4");
  music_->set_permission(MusicPermission::Denied);
  const Answer failed{false, "the URL opener failed: exit status: 4"};
  EXPECT_EQ(call("request_music_automation"), failed);
  EXPECT_EQ(call("open_accessibility_settings"), failed);
}

}  // namespace
}  // namespace corvalin::desktop
