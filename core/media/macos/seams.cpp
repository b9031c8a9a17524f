/*
 * Supplies the neutral seams for a backend that goes without running applications, Music or
 * Accessibility, plus the helper that reads a web player's control state once. The neutral classes
 * hold no state. Each factory returns a new shared instance.
 */
#include "core/media/macos/seams.hpp"

namespace corvalin::media::macos {

namespace {

// errAEEventNotPermitted: the user has not permitted Automation of Music.
constexpr std::int32_t automation_not_permitted = -1743;

class NoRunningApps final : public RunningAppsSource {
 public:
  std::vector<RunningApp> list_running_apps() override { return {}; }
};

class MusicNotPermitted final : public MusicControl {
 public:
  // Returns the not-permitted status whatever ask_user is. It is never 0, so the client route is
  // never tried for Music.
  std::int32_t automation_permission(bool /*ask_user*/) override { return automation_not_permitted; }
  Result<PlaybackStatus, MediaError> player_state() override { return make_unexpected(MediaError::Unavailable{}); }
  Result<void, MediaError> send_event(std::string_view /*event_class*/, std::string_view /*event_id*/) override {
    return make_unexpected(MediaError::Unavailable{});
  }
};

class NoBrowserPlayers final : public BrowserPlayers {
 public:
  bool accessibility_trusted() override { return false; }
  std::unique_ptr<PlayerButton> find_player_button(std::int32_t /*pid*/, std::string_view /*bundle_id*/,
                                                   std::string_view /*title*/) override {
    return nullptr;
  }
};

}  // namespace

std::optional<PlaybackStatus> player_button_state(BrowserPlayers& players, std::int32_t pid,
                                                  std::string_view bundle_id, std::string_view title,
                                                  PlaybackStatus fallback) {
  std::unique_ptr<PlayerButton> button = players.find_player_button(pid, bundle_id, title);
  if (!button) return std::nullopt;
  // The button is destroyed on return, which releases the element. A state the control shows wins
  // over fallback.
  return button->state().value_or(fallback);
}

std::shared_ptr<RunningAppsSource> no_running_apps() { return std::make_shared<NoRunningApps>(); }
std::shared_ptr<MusicControl> music_not_permitted() { return std::make_shared<MusicNotPermitted>(); }
std::shared_ptr<BrowserPlayers> no_browser_players() { return std::make_shared<NoBrowserPlayers>(); }

}  // namespace corvalin::media::macos
