/*
 * Drives a whole App on the headless back-end through its page bridge, navigation filter, events,
 * window commands, web-process crashes and exit. The fixture builds the App with two plug-ins, one
 * managed Greeting, a recording opener and a command handler. It runs the loop on a thread of its
 * own and waits for the first run event before any test body starts. Tests post text as the page
 * would, using encode_page_call with the App's bridge key. They then poll the back-end's delivered
 * texts until a message with the matching id appears. TearDown asks the loop to exit and joins it.
 */
#include "app/shell/application.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "app/shell/bridge.hpp"
#include "app/shell/headless_backend.hpp"

namespace corvalin::shell {
// Declared here so the tests can hand the fixture asset table to build_application_context.
extern const EmbeddedAssetMap fixture_assets;
}

namespace corvalin::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Stores each URL it is asked to open instead of opening it. Both members take the lock because
// the test thread reads the list while the App, whose loop runs on another thread, may be adding
// to it.
class RecordingOpener final : public UrlOpener {
 public:
  Result<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    return {};
  }
  // Returns a copy so the caller can inspect the list without holding the lock.
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// Managed state that the set-up hook and the ManagedState test look up by its type.
struct Greeting {
  std::string text;
};

// An App on the headless back-end, its loop on a thread of its own that plays the main thread.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<HeadlessBackend>();
    // The raw pointer is kept before ownership moves into build, and the tests use it for as long
    // as the App lives.
    backend_ = backend.get();
    auto context = build_application_context(fixture_assets);
    // An ASSERT here only leaves SetUp, and gtest then skips the test body.
    ASSERT_TRUE(context.has_value());
    app_ = Builder()
               .plugin("single-instance")
               .plugin("opener")
               .manage(std::make_shared<Greeting>(Greeting{"hello"}))
               .url_opener(opener_)
               .invoke_handler([this](App&, Invocation call) {
                 if (call.command == "echo") {
                   call.responder.resolve(call.args);
                   return true;
                 }
                 if (call.command == "held") {
                   std::lock_guard lock(held_mutex_);
                   // The responder is parked unanswered so the test can settle it after the page
                   // has been replaced.
                   held_.emplace(std::move(call));  // answered later by the test
                   return true;
                 }
                 if (call.command == "silent") {
                   handled_silently_ = true;
                   // The App must still answer this call itself; the table expects unanswered_text
                   // for it.
                   return true;  // drops its responder without answering
                 }
                 return false;
               })
               .setup([this](App& app) -> Result<void, std::string> {
                 // Both flags are written on the loop thread and read by the test thread, hence
                 // the atomics.
                 setup_on_loop_ = backend_->on_main_thread();
                 setup_saw_greeting_ = app.state<Greeting>() != nullptr;
                 return {};
               })
               .build(std::move(*context), std::move(backend));
    loop_ = std::thread([this] {
      // run() blocks until the App exits. exit_code_ is read only after loop_ is joined, so it
      // needs no lock.
      exit_code_ = app_->run([this](App&, RunEvent event) {
        std::lock_guard lock(events_mutex_);
        run_events_.push_back(event);
      });
    });
    // Ready comes after the window and the set-up hook.
    ASSERT_TRUE(backend_->wait_for(
        [this](const HeadlessBackend&) {
          std::lock_guard lock(events_mutex_);
          return !run_events_.empty();
        },
        5s));
  }

  // The exit test joins the loop itself, so the joinable check keeps TearDown from calling exit
  // and join a second time.
  void TearDown() override {
    if (loop_.joinable()) {
      app_->exit(0);
      loop_.join();
    }
  }

  // Posts a call as the bridge would and waits for its answer.
  json call(std::string_view command, const json& args = json::object()) {
    // Ids start at 1 and grow per call; the replaced-document test resets next_id_ to 1 to mimic a
    // fresh page.
    const std::uint64_t id = next_id_++;
    backend_->page_posts(encode_page_call(app_->bridge_key(), id, command, args));
    json answer;
    const bool answered = backend_->wait_for(
        [&](const HeadlessBackend& b) {
          // Every delivered text is rescanned on each poll. Events have no "id", so only an answer
          // with this call's id stops the wait.
          for (const auto& text : b.delivered()) {
            auto message = json::parse(text);
            if (message.contains("id") && message["id"] == id) {
              answer = message;
              return true;
            }
          }
          return false;
        },
        5s);
    // On a timeout the answer stays a null JSON value, so the caller's checks fail instead of
    // throwing.
    EXPECT_TRUE(answered) << command;
    return answer;
  }

  // Everything the loop has done once a marker call posted after it is answered.
  void settle() { call("plugin:window|internal_toggle_maximize"); }

  // Shared with the App through url_opener, so the test sees every URL the App opens.
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<App> app_;
  std::thread loop_;
  int exit_code_ = -1;
  std::uint64_t next_id_ = 1;
  std::atomic<bool> handled_silently_{false};
  std::atomic<bool> setup_on_loop_{false};
  std::atomic<bool> setup_saw_greeting_{false};
  std::mutex events_mutex_;
  std::vector<RunEvent> run_events_;
  std::mutex held_mutex_;
  // Holds at most one parked "held" call and is guarded by held_mutex_.
  std::optional<Invocation> held_;
};

