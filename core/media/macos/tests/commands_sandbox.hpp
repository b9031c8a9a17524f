#pragma once

// A backend for command tests: the real adapter over the simulated now-playing state, the
// simulated Music behind Apple Events, a scripted Chrome (its web players' buttons), scripted
// running applications and a clock that stands still.

#include <memory>
#include <optional>
#include <vector>

#include "core/media/macos/music.hpp"
#include "core/media/macos/tests/adapter_sandbox.hpp"
#include "platform/sim/music.hpp"

namespace corvalin::media::macos::testing {

// Chrome's web players: by process id, the state a player's control shows (absent: no definite
// state); a process without an entry has no control.
class FakeBrowser final : public BrowserPlayers {
 public:
  struct Counts {
    int searches = 0;
    int presses = 0;
    int held = 0;  // controls handed out and not yet released
  };

  bool trusted = true;
  std::map<std::int32_t, std::optional<PlaybackStatus>> buttons;
  std::int32_t press_result = 0;
  // Searches after this many find nothing (the control went away).
  std::optional<int> found_searches;

  bool accessibility_trusted() override { return trusted; }

  std::unique_ptr<PlayerButton> find_player_button(std::int32_t pid, std::string_view /*bundle_id*/,
                                                   std::string_view /*title*/) override {
    ++counts_->searches;
    auto found = buttons.find(pid);
    if (found == buttons.end() || (found_searches && counts_->searches > *found_searches)) return nullptr;
    return std::make_unique<Button>(counts_, found->second, press_result);
  }

  Counts counts() const { return *counts_; }

 private:
  class Button final : public PlayerButton {
   public:
    Button(std::shared_ptr<Counts> counts, std::optional<PlaybackStatus> shown, std::int32_t press_result)
        : counts_(std::move(counts)), shown_(shown), press_result_(press_result) {
      ++counts_->held;
    }
    ~Button() override { --counts_->held; }
    std::optional<PlaybackStatus> state() const override { return shown_; }
    std::int32_t press() override {
      ++counts_->presses;
      return press_result_;
    }

   private:
    std::shared_ptr<Counts> counts_;
    std::optional<PlaybackStatus> shown_;
    std::int32_t press_result_;
  };

  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

class FakeRunningApps final : public RunningAppsSource {
 public:
  std::vector<RunningApp> apps;
  std::vector<RunningApp> list_running_apps() override { return apps; }
};

// A now-playing client of the adapter's clients list.
inline nlohmann::json player_client(std::string id, std::int64_t pid, std::int64_t playback_state = 2,
                                    std::string title = "Song") {
  return {{"bundleIdentifier", std::move(id)}, {"processIdentifier", pid},   {"hasMetadata", true},
          {"playbackState", playback_state},   {"title", std::move(title)}, {"playing", false},
          {"durationMicros", 180'000'000}};
}

inline constexpr std::int32_t music_pid = 300;
inline constexpr std::int32_t chrome_pid = 400;

class CommandsSandbox : public AdapterSandbox {
 protected:
  CommandsSandbox() {
    music_->set_running(true);
    music_->set_permission(platform::sim::MusicPermission::Granted);
    music_->set_player_state(platform::sim::MusicPlayerState::Paused);
  }

  MacMediaPlatform commands_platform() const {
    MacMediaPlatform platform = this->platform();
    platform.clock = clock_;
    platform.music = apple_events_music(music_);
    platform.browser_players = browser_;
    platform.running_apps = apps_;
    return platform;
  }

  std::unique_ptr<MacMediaBackend> backend() { return create(commands_platform(), settings()); }

  // The adapter's command requests since the last call.
  std::vector<std::string> new_requests() {
    std::vector<std::string> all = now_playing_->requests();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_requests_, all.size())),
                                   all.end());
    seen_requests_ = all.size();
    return fresh;
  }

  // The events that reached Music since the last call, as "class/id".
  std::vector<std::string> new_music_events() {
    std::vector<platform::sim::SimMusicEvent> all = music_->events();
    std::vector<std::string> fresh;
    for (std::size_t i = std::min(seen_events_, all.size()); i < all.size(); ++i) {
      fresh.push_back(all[i].event_class + "/" + all[i].event_id);
    }
    seen_events_ = all.size();
    return fresh;
  }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>(1'700'000'000'000);
  std::shared_ptr<platform::sim::SimMusic> music_ = std::make_shared<platform::sim::SimMusic>();
  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
  std::shared_ptr<FakeRunningApps> apps_ = std::make_shared<FakeRunningApps>();

 private:
  std::size_t seen_requests_ = 0;
  std::size_t seen_events_ = 0;
};

}  // namespace corvalin::media::macos::testing
