// The adapter's one-shot requests over the media adapter for Linux, run for real through perl.

#include <filesystem>

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/media/macos/adapter_process.hpp"
#include "core/media/macos/tests/adapter_sandbox.hpp"

namespace corvalin::media::macos {
namespace {

using nlohmann::json;
using testing::AdapterSandbox;

using AdapterRequests = AdapterSandbox;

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

TEST_F(AdapterRequests, GetReturnsTheObjectNowPlaying) {
  EXPECT_EQ(run_adapter_get(launch()), json::object());
  now_playing_->set_now_playing(testing::spotify_item);
  EXPECT_EQ(run_adapter_get(launch()), testing::spotify_item);
}

TEST_F(AdapterRequests, ClientsAreReadThroughTheFramework) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::size_t> count;  // nothing: Unavailable
  };
  const Case cases[] = {
      {"empty array", "[]", 0},
      {"two objects", R"([{"bundleIdentifier":"com.apple.Music"},{"bundleIdentifier":"com.google.Chrome"}])", 2},
      {"white space around", " \n[ {} ]\n\n", 1},
      {"nothing", "", std::nullopt},
      {"a number inside", R"([{}, 1])", std::nullopt},
      {"a lone object", R"({"bundleIdentifier":"com.apple.Music"})", std::nullopt},
      {"trailing text", "[] and more", std::nullopt},
      {"two values", "[] []", std::nullopt},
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
  now_playing_->set_clients(json::array({{{"bundleIdentifier", "b"}}, {{"bundleIdentifier", "a"}}}));
  auto clients = fetch_now_playing_clients(launch());
  ASSERT_TRUE(clients);
  EXPECT_EQ((*clients)[0]["bundleIdentifier"], "b");  // the adapter's order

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
    support::Command command{"/usr/bin/perl", {"-e", std::string(clients_loader_script)}, now_playing_->adapter_environment()};
    command.args.insert(command.args.end(), c.arguments.begin(), c.arguments.end());
    auto output = support::run(command);
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->status.success());
    EXPECT_EQ(output->stderr_bytes, c.error);
  }

  AdapterLaunch broken = launch();
  broken.paths.framework_path = foreign_framework;
  EXPECT_EQ(fetch_now_playing_clients(broken).error(), MediaError(MediaError::Unavailable{}));
}

TEST_F(AdapterRequests, ClientsThatCannotRunAreUnavailable) {
  AdapterLaunch launch = this->launch();
  launch.perl_program = "/nonexistent/perl";
  EXPECT_EQ(fetch_now_playing_clients(launch).error(), MediaError(MediaError::Unavailable{}));
}

}  // namespace
}  // namespace corvalin::media::macos
