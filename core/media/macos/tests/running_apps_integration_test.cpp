// The running applications through the osascript stand-in (tools/osascript), run for real, and
// the catalog tying sessions to the instances it lists.

#include <gtest/gtest.h>

#include "core/media/catalog.hpp"
#include "core/media/macos/running_apps.hpp"
#include "core/media/macos/tests/adapter_sandbox.hpp"
#include "platform/sim/apps.hpp"

namespace corvalin::media::macos {
namespace {

using platform::sim::ScriptedAnswer;
using platform::sim::SimApp;
using platform::sim::SimApps;
using platform::sim::SimWindow;
using testing::eventually;
using testing::logged;
using testing::spotify_item;

// Fixture that gives each test a simulated set of processes and windows, read by list_running_apps
// through the program named CORVALIN_OSASCRIPT_STAND_IN with the environment this SimApps
// supplies.
class RunningAppsStandIn : public testing::AdapterSandbox {
 protected:
  RunningAppsStandIn() {
    // There are five processes, but only three have a non-empty bundle identifier, and the tests
    // expect three records; the bare process and the empty identifier are left out. Music has no
    // launch date, so its key is expected to end in ":0".
    apps_->set_apps({
        {"com.apple.finder", "Finder", 388, 1699990000.5},
        {std::nullopt, "caffeinate", 6001, 1699999000.0},  // a bare process
        {"", "empty", 6002, 1699999001.0},
        {"com.apple.Music", "Music", 512, std::nullopt},
        {"com.spotify.client", "Spotify", 4242, 1700000000.125},
    });
    // The first window of pid 512 has no name, so its title comes from the second window; pid 4242
    // has two named windows, and the first one, not "Mini Player", is expected to win.
    apps_->set_windows({SimWindow::of(512, std::nullopt), SimWindow::of(512, "Music"),
                        SimWindow::of(4242, "Harbour Lights - The Lanterns"), SimWindow::of(4242, "Mini Player")});
  }

  RunningAppsSettings settings() const {
    return RunningAppsSettings{CORVALIN_OSASCRIPT_STAND_IN, apps_->osascript_environment()};
  }

  // The same SimApps serves as both the process source and the window source, so titles and
  // processes come from one simulated state.
  std::vector<RunningApp> list() const { return list_running_apps(settings(), *apps_); }