// The window starts created but hidden, at its configured title and minimum size. The injected
// script carries the bridge key as a quoted string. Plug-ins are listed in the order the Builder
// was given them.
TEST_F(ShellTest, StartsWithTheHiddenWindowAndTheBridgeInjected) {
  const WindowState state = backend_->window_state();
  EXPECT_TRUE(state.created);
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(state.uri, start_uri);
  EXPECT_EQ(state.title, "Corvalin");
  EXPECT_EQ(state.min_width, 680);
  EXPECT_EQ(state.min_height, 540);
  const std::string script = backend_->injected_script();
  EXPECT_NE(script.find("__CORVALIN_BRIDGE__"), std::string::npos);
  EXPECT_NE(script.find('"' + app_->bridge_key() + '"'), std::string::npos);
  EXPECT_TRUE(setup_on_loop_);
  EXPECT_TRUE(setup_saw_greeting_);
  EXPECT_EQ(app_->plugins(), (std::vector<std::string>{"single-instance", "opener"}));
}

TEST_F(ShellTest, EveryCallGetsExactlyOneAnswer) {
  struct Case {
    std::string command;
    json args;
    bool ok;
    json value;
  };
  // The cases cover the following outcomes. Command names match case-sensitively ("Echo" is not
  // found). Known plug-in commands outside the permissions get the ACL text, while an unknown
  // plug-in command is "not found". The opener refuses a file URL. A missing argument gets the
  // argument error. An allowed https URL answers ok with a null value.
  const Case cases[] = {
      {"echo", {{"requestId", "r-1"}}, true, {{"requestId", "r-1"}}},
      {"nope", json::object(), false, "command nope not found"},
      {"Echo", json::object(), false, "command Echo not found"},
      {"silent", json::object(), false, std::string(unanswered_text)},
      {"plugin:window|set_size", json::object(), false, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:updater|check", json::object(), false, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:app|version", json::object(), false, "command plugin:app|version not found"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", json::object(), false,
       "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required key url"},
      {"plugin:opener|open_url", {{"url", "https://store.example/app"}}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const json answer = call(c.command, c.args);
    EXPECT_EQ(answer["ok"], c.ok);
    EXPECT_EQ(answer["value"], c.value);
  }
  settle();
  std::size_t answers = 0;
  for (const auto& text : backend_->delivered()) answers += json::parse(text).contains("id");
  // The settle marker adds one answer to the table's answers. Any call answered twice, or not at
  // all, would move this count.
  EXPECT_EQ(answers, std::size(cases) + 1);
  // Only the one allowed URL reached the opener; the refused file URL never did.
  EXPECT_EQ(opener_->urls(), std::vector<std::string>{"https://store.example/app"});
}

TEST_F(ShellTest, MessagesWithoutTheKeyOrFromAnotherDocumentRunNothing) {
  // Three posts must run nothing. The first carries a key other than this launch's key. The second
  // is bare JSON with no key prefix. The third has the right key but is posted while an outside
  // page is loaded. The load back to start_uri is queued after it.
  backend_->page_posts(encode_page_call(std::string(64, '0'), 1, "silent", json::object()));
  backend_->page_posts(R"({"cmd":"silent"})");
  app_->on_main([](WindowBackend& backend) { backend.load("https://elsewhere.example/"); });
  backend_->page_posts(encode_page_call(app_->bridge_key(), 2, "silent", json::object()));
  app_->on_main([](WindowBackend& backend) { backend.load(start_uri); });
  settle();
  EXPECT_FALSE(handled_silently_);
  // Dropped messages get no answer at all, unlike refused ones, so only the marker's answer is
  // delivered.
  EXPECT_EQ(backend_->delivered().size(), 1u);  // the marker's answer only
}

TEST_F(ShellTest, OversizedMessagesAreRefusedWithAnAnswer) {
  // The string alone is max_ipc_message_bytes long, so the encoded message exceeds the limit. The
  // key and id are still valid, which is why an error answer comes back.
  const json answer = call("echo", {{"blob", std::string(max_ipc_message_bytes, 'x')}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["value"], ipc_too_large_text);
}

TEST_F(ShellTest, NavigationStaysOnTheAppAndClickedLinksGoToTheOpener) {
  struct Case {
    std::string uri;
    bool main_frame, user_link, new_window;
    bool loads;
    bool opened;
  };
  // App-origin main-frame loads proceed, and every other navigation is blocked. Only user-clicked
  // links, in the same window or in a new one, with a non-file URL reach the opener. Scripted
  // pop-ups and app-origin new windows are neither loaded nor opened.
  const Case cases[] = {
      {"corvalin://localhost/docs", true, false, false, true, false},
      {"https://elsewhere.example/", true, false, false, false, false},
      {"https://elsewhere.example/frame", false, false, false, false, false},
      {"https://store.example/clicked", true, true, false, false, true},
      {"file:///etc/passwd", true, true, false, false, false},
      {"https://store.example/popup", true, true, true, false, true},
      {"https://store.example/scripted-popup", true, false, true, false, false},
      {"corvalin://localhost/index.html", true, false, true, false, false},
  };
  std::size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::string before = backend_->window_state().uri;
    backend_->page_navigates(c.uri, c.main_frame, c.user_link, c.new_window);
    settle();
    EXPECT_EQ(backend_->window_state().uri, c.loads ? c.uri : before);
    if (c.opened) ++opened;
    // The expected opener count is cumulative across cases, so a missing open or an extra one
    // makes this wait time out.
    EXPECT_TRUE(backend_->wait_for([&](const HeadlessBackend&) { return opener_->urls().size() == opened; }, 5s));
    if (c.opened) {
      EXPECT_EQ(opener_->urls().back(), c.uri);
    }
  }
}

TEST_F(ShellTest, EventsReachOnlyTheirListenersAsJsonArguments) {
  // Each listen answers with a listener id, which later comes back in the event messages it
  // receives.
  const json first = call("plugin:event|listen", {{"event", "agent://event"}});
  const json other = call("plugin:event|listen", {{"event", "other"}});
  ASSERT_TRUE(first["ok"]);
  const std::uint64_t id = first["value"];
  // The device name holds a quote and a closing script tag, to check that the payload arrives as
  // JSON data unchanged.
  app_->emit("agent://event", {{"type", "pair_requested"}, {"device_name", "\"</script>"}});
  // Returns every delivered message that has an "event" field.
  const auto event_count = [&] {
    std::vector<json> events;
    for (const auto& text : backend_->delivered())
      if (auto m = json::parse(text); m.contains("event")) events.push_back(m);
    return events;
  };
  ASSERT_TRUE(backend_->wait_for([&](const HeadlessBackend&) { return event_count().size() == 1; }, 5s));
  const json event = event_count()[0];
  EXPECT_EQ(event["listener"], id);
  EXPECT_EQ(event["payload"]["device_name"], "\"</script>");
  EXPECT_NE(event["listener"], other["value"]);

  // Unlisten needs both the event name and the listener id. After it, the second emit must add no
  // message.
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "agent://event"}, {"eventId", id}})["ok"]);
  app_->emit("agent://event", {{"type", "client_connected"}});
  settle();
  EXPECT_EQ(event_count().size(), 1u);
}

