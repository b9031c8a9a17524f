#pragma once

// A simulated Mac's now-playing state with the media adapter for Linux (built in this tree) over
// it, and helpers to build a MacMediaBackend on them and to wait for what it does.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/media/macos/mac_backend.hpp"
#include "support/log.hpp"
#include "support/tests/process_probe.hpp"
#include "platform/sim/now_playing.hpp"
#include "platform/sim/process_paths.hpp"

namespace corvalin::media::macos::testing {

inline constexpr std::chrono::seconds patience{20};

// Polls until the condition holds or `patience` has passed.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The next event, or nothing when none came in time.
inline std::optional<MediaEvent> next_event(support::Receiver<MediaEvent>& events) {
  auto event = events.recv_blocking_until(std::chrono::steady_clock::now() + patience);
  if (!event) return std::nullopt;
  return std::move(*event);
}

inline std::vector<MediaEvent> next_events(support::Receiver<MediaEvent>& events, std::size_t count) {
  std::vector<MediaEvent> received;
  while (received.size() < count) {
    auto event = next_event(events);
    if (!event) break;
    received.push_back(std::move(*event));
  }
  return received;
}

// Messages of the records logged so far at this level to the backend's target, in order.
inline std::vector<std::string> logged(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> messages;
  for (const log::Record& record : sink.records()) {
    if (record.level == level && record.target == "corvalin_core::media::macos") messages.push_back(record.message);
  }
  return messages;
}

// "ok", or the error's display text.
template <typename T>
std::string outcome(const Result<T, MediaError>& result) {
  return result ? "ok" : result.error().to_string();
}

inline bool process_is_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline const nlohmann::json spotify_item = {
    {"bundleIdentifier", "com.spotify.client"}, {"processIdentifier", 4242}, {"title", "Harbour Lights"},
    {"artist", "The Lanterns"}, {"album", "Night Ferry"}, {"playing", true}, {"elapsedTimeMicros", 42'000'000},
    {"durationMicros", 215'000'000}, {"timestampEpochMicros", 1'700'000'000'000'000},
    // "GIF89a" and two bytes.
    {"artworkData", "R0lGODlhAQI="}};

class AdapterSandbox : public ::testing::Test {
 protected:
  AdapterSandbox() { process_paths_->set_path(4242, "/Applications/Spotify.app/Contents/MacOS/Spotify"); }

  AdapterPaths paths() const {
    auto paths = locate_adapter(build_adapter_dir());
    EXPECT_TRUE(paths) << "the media adapter is not built in " << build_adapter_dir();
    return paths.value_or(AdapterPaths{});
  }

  AdapterLaunch launch() const { return AdapterLaunch{paths(), "/usr/bin/perl", now_playing_->adapter_environment()}; }

  MacMediaPlatform platform() const {
    MacMediaPlatform platform;
    platform.process_paths = process_paths_;
    return platform;
  }

  // Restarts after a millisecond per second of back-off; no run counts as steady.
  MacMediaSettings settings() const {
    MacMediaSettings settings;
    settings.adapter_environment = now_playing_->adapter_environment();
    settings.restart.second = std::chrono::milliseconds(1);
    settings.restart.steady_run = std::chrono::hours(1);
    return settings;
  }

  std::unique_ptr<MacMediaBackend> create(MacMediaPlatform platform, MacMediaSettings settings) {
    auto backend = MacMediaBackend::create(paths(), std::move(platform), std::move(settings));
    EXPECT_TRUE(backend) << backend.error().to_string();
    return backend ? std::move(*backend) : nullptr;
  }
  std::unique_ptr<MacMediaBackend> create() { return create(platform(), settings()); }

  // An executable shell script of that name in the sandbox folder; its path.
  std::string shell_script(const std::string& name, const std::string& body) const {
    const std::filesystem::path path = now_playing_->folder() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // A script's body that starts a sleep holding the output open, adds its process id to the file
  // `pid_file` and then goes on with `rest`.
  static std::string with_background_sleep(const std::filesystem::path& pid_file, const std::string& rest) {
    return "sleep 30 &\necho $! >> '" + pid_file.string() + "'\n" + rest + "\n";
  }

  // The two ways a child outlasts its time limit: it sleeps, or it writes `answer` and ends at
  // once while the sleep it started still holds its output open. Each is the `rest` of a
  // with_background_sleep script.
  struct Overrun {
    std::string name;
    std::string rest;
  };
  static std::vector<Overrun> overruns(const std::string& answer) {
    return {{"the child sleeps", "exec sleep 30"}, {"the child answers and ends at once", "echo " + answer}};
  }

  // Every process id that scripts wrote into the file has ended (the file is then removed). A
  // script killed before it wrote one, on a very slow machine, adds none.
  static void expect_ended(const std::filesystem::path& pid_file) {
    std::ifstream pids(pid_file);
    for (pid_t pid = -1; pids >> pid;) EXPECT_TRUE(support::testing::ends_soon(pid)) << pid;
    pids.close();
    std::filesystem::remove(pid_file);
  }

  // The process ids of the stream runs, once there are `count` of them.
  std::vector<int> stream_runs(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return now_playing_->stream_runs().size() >= count; }))
        << now_playing_->stream_runs().size() << " stream runs";
    return now_playing_->stream_runs();
  }

  // Declared first: the log is captured until everything else has gone.
  log::ScopedCapture log_;
  std::shared_ptr<platform::sim::SimNowPlaying> now_playing_ = std::make_shared<platform::sim::SimNowPlaying>();
  std::shared_ptr<platform::sim::SimProcessPaths> process_paths_ = std::make_shared<platform::sim::SimProcessPaths>();
};

}  // namespace corvalin::media::macos::testing
