#include "app/door/shell_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/headless_backend.hpp"

namespace corvalin::door {
namespace {

using namespace std::chrono_literals;

// The headless back-end, but the page's first document starts only when the test says so, as a
// web view's does some time after its window was made (the headless one starts it at once).
class LateFirstDocument final : public shell::WindowBackend {
 public:
  // Any thread: the first document starts, on the main thread.
  void first_document_starts() {
    page_.post([this] { first_document_(); });
  }

  void create_window(const shell::SettingsWindowConfig& config, const shell::EmbeddedAssetMap& assets,
                     std::string bridge_script, std::string start, shell::BackendHooks hooks) override {
    first_document_ = std::exchange(hooks.document_started, nullptr);
    page_.create_window(config, assets, std::move(bridge_script), std::move(start), std::move(hooks));
  }

  void post(std::function<void()> work) override { page_.post(std::move(work)); }
  bool on_main_thread() const override { return page_.on_main_thread(); }
  void show_window() override { page_.show_window(); }
  void hide_window() override { page_.hide_window(); }
  void request_close() override { page_.request_close(); }
  void destroy_window() override { page_.destroy_window(); }
  void move_window(int x, int y) override { page_.move_window(x, y); }
  std::vector<shell::MonitorArea> monitors() const override { return page_.monitors(); }
  shell::WindowState window_state() const override { return page_.window_state(); }
  void load(std::string_view uri) override { page_.load(uri); }
  void deliver_to_page(std::string json_text) override { page_.deliver_to_page(std::move(json_text)); }
  void evaluate_script(std::string script, std::function<void(Result<std::string, std::string>)> done) override {
    page_.evaluate_script(std::move(script), std::move(done));
  }
  void snapshot_png(std::function<void(Result<std::string, std::string>)> done) override {
    page_.snapshot_png(std::move(done));
  }
  Result<void, std::string> create_tray(const shell::TrayLayout& layout,
                                        std::function<void(std::string_view)> chosen) override {
    return page_.create_tray(layout, std::move(chosen));
  }
  Result<void, std::string> set_menu_item_text(std::string_view item_id, std::string_view text) override {
    return page_.set_menu_item_text(item_id, text);
  }
  shell::TrayState tray_state() const override { return page_.tray_state(); }
  int run(std::function<void()> ready) override { return page_.run(std::move(ready)); }
  void quit(int exit_code) override { page_.quit(exit_code); }

 private:
  shell::HeadlessBackend page_;
  std::function<void()> first_document_;  // main thread only
};

// The desktop's App on that back-end with the door's page commands; its loop on a thread of its
// own that plays the main thread. The page's command `note` keeps its arguments and answers them.
class PageCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<LateFirstDocument>();
    backend_ = backend.get();
    auto context = shell::build_application_context(shell::embedded_assets);
    ASSERT_TRUE(context.has_value()) << context.error();
    app_ = shell::Builder()
               .invoke_handler([this](shell::App&, shell::Invocation call) {
                 if (call.command != "note") return false;
                 noted_.push_back(call.args);
                 call.responder.resolve(call.args);
                 return true;
               })
               .build(std::move(*context), std::move(backend));
    add_shell_commands(registry_, app_);
    loop_ = std::thread([this] { app_->run([](shell::App&, shell::RunEvent) {}); });
  }

  void TearDown() override {
    if (loop_.joinable()) {
      app_->exit(0);
      loop_.join();
    }
  }

  // The door's call `page_invoke` of `note` with `args`, on `door`.
  std::future<Answer> note(boost::asio::io_context& door, const Json& args) {
    const DoorCommand* page_invoke = registry_.find("page_invoke");
    EXPECT_NE(page_invoke, nullptr);
    return boost::asio::co_spawn(door, (*page_invoke)(Json{{"command", "note"}, {"args", args}}, nullptr),
                                 boost::asio::use_future);
  }

  LateFirstDocument* backend_ = nullptr;
  std::shared_ptr<shell::App> app_;
  DoorRegistry registry_;
  std::thread loop_;
  std::vector<Json> noted_;  // main thread, until its answers are in
};

TEST_F(PageCallsTest, CallsMadeBeforeThePagesFirstDocumentAreAnsweredInItInTheirOrder) {
  // The door's runtime, run by hand here: both calls are queued for the main thread before the
  // first document starts there. Handed to the shell at once, they would be answered to the
  // document before it, and their answers dropped.
  boost::asio::io_context door;
  const auto busy = boost::asio::make_work_guard(door);
  std::vector<std::future<Answer>> answers;
  for (int n : {1, 2}) answers.push_back(note(door, Json{{"n", n}}));
  door.poll();
  backend_->first_document_starts();

  // Run until every call has its answer (a call the page never answers ends at the door's limit).
  const auto answered = [&answers] {
    return std::all_of(answers.begin(), answers.end(),
                       [](const auto& answer) { return answer.wait_for(0s) == std::future_status::ready; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!answered() && door.run_one_until(deadline) != 0) {
  }
  ASSERT_TRUE(answered());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const Answer answer = answers[i].get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"ok", true}, {"value", {{"n", i + 1}}}}));
  }
  EXPECT_EQ(noted_, (std::vector<Json>{{{"n", 1}}, {{"n", 2}}}));
}

}  // namespace
}  // namespace corvalin::door