TEST_F(ShellTest, ShowAndHideFromThePageMapTheWindowAtItsSize) {
  // Showing maps the window at its configured 920 by 740 size.
  EXPECT_TRUE(call("plugin:window|show")["ok"]);
  WindowState state = backend_->window_state();
  EXPECT_TRUE(state.visible);
  EXPECT_EQ(state.width, 920);
  EXPECT_EQ(state.height, 740);
  EXPECT_TRUE(call("plugin:window|hide")["ok"]);
  EXPECT_FALSE(backend_->window_state().visible);
}

// A reloaded page numbers its calls from 1 again: the answer to a call of the page before must
// not settle the new page's call that has the same id.
TEST_F(ShellTest, AnswersToTheCallsOfAReplacedDocumentAreNotDelivered) {
  // Call 1 of the first page is parked unanswered.
  backend_->page_posts(encode_page_call(app_->bridge_key(), 1, "held", json::object()));
  ASSERT_TRUE(backend_->wait_for(
      [this](const HeadlessBackend&) {
        std::lock_guard lock(held_mutex_);
        return held_.has_value();
      },
      5s));
  const int loads = backend_->load_count();
  // The crash reloads the page, which is seen as one more load.
  backend_->web_process_dies();
  ASSERT_TRUE(backend_->wait_for([&](const HeadlessBackend& b) { return b.load_count() == loads + 1; }, 5s));
  {
    std::lock_guard lock(held_mutex_);
    // Answering only after the reload means the stale answer, if delivered, would also carry id 1.
    held_->responder.resolve("from the page before");
  }
  next_id_ = 1;
  EXPECT_EQ(call("echo", {{"fresh", true}})["value"], (json{{"fresh", true}}));
  settle();
  std::vector<json> answers_to_one;
  for (const auto& text : backend_->delivered())
    if (auto message = json::parse(text); message.contains("id") && message["id"] == 1) answers_to_one.push_back(message);
  // Exactly one answer with id 1 must exist, and it must be the fresh page's echo.
  ASSERT_EQ(answers_to_one.size(), 1u);
  EXPECT_EQ(answers_to_one[0]["value"], (json{{"fresh", true}}));
}

