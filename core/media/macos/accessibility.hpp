#pragma once

// Web players inside Google Chrome found through Accessibility: the play/pause control of a
// YouTube page whose title matches the now-playing title, of YouTube Music running as an installed
// Chrome app, or of one further web music player recognised by its address, together with the
// state the player shows. The backend presses the control ("AXPress") to play or pause.
//
// The search walks the windows of one Chrome process depth first (the last window and, of every
// element, the last child first), bounded per attempt by an element count and a deadline, and
// retried a few times while the player may still be settling.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/macos/seams.hpp"
#include "core/media/model.hpp"
#include "support/clock.hpp"
#include "platform/accessibility.hpp"

namespace corvalin::media::macos {

// Room for one attribute text converted to UTF-8 with its terminating zero: a text of this many
// bytes or more is unreadable.
inline constexpr std::size_t attribute_text_buffer_bytes = 1024;

// Where the recognised players live: each page kind is known by the beginning of its address.
struct WebPlayerAddresses {
  std::string youtube = "https://www.youtube.com/";
  std::string youtube_without_host_label = "https://youtube.com/";
  std::string youtube_music = "https://music.youtube.com/";
  std::string web_player = "https://open.spotify.com/";
};

struct PlayerButtonSearchSettings {
  WebPlayerAddresses addresses;
  int attempts = 5;
  // A further attempt starts only while less than this has passed since the search began ...
  std::chrono::milliseconds retry_window{600};
  // ... after this pause.
  std::chrono::milliseconds retry_pause{75};
  // An attempt that examines more elements than this, or runs longer, finds nothing.
  std::size_t element_limit = 8192;
  std::chrono::milliseconds walk_time_limit{2000};
  // Every Accessibility call on Chrome's elements waits at most this long.
  float messaging_timeout_s = 0.2F;
  std::shared_ptr<const support::Clock> clock = support::system_clock();
  // How the pause between attempts is waited out (tests move a manual clock instead).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The kinds of web page that hold a recognised player.
enum class PlayerPageKind { YouTubePage, YouTubeMusicApp, WebPlayer };

// A control found: its element (held, so retained) and the state it shows.
struct FoundPlayerButton {
  platform::cf::ObjectRef element;
  std::optional<PlaybackStatus> state;
};

// Attribute reading; every failure reads as nothing.
// The value, when the call succeeds with one.
std::optional<platform::cf::Value> copy_attribute(platform::Accessibility& ax, const platform::cf::ObjectRef& element,
                                                  std::string_view attribute);
// The elements of an array attribute ("AXWindows", "AXChildren"); empty when missing or no array.
std::vector<platform::cf::ObjectRef> copy_element_array(platform::Accessibility& ax,
                                                        const platform::cf::ObjectRef& element,
                                                        std::string_view attribute);
// A string value as UTF-8, when it converts within attribute_text_buffer_bytes.
std::optional<std::string> attribute_text(const std::optional<platform::cf::Value>& value);
// "AXDOMClassList" as texts; members that are no readable strings are left out.
std::vector<std::string> dom_class_list(platform::Accessibility& ax, const platform::cf::ObjectRef& element);

// What a YouTube page title is compared with: the title without its " - YouTube" ending and without
// a leading notification count "(N) "; nothing when the ending is missing.
std::optional<std::string_view> youtube_video_title(std::string_view page_title);

class PlayerButtonFinder {
 public:
  explicit PlayerButtonFinder(std::shared_ptr<platform::Accessibility> ax, PlayerButtonSearchSettings settings = {});

  // Whether the agent is trusted for Accessibility, asked without prompting.
  bool trusted() const;

  // The control of a recognised player in that process of Chrome (or of an installed Chrome app),
  // given the now-playing title (empty when none is known). Blocks for as long as the search takes;
  // may be called from several threads at once.
  std::optional<FoundPlayerButton> find_player_button(std::int32_t pid, std::string_view bundle_id,
                                                      std::string_view title) const;

  // The kind of page a web area shows, or nothing for a page of no recognised player.
  std::optional<PlayerPageKind> classify_page(const platform::cf::ObjectRef& web_area, std::string_view bundle_id,
                                              std::string_view title) const;

 private:
  std::optional<FoundPlayerButton> attempt(std::int32_t pid, std::string_view bundle_id,
                                           std::string_view title) const;

  std::shared_ptr<platform::Accessibility> ax_;
  PlayerButtonSearchSettings settings_;
};

// The BrowserPlayers of the macOS backend over Accessibility: a found control is pressed with
// "AXPress".
std::shared_ptr<BrowserPlayers> accessibility_browser_players(std::shared_ptr<platform::Accessibility> ax,
                                                              PlayerButtonSearchSettings settings = {});

}  // namespace corvalin::media::macos
