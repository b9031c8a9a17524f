// The window's life in the shell: close requests, the tray, reopening, the saved position and
// the single running instance, on the headless back-end.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/shell/application.hpp"
#include "app/shell/headless_backend.hpp"
#include "core/config/tests/sandbox.hpp"

namespace corvalin::shell {
// The asset map every test here builds its application context from.
extern const EmbeddedAssetMap fixture_assets;
}

namespace corvalin::shell {
namespace {

using namespace std::chrono_literals;

// An App on the headless back-end with the window-state plug-in, its loop on a thread of its own.
class Running {
 public:
  // Builds the App with the window-state plug-in writing to state_file, runs the caller's setup
  // inside the builder's setup step, and starts the run loop on its own thread. The constructor
  // returns only after the first run event arrives, so every test begins with the loop already
  // running.
  explicit Running(const std::filesystem::path& state_file, std::function<void(App&)> setup = {}) {
    auto backend = std::make_unique<HeadlessBackend>();
    // The raw pointer is taken before the unique_ptr is moved into build; tests drive and inspect
    // the back-end through it while the App owns it.
    backend_ = backend.get();
    auto context = build_application_context(fixture_assets);
    EXPECT_TRUE(context.has_value());
    app_ = Builder()
               .window_state(state_file)
               .setup([setup](App& app) -> Result<void, std::string> {
                 if (setup) setup(app);
                 return {};
               })
               .build(std::move(*context), std::move(backend));
    loop_ = std::thread([this] {
      // run blocks until the app exits; its code lands in an atomic so ended() can poll it from
      // the test thread, and events are appended under mutex_ because tests read them
      // concurrently.
      exit_code_ = app_->run([this](App&, RunEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
      });
    });
    // The first event is the ready event, so this wait means the loop has started.
    EXPECT_TRUE(wait([this] { return !events().empty(); }));
  }
  // Stopping here ends and joins the loop before members go away, so the loop never outlives the
  // App it runs.
  ~Running() { stop(); }

  void stop() {
    // A second stop does nothing: the thread is no longer joinable after the first join.
    if (!loop_.joinable()) return;
    app_->exit(0);
    loop_.join();
  }
  // exit_code_ starts at -1, so any value of 0 or more means run has returned.
  bool ended() { return wait([this] { return exit_code_ >= 0; }); }
  // Returned by value under the lock, so callers get a snapshot the loop thread cannot change
  // under them.
  std::vector<RunEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait(const std::function<bool()>& done) {
    // Returns false when the condition is still false after ten seconds, which the tests turn into
    // failed assertions.
    return backend_->wait_for([&](const HeadlessBackend&) { return done(); }, 10s);
  }
  // Runs `work` on the main thread and waits for it.
  void on_main(std::function<void(App&)> work) {
    // `done` lives on this stack frame and is captured by reference; the wait below keeps the
    // frame alive until the work has run on the main thread.
    std::atomic<bool> done{false};
    app_->on_main([&](WindowBackend&) {
      work(*app_);
      done = true;
    });
    ASSERT_TRUE(wait([&] { return done.load(); }));
  }

  HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<App> app_;
  std::atomic<int> exit_code_{-1};