TEST_F(ShellTest, ACrashedWebProcessReloadsThePage) {
  app_->on_main([](WindowBackend& backend) { backend.load("corvalin://localhost/docs"); });
  ASSERT_TRUE(backend_->wait_for([](const HeadlessBackend& b) { return b.window_state().uri.ends_with("/docs"); }, 5s));
  const int loads = backend_->load_count();
  backend_->web_process_dies();
  ASSERT_TRUE(backend_->wait_for([&](const HeadlessBackend& b) { return b.load_count() == loads + 1; }, 5s));
  // The reload goes to start_uri, not to the /docs page that was showing when the process died.
  EXPECT_EQ(backend_->window_state().uri, start_uri);
}

TEST_F(ShellTest, ExitRunsItsEventsAndEndsTheLoopWithItsCode) {
  // Only the first exit's code counts. The second call adds no events, so each of the three events
  // appears once.
  app_->exit(3);
  app_->exit(4);
  loop_.join();
  EXPECT_EQ(exit_code_, 3);
  std::lock_guard lock(events_mutex_);
  EXPECT_EQ(run_events_, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST(ManagedState, IsFoundByTypeAndAbsentTypesAreNot) {
  auto context = build_application_context(fixture_assets);
  ASSERT_TRUE(context.has_value());
  auto app = Builder().manage(std::make_shared<Greeting>(Greeting{"hi"})).build(std::move(*context),
                                                                                 std::make_unique<HeadlessBackend>());
  ASSERT_NE(app->state<Greeting>(), nullptr);
  EXPECT_EQ(app->state<Greeting>()->text, "hi");
  // A type that was never managed yields nullptr rather than an error.
  EXPECT_EQ(app->state<int>(), nullptr);
}

TEST(AppLife, TheLastOwnerBeingATaskOnItsOwnRuntimeStillEndsTheApp) {
  auto context = build_application_context(fixture_assets);
  ASSERT_TRUE(context.has_value());
  // Its managed state goes with the App's last member, so the test knows the end has run through.
  struct EndMark {
    // Its destructor runs only when the App's managed state is destroyed, which marks that the App
    // has fully ended.
    explicit EndMark(std::shared_ptr<std::atomic<bool>> flag) : ended(std::move(flag)) {}
    EndMark(const EndMark&) = delete;
    EndMark& operator=(const EndMark&) = delete;
    ~EndMark() { *ended = true; }
    std::shared_ptr<std::atomic<bool>> ended;
  };
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  auto app = Builder().manage(std::make_shared<EndMark>(ended)).build(std::move(*context),
                                                                       std::make_unique<HeadlessBackend>());
  ASSERT_FALSE(*ended);
  // Plainly on a worker (a spawned task's handle would hold a strand of the ending runtime).
  const auto worker = app->runtime().executor();
  // The App's only owner is moved into the coroutine's parameter, so the test holds no reference.
  // The reset inside the task drops the last one on the App's own worker.
  boost::asio::co_spawn(worker, [](std::shared_ptr<App> last) -> support::Task<void> {
    last.reset();
    co_return;
  }(std::move(app)), boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!*ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*ended);
}

}  // namespace
}  // namespace corvalin::shell