  // Held through a shared pointer so that system_running_apps can be given the same state this
  // fixture goes on changing.
  std::shared_ptr<SimApps> apps_ = std::make_shared<SimApps>();
};

TEST_F(RunningAppsStandIn, ListsTheApplicationsWithBundleIdentifiersAndTheirWindowTitles) {
  // Finder has no window, so its title stays absent; its launch date 1699990000.5 shows up in the
  // key exactly as written.
  const std::vector<RunningApp> expected{
      {"com.apple.finder", "Finder", "388:1699990000.5", std::nullopt},
      {"com.apple.Music", "Music", "512:0", "Music"},
      {"com.spotify.client", "Spotify", "4242:1700000000.125", "Harbour Lights - The Lanterns"},
  };
  EXPECT_EQ(list(), expected);
  // The system object is expected to give the same list as the free function, and each listing
  // runs osascript once, so two identical argument lists are recorded.
  EXPECT_EQ(system_running_apps(apps_, settings())->list_running_apps(), expected);
  // osascript is run as JavaScript, with the whole script passed inline after -e.
  const std::vector<std::string> arguments{"-l", "JavaScript", "-e", std::string(running_apps_script)};
  EXPECT_EQ(apps_->osascript_runs(), (std::vector<std::vector<std::string>>{arguments, arguments}));
}

TEST_F(RunningAppsStandIn, ARestartedApplicationIsANewInstance) {
  const auto before = list();
  apps_->quit(4242);
  // This is the same bundle identifier with a new pid and launch time; 1700000500.0 is expected to
  // print as 1700000500 in the key.
  apps_->launch({"com.spotify.client", "Spotify", 4343, 1700000500.0});
  apps_->add_window(SimWindow::of(4343, "Spotify Premium"));
  const auto after = list();
  ASSERT_EQ(before.size(), 3U);
  ASSERT_EQ(after.size(), 3U);
  EXPECT_EQ(after[2], (RunningApp{"com.spotify.client", "Spotify", "4343:1700000500", "Spotify Premium"}));
  EXPECT_EQ(after[2].bundle_id, before[2].bundle_id);
  // Only instance_key tells the two launches apart, which is what lets a restart count as a new
  // instance.
  EXPECT_NE(after[2].instance_key, before[2].instance_key);
}

TEST_F(RunningAppsStandIn, FailuresAndMalformedOutputGiveAnEmptyList) {
  // Each case gives one scripted osascript answer (output, error text, exit status) and the number
  // of records expected from it.
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    std::size_t listed;
  };
  const std::string good = R"([{"id":"a.b","name":"A","pid":1,"started":0}])";
  // Only JSON array output with a zero status counts. A good listing followed by a nonzero status
  // still yields nothing, and so does an object or a truncated array.
  const Case cases[] = {
      {"the listing as printed", {good + "\n", "", 0}, 1},
      {"nothing printed", {"", "", 0}, 0},
      {"an empty array", {"[]\n", "", 0}, 0},
      {"not JSON", {"Harbour Lights\n", "", 0}, 0},
      {"a JSON object", {R"({"id":"a.b","name":"A","pid":1,"started":0})", "", 0}, 0},
      {"an array cut short", {good.substr(0, good.size() - 2), "", 0}, 0},
      {"a failure status after a listing", {good, "execution error: Error: -1743\n", 1}, 0},
      {"a failure status without a word", {"", "", 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts this case's answer before listing, so each pass of the loop sees only its own
    // output.
    apps_->script_osascript(c.answer);
    EXPECT_EQ(list().size(), c.listed);
  }
}

TEST_F(RunningAppsStandIn, AnUnavailableWindowListLeavesTheTitlesAbsent) {
  apps_->set_window_list_available(false);
  // With the window list off, every process keeps its record and only the titles go missing; the
  // count stays three.
  for (const RunningApp& app : list()) EXPECT_EQ(app.window_title, std::nullopt) << app.bundle_id;
  EXPECT_EQ(list().size(), 3U);
}

TEST_F(RunningAppsStandIn, AnOsascriptThatDiesOrCannotStartGivesAnEmptyList) {
  // Without its state folder the stand-in dies as a broken osascript would.
  EXPECT_TRUE(list_running_apps(RunningAppsSettings{CORVALIN_OSASCRIPT_STAND_IN, {}}, *apps_).empty());
  // A path that cannot be started at all is also expected to give an empty list rather than an
  // error.
  EXPECT_TRUE(list_running_apps(RunningAppsSettings{"/nonexistent/osascript", {}}, *apps_).empty());
}

TEST_F(RunningAppsStandIn, AnOsascriptThatRunsOutOfTimeIsEndedWithWhatItStartedAndGivesAnEmptyList) {
  using namespace std::chrono_literals;
  // The background child writes its pid here, so expect_ended can check that the timeout also
  // ended what the script started.
  const std::filesystem::path pid_file = now_playing_->folder() / "background.pid";
  // A listing that would count, if the output it holds open ever ended.
  const auto cases = overruns(R"('[{"id":"a.b","name":"A","pid":1,"started":0}]')");
  // A short limit makes every case end by timeout, well before the script's own 30 s sleep.
  constexpr auto limit = 250ms;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const RunningAppsSettings settings{
        shell_script("osascript-" + std::to_string(i), with_background_sleep(pid_file, cases[i].rest)), {}, limit};
    const auto started = std::chrono::steady_clock::now();
    // Valid JSON was printed, yet an overrunning listing is expected to be discarded whole.
    EXPECT_EQ(list_running_apps(settings, *apps_), std::vector<RunningApp>{});
    const auto took = std::chrono::steady_clock::now() - started;
    // Taking at least the limit shows the run was not cut short early; staying under the limit
    // plus five seconds shows it was ended rather than waited out.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 5s);  // far below the script's 30 s
    expect_ended(pid_file);
  }
  // Exactly one warning per overrunning case, each with the same text.
  EXPECT_EQ(logged(log_.sink(), log::Level::Warn),
            std::vector<std::string>(std::size(cases),
                                     "osascript ran out of time listing the running applications and was ended"));
}

TEST_F(RunningAppsStandIn, TheCatalogTiesSessionsToTheListedInstances) {
  now_playing_->set_now_playing(spotify_item);
  // Puts the running-applications listing into the backend's platform, so the catalog's sessions
  // can take window titles from it.
  MacMediaPlatform platform = this->platform();
  platform.running_apps = system_running_apps(apps_, settings());
  // The AdapterSandbox:: qualifier is needed because this fixture's own settings() returns
  // RunningAppsSettings and hides the base one.
  auto backend = create(platform, AdapterSandbox::settings());
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->running_apps(), list());

  // Refreshes every 5 ms, so the title change below shows up within the wait of eventually.
  PlayerCatalog catalog(std::shared_ptr<MediaBackend>(std::move(backend)), std::chrono::milliseconds(5));
  // Looks the session up by bundle identifier on each call, because the catalog's list can change
  // between refreshes.
  auto spotify = [&]() -> std::optional<MediaSession> {
    for (MediaSession& session : catalog.list_sessions()) {
      if (session.id == "com.spotify.client") return session;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(spotify());
  EXPECT_EQ(spotify()->window_title, "Harbour Lights - The Lanterns");

  // The window's title changes with the next track; the catalog's next refresh shows it.
  apps_->set_windows({SimWindow::of(4242, "Second Song - The Lanterns")});
  EXPECT_TRUE(eventually([&] { return spotify() && spotify()->window_title == "Second Song - The Lanterns"; }));
}

}  // namespace
}  // namespace corvalin::media::macos
