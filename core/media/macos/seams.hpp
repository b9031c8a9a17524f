#pragma once

// What the macOS backend needs from the rest of the Mac besides the media adapter, each as a small
// interface the composition root supplies: the running applications, Apple Music through Apple
// Events, and web players' buttons in Chrome through Accessibility. Each has a neutral
// implementation (no applications, Music not permitted, no Accessibility trust) for a backend
// that goes without.
//
// Every method may be called from several threads at once and may block for as long as the
// system takes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/media/macos/now_playing.hpp"
#include "core/media/model.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "platform/process_paths.hpp"

namespace corvalin::media::macos {

// The applications running now, with their window titles. Never fails: a failure gives an empty
// list.
class RunningAppsSource {
 public:
  virtual ~RunningAppsSource() = default;
  virtual std::vector<RunningApp> list_running_apps() = 0;
};

// Apple Music ("com.apple.Music") through Apple Events.
class MusicControl {
 public:
  virtual ~MusicControl() = default;
  // The status of the Automation permission check for Music: 0 when permitted. Only with
  // `ask_user` may the system ask the user.
  virtual std::int32_t automation_permission(bool ask_user) = 0;
  // Music's player state: Playing (also fast forwarding and rewinding), Paused or Stopped.
  [[nodiscard]] virtual Result<PlaybackStatus, MediaError> player_state() = 0;
  // Sends Music an event given by its class and id, four characters each ("hook", "PlPs").
  [[nodiscard]] virtual Result<void, MediaError> send_event(std::string_view event_class, std::string_view event_id) = 0;
};

// A web player's play/pause control found in Chrome's Accessibility tree. Destroying it releases
// the element.
class PlayerButton {
 public:
  virtual ~PlayerButton() = default;
  // The state the control shows; nothing when it shows no definite one. Never Stopped.
  virtual std::optional<PlaybackStatus> state() const = 0;
  // Presses the control ("AXPress"); the Accessibility result code, 0 on success.
  virtual std::int32_t press() = 0;
};

// Web players inside Google Chrome and its installed web apps.
class BrowserPlayers {
 public:
  virtual ~BrowserPlayers() = default;
  // Whether the agent is trusted for Accessibility, asked without prompting.
  virtual bool accessibility_trusted() = 0;
  // The play/pause control of a recognised web player in that Chrome process, given the
  // now-playing title (empty when none is known); nothing when none is found.
  virtual std::unique_ptr<PlayerButton> find_player_button(std::int32_t pid, std::string_view bundle_id,
                                                           std::string_view title) = 0;
};

// The state shown by the control of a recognised web player in that Chrome process, or `fallback`
// when the control shows none; nothing when no control is found. The element is released at once.
std::optional<PlaybackStatus> player_button_state(BrowserPlayers& players, std::int32_t pid,
                                                  std::string_view bundle_id, std::string_view title,
                                                  PlaybackStatus fallback);

// The neutral implementations.
std::shared_ptr<RunningAppsSource> no_running_apps();
std::shared_ptr<MusicControl> music_not_permitted();
std::shared_ptr<BrowserPlayers> no_browser_players();

// Everything of the Mac the backend reaches besides the adapter.
struct MacMediaPlatform {
  std::shared_ptr<const platform::ProcessPaths> process_paths = platform::system_process_paths();
  std::shared_ptr<const support::Clock> clock = support::system_clock();
  std::shared_ptr<RunningAppsSource> running_apps = no_running_apps();
  std::shared_ptr<MusicControl> music = music_not_permitted();
  std::shared_ptr<BrowserPlayers> browser_players = no_browser_players();

  MappingSeams mapping() const { return MappingSeams{process_paths, clock}; }
};

}  // namespace corvalin::media::macos