 private:
  std::thread loop_;
  std::mutex mutex_;
  std::vector<RunEvent> events_;
};

class WindowLife : public ::testing::Test {
 protected:
  // The saved window positions live in a hidden JSON file under the sandbox's settings folder.
  std::filesystem::path state_file() const { return sandbox_.root() / "settings" / ".window-state.json"; }
  config::testing::Sandbox sandbox_;
};

TEST_F(WindowLife, AClosePreventedByAListenerKeepsTheAppElseTheAppEnds) {
  {
    Running run(state_file(), [](App& app) {
      // The listener vetoes the close and hides the window instead, so a close request leaves the
      // window created but invisible and the app running.
      ASSERT_TRUE(app.on_window_event("settings", [](App& app, const WindowEvent& event) {
        if (event.kind != WindowEvent::CloseRequested) return;
        event.prevent_close();
        app.hide_window();
      }));
      // Registering for a label with no window is refused.
      EXPECT_FALSE(app.on_window_event("other", [](App&, const WindowEvent&) {}));
    });
    run.app_->show_window();
    ASSERT_TRUE(run.wait([&] { return run.backend_->window_state().visible; }));
    run.on_main([](App&) {});
    // Issued on the main thread through the back-end, like a close from the window system rather
    // than from the app.
    run.app_->on_main([](WindowBackend& backend) { backend.request_close(); });
    ASSERT_TRUE(run.wait([&] { return !run.backend_->window_state().visible; }));
    EXPECT_TRUE(run.backend_->window_state().created);
    // Still -1: the loop did not end.
    EXPECT_EQ(run.exit_code_, -1);
  }
  // Without a listener the same close request ends the app with exit code 0 and destroys the
  // window.
  Running run(state_file());
  run.app_->on_main([](WindowBackend& backend) { backend.request_close(); });
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(run.exit_code_, 0);
  EXPECT_FALSE(run.backend_->window_state().created);
}

TEST_F(WindowLife, TrayChoicesReachTheHandlerAndTextsChangeFromAnyThread) {
  Running run(state_file());
  std::mutex mutex;
  std::vector<std::string> chosen;
  std::vector<MenuItem> items;
  run.on_main([&](App& app) {
    auto created = app.create_tray({.items = {{"open", "Open"}, {"quit", "Quit"}}},
                                   [&](App&, std::string_view id) {
                                     std::lock_guard lock(mutex);
                                     chosen.emplace_back(id);
                                   });
    ASSERT_TRUE(created) << created.error();
    items = *created;
  });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].id, "quit");

  // "elsewhere" is not a tray item yet still reaches the handler; all three choices arrive in the
  // order made.
  for (const char* id : {"quit", "elsewhere", "open"}) run.backend_->choose_menu_item(id);
  ASSERT_TRUE(run.wait([&] {
    std::lock_guard lock(mutex);
    return chosen.size() == 3;
  }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "elsewhere", "open"}));

  std::atomic<int> answered{0};
  // Called from the test thread, not the main thread. Each expected outcome adds 1 and each
  // unexpected one adds 100, so a total of exactly 2 means the real item succeeded and the unknown
  // item "gone" failed.
  run.app_->set_menu_item_text(items[0], "Öffnen", [&](Result<void, std::string> done) { answered += done ? 1 : 100; });
  run.app_->set_menu_item_text(MenuItem{"gone"}, "x", [&](Result<void, std::string> done) { answered += done ? 100 : 1; });
  ASSERT_TRUE(run.wait([&] { return answered == 2; }));
  const TrayState tray = run.backend_->tray_state();
  ASSERT_TRUE(tray.created);
  // Only the renamed item changed; the other keeps its text.
  EXPECT_EQ(tray.items[0].text, "Öffnen");
  EXPECT_EQ(tray.items[1].text, "Quit");
}

TEST_F(WindowLife, AReopenSaysWhetherAWindowIsVisible) {
  Running run(state_file());
  // With the window hidden the reopen event carries false; after show_window the same click
  // carries true.
  run.backend_->dock_clicked();
  ASSERT_TRUE(run.wait([&] { return run.events().size() == 2; }));
  run.app_->show_window();
  run.backend_->dock_clicked();
  ASSERT_TRUE(run.wait([&] { return run.events().size() == 3; }));
  // The ready event always comes first, which is why the waits above count two and three events.
  EXPECT_EQ(run.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent(RunEvent::Reopen, false),
                                                 RunEvent(RunEvent::Reopen, true)}));
}

