// The adapter's one-shot requests over the media adapter for Linux, run for real through perl.

#include <filesystem>

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/media/macos/adapter_commands.hpp"
#include "core/media/macos/adapter_process.hpp"
#include "core/media/macos/mac_backend.hpp"
#include "platform/sim/world.hpp"
#include "core/media/macos/tests/adapter_sandbox.hpp"

namespace corvalin::media::macos {
namespace {

using nlohmann::json;
using testing::AdapterSandbox;

using AdapterRequests = AdapterSandbox;

// get and stream put the script and framework first, then the verb and flags. The clients request
// skips the script: perl runs the loader text via -e with the framework path as its only argument,
// under the sandbox's environment.
TEST_F(AdapterRequests, CommandLinesFollowTheAdapterInterface) {
  const AdapterLaunch launch = this->launch();
  const std::string script = launch.paths.script_path.string();
  const std::string framework = launch.paths.framework_path.string();
  EXPECT_EQ(launch.request(get_arguments()).args,
            (std::vector<std::string>{script, framework, "get", "--micros", "--allow-missing-title"}));
  EXPECT_EQ(launch.request(stream_arguments()).args,
            (std::vector<std::string>{script, framework, "stream", "--micros", "--allow-missing-title", "--debounce=100"}));
  const support::Command clients = launch.clients_request();
  EXPECT_EQ(clients.program, "/usr/bin/perl");
  EXPECT_EQ(clients.args, (std::vector<std::string>{"-e", std::string(clients_loader_script), framework}));
  EXPECT_EQ(clients.env, now_playing_->adapter_environment());
}

// With nothing playing, get yields an empty JSON object. After the item is set, the same object
// comes back unchanged.
TEST_F(AdapterRequests, GetReturnsTheObjectNowPlaying) {
  EXPECT_EQ(run_adapter_get(launch()), json::object());
  now_playing_->set_now_playing(testing::spotify_item);
  EXPECT_EQ(run_adapter_get(launch()), testing::spotify_item);
}

TEST_F(AdapterRequests, ClientsAreReadThroughTheFramework) {
  struct Case {
    const char* name;
    std::string output;
    // An empty count means the expected result is MediaError::Unavailable.
    std::optional<std::size_t> count;  // nothing: Unavailable
  };
  // Only a single array of objects is accepted, with white space allowed around it. Empty output,
  // a non-object element, a lone object, trailing text, a second value, leading bytes or an
  // embedded NUL all give Unavailable. The NUL case passes length 9 so the bytes after the NUL
  // stay in the string.
  const Case cases[] = {
      {"empty array", "[]", 0},
      {"two objects", R"([{"bundleIdentifier":"com.apple.Music"},{"bundleIdentifier":"com.google.Chrome"}])", 2},
      {"white space around", " \n[ {} ]\n\n", 1},
      {"nothing", "", std::nullopt},
      {"a number inside", R"([{}, 1])", std::nullopt},
      {"a lone object", R"({"bundleIdentifier":"com.apple.Music"})", std::nullopt},
      {"trailing text", "[] and more", std::nullopt},
      {"two values", "[] []", std::nullopt},
      {"a byte-order mark first", "\xEF\xBB\xBF[]", std::nullopt},
      {"a NUL byte and more after it", std::string("[{}]\0junk", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_playing_->set_clients_output(c.output);
    auto clients = fetch_now_playing_clients(launch());
    if (c.count) {
      ASSERT_TRUE(clients);
      EXPECT_EQ(clients->size(), *c.count);
    } else {
      ASSERT_FALSE(clients);
      EXPECT_EQ(clients.error(), MediaError(MediaError::Unavailable{}));
    }
  }
  // The result keeps the order the adapter wrote, here "b" before "a", with no sorting.
  now_playing_->set_clients(json::array({{{"bundleIdentifier", "b"}}, {{"bundleIdentifier", "a"}}}));
  auto clients = fetch_now_playing_clients(launch());
  ASSERT_TRUE(clients);
  EXPECT_EQ((*clients)[0]["bundleIdentifier"], "b");  // the adapter's order

  // When the simulated framework reports a failure, the fetch fails; only the failure itself is
  // checked here.
  now_playing_->fail_clients("MediaRemote is gone");
  EXPECT_FALSE(fetch_now_playing_clients(launch()));
}

TEST_F(AdapterRequests, TheLoaderExplainsWhatIsWrongWithTheFramework) {
  namespace fs = std::filesystem;
  const fs::path empty_framework = now_playing_->folder() / "Empty.framework";
  const fs::path foreign_framework = now_playing_->folder() / "Foreign.framework";
  fs::create_directories(empty_framework);
  fs::create_directories(foreign_framework);
  // A real library that lacks corvalin_get_clients: the C library this process uses.
  Dl_info c_library{};
  // dladdr returns 0 on failure; on success dli_fname is the file that holds getpid. The symlink
  // gives Foreign.framework a library that loads but lacks the symbol.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &c_library), 0);
  fs::create_symlink(c_library.dli_fname, foreign_framework / "MediaRemoteAdapter");

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {"no framework", {}, "Missing framework\n"},
      {"no library", {empty_framework.string()}, "Failed to load media framework\n"},
      {"no symbol", {foreign_framework.string()}, "Rebuild the Corvalin media framework\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand rather than through clients_request, so each case's arguments (possibly none)
    // stand where the framework path would be.
    support::Command command{"/usr/bin/perl", {"-e", std::string(clients_loader_script)}, now_playing_->adapter_environment()};
    command.args.insert(command.args.end(), c.arguments.begin(), c.arguments.end());
    auto output = support::run(command);
    ASSERT_TRUE(output);
    // Each failure must exit unsuccessfully with exactly its one-line message on stderr.
    EXPECT_FALSE(output->status.success());
    EXPECT_EQ(output->stderr_bytes, c.error);
  }

  // Through fetch_now_playing_clients, the same symbol failure is folded into Unavailable.
  AdapterLaunch broken = launch();
  broken.paths.framework_path = foreign_framework;
  EXPECT_EQ(fetch_now_playing_clients(broken).error(), MediaError(MediaError::Unavailable{}));
}

TEST_F(AdapterRequests, ClientsThatCannotRunAreUnavailable) {
  AdapterLaunch launch = this->launch();
  // A perl that cannot be started also yields Unavailable rather than another error kind.
  launch.perl_program = "/nonexistent/perl";
  EXPECT_EQ(fetch_now_playing_clients(launch).error(), MediaError(MediaError::Unavailable{}));
}

// Each request changes one member of the simulated item, and the sandbox records each request in
// order as its words joined by a space. For example, seek 60000000 sets elapsedTimeMicros to
// 60,000,000.
TEST_F(AdapterRequests, CommandRequestsActOnTheItemNowPlaying) {
  now_playing_->set_now_playing(testing::spotify_item);
  struct Case {
    std::vector<std::string> request;
    const char* member;
    json value;
  };
  const Case cases[] = {
      {{"send", "2"}, "playing", false},       {{"send", "0"}, "playing", true},
      {{"seek", "60000000"}, "elapsedTimeMicros", 60'000'000}, {{"shuffle", "3"}, "shuffleMode", 3},
      {{"repeat", "2"}, "repeatMode", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request[0]);
    auto output = support::run(launch().request(c.request));
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->status.success()) << output->stderr_bytes;
    EXPECT_EQ(now_playing_->now_playing()[c.member], c.value);
  }
  EXPECT_EQ(now_playing_->requests(),
            (std::vector<std::string>{"send 2", "send 0", "seek 60000000", "shuffle 3", "repeat 2"}));

  // The adapter itself refuses an out-of-range send, exiting 255 with this message.
  auto refused = support::run(launch().request({"send", "9"}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, support::ExitStatus::exited(255));
  EXPECT_EQ(refused->stderr_bytes, "invalid argument for send: 9\n");

  // A scripted answer (empty stdout, stderr text, exit 2) is passed through as the request's own
  // status and stderr.
  now_playing_->script_request("send", platform::sim::ScriptedAnswer{"", "player refused\n", 2});
  auto scripted = support::run(launch().request({"send", "1"}));
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, support::ExitStatus::exited(2));
  EXPECT_EQ(scripted->stderr_bytes, "player refused\n");
}

TEST_F(AdapterRequests, RequestsThatRunOutOfTimeAreEndedWithWhatTheyStartedAndFail) {
  using namespace std::chrono_literals;
  // Every script appends its background sleep's process id here; expect_ended reads and then
  // removes the file after each call.
  const std::filesystem::path pid_file = now_playing_->folder() / "background.pid";
  // An answer that would pass, if the output it holds open ever ended.
  const auto cases = overruns("[]");
  constexpr auto limit = 250ms;
  std::size_t overruns = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Overrun& c = cases[i];
    AdapterLaunch launch = this->launch();
    // Perl is replaced by a shell script that starts a 30 s sleep holding the output open, records
    // its id, then runs the case's rest.
    launch.perl_program = shell_script("perl-" + std::to_string(i), with_background_sleep(pid_file, c.rest));
    launch.request_time_limit = limit;
    struct Call {
      std::string request;
      std::function<std::string()> run;
      MediaError error;
    };
    const Call calls[] = {
        {"get", [&] { return testing::outcome(run_adapter_get(launch)); },
         MediaError::Platform{"the macOS media adapter is not working on this system"}},
        {"clients", [&] { return testing::outcome(fetch_now_playing_clients(launch)); }, MediaError::Unavailable{}},
        // The status follows: "signal: 9 (SIGKILL)", or "exit status: 0" when the script had ended.
        {"send", [&] { return testing::outcome(run_adapter_request(launch, {"send", "0"})); },
         MediaError::Platform{"media adapter exited with "}},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(c.name + ", " + call.request);
      const auto started = std::chrono::steady_clock::now();
      const std::string outcome = call.run();
      const auto took = std::chrono::steady_clock::now() - started;
      // starts_with, because the send error has the exit status appended after this prefix.
      EXPECT_TRUE(outcome.starts_with(call.error.to_string())) << outcome;
      // Each call must wait out the full 250 ms limit. This holds even in the case where the
      // script answers at once, since the background sleep keeps the output open.
      EXPECT_GE(took, limit);
      EXPECT_LT(took, limit + 5s);  // far below the script's 30 s
      // The killed call must also have ended the background sleep it started.
      expect_ended(pid_file);
      const auto warnings = log_->find(log::Level::Warn, "media adapter request ran out of time and was ended");
      // The capture keeps every warning for the whole test, so the count equals the number of
      // calls so far: 2 cases × 3 calls makes 6 by the end.
      ASSERT_EQ(warnings.size(), ++overruns);
      EXPECT_EQ(warnings.back().field_text("request"), call.request);
      EXPECT_EQ(warnings.back().field_text("time_limit_ms"), "250");
    }
  }
}

// Loads the shipped default world and checks its description, then builds a real backend over it.
// The backend uses the world's process paths and adapter environment.
TEST(DefaultWorld, ItsAdapterReportsTheSimulatedTrack) {
  auto world = platform::sim::load_world(std::filesystem::path(CORVALIN_SOURCE_DIR) / "tools/worlds/default.json");
  ASSERT_TRUE(world) << world.error();
  EXPECT_NE((*world)->describe().find("now playing: com.spotify.client  \"Harbour Lights\" by The Lanterns (playing)"),
            std::string::npos);

  auto paths = locate_adapter(build_adapter_dir());
  ASSERT_TRUE(paths);
  MacMediaPlatform platform;
  platform.process_paths = (*world)->process_paths;
  MacMediaSettings settings;
  settings.adapter_environment = (*world)->now_playing->adapter_environment();
  auto backend = MacMediaBackend::create(*paths, platform, settings);
  ASSERT_TRUE(backend) << backend.error().to_string();
  auto sessions = (*backend)->list_sessions();
  // The world's single item appears as one Spotify session that is playing, with artwork of the
  // stated type.
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].app_name, "Spotify");
  EXPECT_EQ(sessions[0].status, PlaybackStatus::Playing);
  EXPECT_EQ((*backend)->artwork_for("com.spotify.client")->mime_type, "image/png");
}

}  // namespace
}  // namespace corvalin::media::macos
