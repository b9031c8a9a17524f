#pragma once

// The simulated Mac's Accessibility: whether the agent is trusted (and how often it asked the user),
// and the element trees of applications, Chrome's windows with their web pages above all.
//
// Tests build trees from AxNode values (attributes, children and a label that names the element in
// the hooks); ready-made pages show how Chrome exposes YouTube, YouTube Music and the web player.
// Elements can be changed or made to vanish while the agent holds them, attributes can fail, and
// elements can answer slowly: with a manual clock set, every call moves it by the element's response
// time, and a call that would take longer than the application's messaging time-out fails after
// that time-out. Presses are recorded, and a page's play/pause button reacts as on a real page:
// pressing it pauses a playing player and plays a paused one, and every element that shows the
// player's state shows the new one. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/clock.hpp"
#include "support/result.hpp"
#include "platform/accessibility.hpp"

namespace corvalin::platform::sim {

// One element and what lies inside it.
struct AxNode {
  std::string label;  // names the element in hooks and press records; no attribute
  std::map<std::string, cf::Value, std::less<>> attributes;
  std::map<std::string, AxError, std::less<>> failures;  // attribute or action name to the error it answers
  std::vector<AxNode> children;
  std::chrono::milliseconds response_time{0};
  std::optional<bool> playing;  // on a page's root: whether its player plays
  bool toggles_playback = false;  // "AXPress" on it flips the state of the page it lies in
  // Attributes that show the page's state: the value while the player plays, and while it does not.
  std::map<std::string, std::pair<cf::Value, cf::Value>, std::less<>> shows_playback;

  explicit AxNode(std::string_view role = "AXGroup");
  AxNode& labelled(std::string_view name);
  AxNode& text(std::string_view attribute, std::string_view utf8);
  AxNode& value(std::string_view attribute, cf::Value value);
  AxNode& url(std::string_view address);
  AxNode& dom_id(std::string_view id);
  AxNode& classes(const std::vector<std::string>& names);
  AxNode& enabled(bool on);
  AxNode& fails(std::string_view attribute_or_action, AxError error);
  AxNode& slow(std::chrono::milliseconds time);
  AxNode& child(AxNode node);
  AxNode& player(bool plays);
  AxNode& toggles();
  // Sets the attribute for the page's state `plays` and keeps both values for when it changes.
  AxNode& shows(std::string_view attribute, bool plays, std::string_view when_playing, std::string_view when_paused);
  AxNode& shows(std::string_view attribute, bool plays, cf::Value when_playing, cf::Value when_paused);
};

// The pages as Chrome exposes them. `label` names the play/pause button.
AxNode youtube_page(std::string_view video_title, bool playing, std::string_view label = "youtube-button",
                    std::string_view address = "https://www.youtube.com/watch?v=jfKfPfyJRdk");
AxNode youtube_music_page(bool playing, std::string_view label = "music-button");
AxNode web_player_page(bool playing, std::string_view label = "web-player-button");
AxNode other_page(std::string_view address, std::string_view title);
AxNode chrome_window(std::string_view title, std::vector<AxNode> pages);

class SimAccessibility final : public Accessibility {
 public:
  SimAccessibility();
  ~SimAccessibility() override;
  SimAccessibility(const SimAccessibility&) = delete;
  SimAccessibility& operator=(const SimAccessibility&) = delete;

  // --- The Mac ---------------------------------------------------------------------------------
  void set_trusted(bool trusted);
  // How often the agent asked the system to prompt the user for trust.
  int prompts() const;

  // Replaces the windows of the application of that process.
  void set_windows(std::int32_t pid, std::vector<AxNode> windows);
  void remove_application(std::int32_t pid);
  // The labelled element and everything inside it vanish; elements the agent holds go invalid.
  bool remove(std::string_view label);
  // Changes an attribute of the labelled element (nothing: removes it).
  bool change(std::string_view label, std::string_view attribute, std::optional<cf::Value> value);

  // Every call moves this clock by the time the element takes to answer.
  void set_clock(std::shared_ptr<support::ManualClock> clock);
  // The messaging time-out last set for that application.
  std::optional<float> messaging_timeout(std::int32_t pid) const;

  struct Press {
    std::int32_t pid = 0;
    std::string label;
    std::string action;
    bool operator==(const Press&) const = default;
  };
  std::vector<Press> presses() const;
  // Attribute reads answered so far.
  std::size_t attribute_reads() const;

  // --- Accessibility ---------------------------------------------------------------------------
  bool is_process_trusted(bool prompt) override;
  cf::ObjectRef create_application(std::int32_t pid) override;
  AxError set_messaging_timeout(const cf::ObjectRef& element, float seconds) override;
  AxAttributeValue copy_attribute_value(const cf::ObjectRef& element, std::string_view attribute) override;
  AxError perform_action(const cf::ObjectRef& element, std::string_view action) override;

  std::string describe() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// From a world file's "accessibility" section:
//   { "trusted": true|false,
//     "applications": { "<pid>": [ window, ... ] } }
// A window or element: { "role", "label", "title", "description", "dom_id", "classes": [...],
// "url", "enabled", "children": [...] }, or a ready-made page:
// { "page": "youtube", "title": "...", "playing": true } ("youtube_music", "web_player" without
// "title"; "other" with "url" and "title").
[[nodiscard]] Result<std::shared_ptr<SimAccessibility>, std::string> accessibility_from_json(
    const nlohmann::json& section);

}  // namespace corvalin::platform::sim