TEST_F(WindowLife, ThePositionIsSavedOnHideAndRestoredOnlyOntoAMonitor) {
  {
    Running run(state_file());
    run.app_->show_window();
    run.app_->on_main([](WindowBackend& backend) { backend.move_window(123, 77); });
    run.app_->hide_window();
    // The position is written when the window hides and the write is not awaited, so the test
    // polls for the file.
    ASSERT_TRUE(run.wait([&] { return std::filesystem::exists(state_file()); }));
    // Keyed by window label, holding only x and y.
    EXPECT_EQ(config::testing::Sandbox::read(state_file()), R"({"settings":{"x":123,"y":77}})");
  }
  Running run(state_file());
  // A fresh run reads the file back and moves the window to the saved point, because the default
  // monitors contain it.
  run.on_main([](App& app) { app.restore_window_position("settings"); });
  EXPECT_EQ(run.backend_->window_state().x, 123);
  EXPECT_EQ(run.backend_->window_state().y, 77);

  // The monitor it was on is gone: the window stays where the window system puts it.
  run.app_->on_main([](WindowBackend& backend) { backend.move_window(5, 6); });
  // A single monitor area that no longer contains the saved point: restoring must then leave the
  // window where it is.
  run.backend_->set_monitors({MonitorArea{2000, 0, 1920, 1080}});
  run.on_main([](App& app) { app.restore_window_position("settings"); });
  EXPECT_EQ(run.backend_->window_state().x, 5);
  EXPECT_EQ(run.backend_->window_state().y, 6);
}

TEST(ManagedStateLater, IsRegisteredOnceAndReadableFromOtherThreads) {
  struct Items {
    int value;
  };
  auto context = build_application_context(fixture_assets);
  ASSERT_TRUE(context.has_value());
  // Built but never run: managed state must work without the loop.
  auto app = Builder().build(std::move(*context), std::make_unique<HeadlessBackend>());
  std::atomic<bool> seen{false};
  // Spins on another thread until the registered state becomes visible there; jthread joins on
  // scope exit even if an assertion returns early.
  std::jthread reader([&] {
    while (!seen) seen = app->state<Items>() != nullptr;
  });
  EXPECT_TRUE(app->manage(std::make_shared<Items>(Items{1})));
  // A second registration of the same type is refused and the first value stays, as the final
  // check of 1 shows.
  EXPECT_FALSE(app->manage(std::make_shared<Items>(Items{2})));
  reader.join();
  EXPECT_EQ(app->state<Items>()->value, 1);
}

TEST(SingleInstance, ALaterLaunchIsHandedToTheRunningInstance) {
  config::testing::Sandbox sandbox;
  const auto folder = sandbox.root() / "Corvalin" / "instance";
  support::Runtime runtime(2);
  const SecondLaunch later{{"corvalin", "--flag"}, "/somewhere"};

  // A non-null lock means this launch became the running instance; the lock folder is made
  // owner-only.
  auto first = InstanceLock::claim(folder, later);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);

  std::mutex mutex;
  std::vector<SecondLaunch> launches;
  (*first)->serve(runtime.executor(), [&](SecondLaunch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
  });
  // Success with a null lock means the launch was handed over, not refused.
  auto second = InstanceLock::claim(folder, later);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr) << "handed over";
  {
    std::lock_guard lock(mutex);
    // Read straight after the claim returns, so the test relies on the handler having run before
    // the later launch gets its answer.
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].arguments, later.arguments);
    EXPECT_EQ(launches[0].working_directory, later.working_directory);
  }

  // The running instance ends: the next launch becomes the running instance.
  first->reset();
  auto third = InstanceLock::claim(folder, later);
  ASSERT_TRUE(third && *third) << (third ? "" : third.error());
}

// The running instance of a sandbox's folder, counting the launches handed over to it.
struct ServedInstance {
  explicit ServedInstance(std::chrono::milliseconds read_limit = hand_over_read_limit) {
    auto claimed = InstanceLock::claim(folder, this_launch());
    EXPECT_TRUE(claimed && *claimed);
    if (!claimed || !*claimed) return;
    lock = std::move(*claimed);
    lock->serve(runtime.executor(), [this](SecondLaunch) { ++launches; }, read_limit);
  }

