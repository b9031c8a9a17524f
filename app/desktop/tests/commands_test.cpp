#include "app/desktop/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "app/desktop/platform.hpp"
#include "app/desktop/update_state.hpp"
#include "app/shell/headless_backend.hpp"

namespace corvalin::desktop {
namespace {

using namespace std::chrono_literals;
using shell::Json;

using Answer = std::pair<bool, Json>;

// The desktop's table on an application whose agent slot stays empty; calls are made as the
// framework makes them and their answers caught.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    shell::Builder builder;
    builder.manage(state_);
    builder.manage(std::make_shared<UpdateState>());
    builder.manage(std::make_shared<DesktopPlatform>());  // never asked: no agent runs
    auto context = shell::build_application_context(shell::embedded_assets);
    EXPECT_TRUE(context) << context.error();
    app_ = builder.build(std::move(*context), std::make_unique<shell::HeadlessBackend>());
  }

  // Hands the call to the table: nothing when it did not take it, else the answer's future.
  std::optional<std::future<Answer>> call(std::string command, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto answered = answer->get_future();
    shell::Invocation invocation{std::move(command), std::move(args), "settings",
                                 shell::Responder([answer](bool ok, const Json& value) { answer->set_value({ok, value}); })};
    if (!table_.dispatch(*app_, std::move(invocation))) return std::nullopt;
    return answered;
  }

  static Answer answer_of(std::future<Answer>& future) {
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(std::nullopt, nullptr);
  CommandTable table_ = desktop_commands();
  std::shared_ptr<shell::App> app_;
};

TEST_F(DispatcherTest, BeforeTheAgentIsStoredCommandsAnswerAfterTheirArgumentsAreRead) {
  struct Case {
    std::string command;
    Json args;
    Answer answer;
  };
  const std::string not_started = "agent not started";
  const Case cases[] = {
      {"get_status", Json::object(), {false, not_started}},
      {"list_paired", Json::object(), {false, not_started}},
      {"get_pending_pairing", {{"ignored", 1}}, {false, not_started}},
      {"remove_paired", {{"deviceId", "phone-1"}}, {false, not_started}},
      {"decide_pairing", {{"requestId", "r-1"}, {"allow", true}}, {false, not_started}},
      // The page's argument names are camelCase; a missing or mistyped one is the framework's refusal.
      {"remove_paired", {{"device_id", "phone-1"}},
       {false, "invalid args `deviceId` for command `remove_paired`: command remove_paired missing required key deviceId"}},
      {"decide_pairing", {{"requestId", "r-1"}},
       {false, "invalid args `allow` for command `decide_pairing`: command decide_pairing missing required key allow"}},
      {"decide_pairing", {{"requestId", 7}, {"allow", true}},
       {false, "invalid args `requestId` for command `decide_pairing`: invalid type: number, expected a string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto answered = call(c.command, c.args);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer_of(*answered), c.answer);
  }
  EXPECT_FALSE(state_->agent.held());
}

TEST_F(DispatcherTest, NamesWithoutACommandGoBackToTheFramework) {
  for (const char* name : {"Get_status", "get_status ", "Set_autostart", "begin_login", "status"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name));
  }
}

TEST_F(DispatcherTest, AgentCommandsQueueOnArrivalAndWaitForTheSlot) {
  auto held = state_->agent.try_lock();
  ASSERT_TRUE(held);
  auto first = call("get_status");
  auto second = call("list_paired");
  ASSERT_TRUE(first && second);
  // Their places are taken as the calls arrive, before their tasks run.
  EXPECT_EQ(state_->agent.waiting(), 2u);
  // A call whose arguments do not read is refused without waiting for the slot.
  auto refused = call("decide_pairing", {{"requestId", "r-1"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(answer_of(*refused).first);
  EXPECT_EQ(first->wait_for(0s), std::future_status::timeout);
  held->release();
  EXPECT_EQ(answer_of(*first), (Answer{false, "agent not started"}));
  EXPECT_EQ(answer_of(*second), (Answer{false, "agent not started"}));
}

}  // namespace
}  // namespace corvalin::desktop