  config::testing::Sandbox sandbox;
  const std::filesystem::path folder = sandbox.root() / "instance";
  std::atomic<int> launches{0};  // outlives the runtime's answering tasks
  support::Runtime runtime{2};
  std::unique_ptr<InstanceLock> lock;
};

TEST(SingleInstance, ALaterLaunchWithAVeryLongCommandLineIsStillHandedOver) {
  ServedInstance running;
  ASSERT_TRUE(running.lock);

  // Far more than the running instance reads of a hand-over: 2 000 arguments of 100 bytes.
  SecondLaunch later{{"corvalin"}, "/somewhere"};
  // 2 000 arguments of 100 bytes each, about 200 000 bytes of arguments.
  later.arguments.insert(later.arguments.end(), 2000, std::string(100, 'a'));
  auto handed = InstanceLock::claim(running.folder, later, 10s);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, nullptr) << "handed over";
  EXPECT_EQ(running.launches.load(), 1);
}

TEST(SingleInstance, AConnectionThatDoesNotHandALaunchOverInTimeIsDropped) {
  // A 100 ms read limit for each hand-over, so every malformed connection below must be dropped
  // quickly.
  ServedInstance running(100ms);
  ASSERT_TRUE(running.lock);

  struct Case {
    std::string name;
    std::string sent;
    bool trickled = false;  // a byte at a time, each well within the limit, the whole far beyond it
  };
  // Nothing at all, a line missing its newline, and 1 000 bytes sent one at a time.
  const Case cases[] = {
      {.name = "nothing", .sent = ""},
      {.name = "a line without its end", .sent = R"({"arguments":["corvalin"],"working_directory":"/")"},
      {.name = "a line trickled in", .sent = std::string(1000, ' '), .trickled = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (running.folder / "instance.sock").string();
    // The path plus its terminating zero must fit in sun_path, which the memcpy below relies on.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The running instance ends the connection, well before the deadline: the end of the stream,
    // or a reset when it closed with bytes sent after its limit still unread.
    pollfd ended{socket, POLLIN, 0};
    if (c.trickled) {
      std::size_t sent = 0;
      // poll with a 20 ms timeout returns 0 while the socket is still quiet, so one byte goes out
      // per gap; at that pace 1 000 bytes would take about 20 seconds, far beyond the limit.
      while (sent < c.sent.size() && ::poll(&ended, 1, 20) == 0)
        if (::send(socket, &c.sent[sent], 1, MSG_NOSIGNAL) == 1) ++sent;
      // Stopping short of 1 000 bytes shows the connection was cut by the overall limit, even
      // though no single gap exceeded it.
      EXPECT_LT(sent, c.sent.size()) << "the whole trickle was taken";
    } else {
      ASSERT_EQ(::send(socket, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    }
    // Up to 20 seconds for the end of the connection to become readable.
    EXPECT_EQ(::poll(&ended, 1, 20'000), 1);
    char byte = 0;
    // A non-blocking read: 0 is an orderly close, ECONNRESET a close that left sent bytes unread.
    const ssize_t got = ::recv(socket, &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << std::strerror(errno);
    ::close(socket);
  }
  // None of the dropped connections counted as a launch.
  EXPECT_EQ(running.launches.load(), 0);
  // A launch that hands itself over is still answered.
  auto later = InstanceLock::claim(running.folder, {{"corvalin"}, "/"}, 10s);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, nullptr);
  EXPECT_EQ(running.launches.load(), 1);
}

TEST(SingleInstance, ALaterLaunchThatNobodyAnswersFailsRatherThanRunningTwice) {
  config::testing::Sandbox sandbox;
  const auto folder = sandbox.root() / "instance";
  auto running = InstanceLock::claim(folder, this_launch());
  ASSERT_TRUE(running && *running);
  // No serve was started, so nobody answers within 200 ms; the claim fails instead of returning a
  // second lock.
  auto later = InstanceLock::claim(folder, this_launch(), 200ms);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "another instance runs but did not take the launch over");
}

}  // namespace
}  // namespace corvalin::shell
