/*
 * Finds the play/pause control of a recognised web player in a Chrome process through
 * Accessibility and wraps it as a pressable PlayerButton. find_player_button retries attempt, and
 * each attempt walks the process's windows depth first with an explicit stack. A web area is
 * classified by its address (and, for YouTube, its title), a WalkContext is handed down and
 * updated by the page rule, and the first enabled button that rule calls a candidate is accepted.
 * The attribute helpers turn every Accessibility failure into an empty result, so a missing
 * attribute only fails that element's checks. AccessibilityBrowserPlayers shares one Accessibility
 * object between the finder and every button it returns.
 */
#include "core/media/macos/accessibility.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/media/macos/session_resolution.hpp"

namespace corvalin::media::macos {

namespace {

namespace cf = platform::cf;

// Stripped by youtube_video_title, e.g. "(3) Song - YouTube" becomes "Song".
constexpr std::string_view youtube_title_ending = " - YouTube";
// Marks a web player's playback slider by its description; without one met during the walk,
// attempt drops a web player button.
constexpr std::string_view playback_slider_prefix = "Playback ";

constexpr std::string_view press_action = "AXPress";

bool is_chrome_app(std::string_view bundle_id) { return bundle_id.starts_with(chrome_app_prefix); }

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// What every element hands down to its children.
struct WalkContext {
  // Set at the element the page rule marks as the control area; both YouTube kinds need it for a
  // candidate.
  bool in_control = false;
  // Set, with the rest of the context reset, at each recognised web area; empty outside one, where
  // no rule applies and no button is a candidate.
  std::optional<PlayerPageKind> area_kind;
  // For a YouTube page this is inherited from "movie_player"; for a web player every element
  // overwrites it with its own description's state.
  std::optional<PlaybackStatus> state;
};

// Each child gets its own copy of the parent's context, so siblings never see each other's
// changes.
struct StackEntry {
  cf::ObjectRef element;
  WalkContext context;
};

// The state a YouTube player shows by the classes of its "movie_player" element.
std::optional<PlaybackStatus> youtube_player_state(const std::vector<std::string>& classes) {
  // Both classes or neither give nothing, e.g. {"playing-mode", "paused-mode"}; is_candidate then
  // rejects every YouTube button under it.
  const bool playing = contains(classes, "playing-mode");
  const bool stopped = contains(classes, "paused-mode") || contains(classes, "ended-mode");
  if (playing && !stopped) return PlaybackStatus::Playing;
  if (stopped && !playing) return PlaybackStatus::Paused;
  return std::nullopt;
}

// The state a web player's element shows by its own description: the action its button offers.
std::optional<PlaybackStatus> web_player_state(const std::optional<std::string>& description) {
  // The description names the action offered, so "Play" means the player is paused.
  if (description == "Play") return PlaybackStatus::Paused;
  if (description == "Pause") return PlaybackStatus::Playing;
  return std::nullopt;
}

// Applies the rule of the page an element lies in to the context it hands down, and notes a web
// player's playback slider.
void apply_page_rule(platform::Accessibility& ax, const cf::ObjectRef& element, const std::optional<std::string>& role,
                     const std::optional<std::string>& dom_id, WalkContext& context, bool& playback_slider_met) {
  // Called only while area_kind is set, which the caller checks before calling.
  switch (*context.area_kind) {
    case PlayerPageKind::YouTubePage:
      if (dom_id == "movie_player") {
        context.state = youtube_player_state(dom_class_list(ax, element));
        context.in_control = true;
      }
      return;
    case PlayerPageKind::YouTubeMusicApp:
      if (dom_id == "play-pause-button") context.in_control = true;
      return;
    case PlayerPageKind::WebPlayer: {
      const std::optional<std::string> description = attribute_text(copy_attribute(ax, element, "AXDescription"));
      if (role == "AXSlider" && description && description->starts_with(playback_slider_prefix)) {
        playback_slider_met = true;
      }
      context.state = web_player_state(description);
      return;
    }
  }
}

// Whether a button is the play/pause control of the page it lies in.
bool is_candidate(platform::Accessibility& ax, const cf::ObjectRef& button, const std::optional<std::string>& dom_id,
                  const WalkContext& context) {
  // Outside any recognised page no button counts.
  if (!context.area_kind) return false;
  switch (*context.area_kind) {
    case PlayerPageKind::YouTubePage:
      // Needs a "movie_player" ancestor (or self) that showed a definite state.
      return context.in_control && context.state && contains(dom_class_list(ax, button), "ytp-play-button");
    case PlayerPageKind::YouTubeMusicApp:
      // in_control comes from an element with id "play-pause-button", so the match is a descendant
      // with id "button".
      return context.in_control && dom_id == "button";
    case PlayerPageKind::WebPlayer:
      // Any button whose own description is "Play" or "Pause".
      return context.state.has_value();
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

// "AXEnabled" is the boolean true.
bool is_enabled(platform::Accessibility& ax, const cf::ObjectRef& element) {
  // Missing, failing or non-boolean reads as disabled.
  std::optional<cf::Value> enabled = copy_attribute(ax, element, "AXEnabled");
  const auto* flag = enabled ? std::get_if<bool>(&enabled->held) : nullptr;
  return flag != nullptr && *flag;
}

class AxPlayerButton final : public PlayerButton {
 public:
  AxPlayerButton(std::shared_ptr<platform::Accessibility> ax, FoundPlayerButton found)
      : ax_(std::move(ax)), found_(std::move(found)) {}
  std::optional<PlaybackStatus> state() const override { return found_.state; }
  // Returns the status code of perform_action unchanged; the element stays retained in found_
  // after the search ends.
  std::int32_t press() override { return ax_->perform_action(found_.element, press_action); }

 private:
  std::shared_ptr<platform::Accessibility> ax_;
  FoundPlayerButton found_;
};

class AccessibilityBrowserPlayers final : public BrowserPlayers {
 public:
  // ax_ is declared before finder_, so it copies ax before finder_ moves it; reversing the members
  // would leave ax_ empty.
  AccessibilityBrowserPlayers(std::shared_ptr<platform::Accessibility> ax, PlayerButtonSearchSettings settings)
      : ax_(ax), finder_(std::move(ax), std::move(settings)) {}

  bool accessibility_trusted() override { return finder_.trusted(); }

  std::unique_ptr<PlayerButton> find_player_button(std::int32_t pid, std::string_view bundle_id,
                                                   std::string_view title) override {
    std::optional<FoundPlayerButton> found = finder_.find_player_button(pid, bundle_id, title);
    if (!found) return nullptr;
    return std::make_unique<AxPlayerButton>(ax_, std::move(*found));
  }

 private:
  std::shared_ptr<platform::Accessibility> ax_;
  PlayerButtonFinder finder_;
};

}  // namespace

std::optional<cf::Value> copy_attribute(platform::Accessibility& ax, const cf::ObjectRef& element,
                                        std::string_view attribute) {
  // A failing status or an empty value both read as nothing.
  platform::AxAttributeValue copied = ax.copy_attribute_value(element, attribute);
  if (copied.error != platform::ax::success || !copied.value) return std::nullopt;
  return std::move(copied.value);
}

std::vector<cf::ObjectRef> copy_element_array(platform::Accessibility& ax, const cf::ObjectRef& element,
                                              std::string_view attribute) {
  std::vector<cf::ObjectRef> elements;
  std::optional<cf::Value> value = copy_attribute(ax, element, attribute);
  const auto* array = value ? std::get_if<cf::Array>(&value->held) : nullptr;
  if (array == nullptr) return elements;
  for (const cf::Value& member : *array) {
    // Only elements are taken; anything else in the array is no element to walk.
    if (const auto* object = std::get_if<cf::ObjectRef>(&member.held); object != nullptr && *object) {
      elements.push_back(*object);
    }
  }
  return elements;
}

std::optional<std::string> attribute_text(const std::optional<cf::Value>& value) {
  const auto* string = value ? std::get_if<cf::String>(&value->held) : nullptr;
  if (string == nullptr) return std::nullopt;
  // The zeroed buffer and strnlen bound the length even if no terminator is written; a text that
  // does not fit fails get_c_string.
  std::array<char, attribute_text_buffer_bytes> buffer{};
  if (!cf::get_c_string(*string, buffer)) return std::nullopt;
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

std::vector<std::string> dom_class_list(platform::Accessibility& ax, const cf::ObjectRef& element) {
  std::vector<std::string> classes;
  std::optional<cf::Value> value = copy_attribute(ax, element, "AXDOMClassList");
  const auto* array = value ? std::get_if<cf::Array>(&value->held) : nullptr;
  if (array == nullptr) return classes;
  for (const cf::Value& member : *array) {
    if (std::optional<std::string> text = attribute_text(member)) classes.push_back(std::move(*text));
  }
  return classes;
}

std::optional<std::string_view> youtube_video_title(std::string_view page_title) {
  if (!page_title.ends_with(youtube_title_ending)) return std::nullopt;
  std::string_view bare = page_title.substr(0, page_title.size() - youtube_title_ending.size());
  // The count is stripped only for "(" + one or more digits + ") ": "(12) Song" gives "Song",
  // while "(live) Song" and "() Song" stay as they are.
  if (bare.starts_with('(')) {
    const std::size_t close = bare.find(") ", 1);
    if (close != std::string_view::npos && close > 1) {
      const std::string_view digits = bare.substr(1, close - 1);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        bare.remove_prefix(close + 2);
      }
    }
  }
  return bare;
}

PlayerButtonFinder::PlayerButtonFinder(std::shared_ptr<platform::Accessibility> ax,
                                       PlayerButtonSearchSettings settings)
    : ax_(std::move(ax)), settings_(std::move(settings)) {
  // Fills what the caller left empty: a null clock, or a sleep with no function.
  if (!settings_.clock) settings_.clock = support::system_clock();
  if (!settings_.sleep) settings_.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

bool PlayerButtonFinder::trusted() const { return ax_->is_process_trusted(/*prompt=*/false); }

std::optional<FoundPlayerButton> PlayerButtonFinder::find_player_button(std::int32_t pid, std::string_view bundle_id,
                                                                        std::string_view title) const {
  // The first attempt always runs; a later one is skipped once the window has passed, checked
  // before the pause. With the defaults and attempts of 200 ms each, attempts start at 0, 275 and
  // 550 ms, and the check at 750 ms ends the search.
  const auto start = settings_.clock->monotonic();
  for (int attempt_number = 0; attempt_number < settings_.attempts; ++attempt_number) {
    if (attempt_number > 0) {
      if (settings_.clock->monotonic() - start >= settings_.retry_window) return std::nullopt;
      settings_.sleep(settings_.retry_pause);
    }
    if (std::optional<FoundPlayerButton> found = attempt(pid, bundle_id, title)) return found;
  }
  return std::nullopt;
}

std::optional<PlayerPageKind> PlayerButtonFinder::classify_page(const cf::ObjectRef& web_area,
                                                                std::string_view bundle_id,
                                                                std::string_view title) const {
  std::optional<cf::Value> url_value = copy_attribute(*ax_, web_area, "AXURL");
  const auto* url = url_value ? std::get_if<cf::Url>(&url_value->held) : nullptr;
  // A web area without a readable URL holds no recognised player.
  if (url == nullptr) return std::nullopt;
  const std::optional<std::string> address = cf::to_utf8(url->string);
  if (!address) return std::nullopt;

  const WebPlayerAddresses& addresses = settings_.addresses;
  // YouTube is tried first and only with a known title; a YouTube page showing another video
  // matches none of the later prefixes and is no player.
  if (!title.empty() &&
      (address->starts_with(addresses.youtube) || address->starts_with(addresses.youtube_without_host_label))) {
    const std::string page_title = attribute_text(copy_attribute(*ax_, web_area, "AXTitle")).value_or("");
    if (youtube_video_title(page_title) == title) return PlayerPageKind::YouTubePage;
  }
  if (is_chrome_app(bundle_id) && address->starts_with(addresses.youtube_music)) {
    return PlayerPageKind::YouTubeMusicApp;
  }
  if (address->starts_with(addresses.web_player)) return PlayerPageKind::WebPlayer;
  return std::nullopt;
}

std::optional<FoundPlayerButton> PlayerButtonFinder::attempt(std::int32_t pid, std::string_view bundle_id,
                                                             std::string_view title) const {
  // Returns before any walk for a non-positive pid, a bundle that is no Chrome player, or an
  // untrusted agent.
  if (pid <= 0 || !is_chrome_player(bundle_id) || !trusted()) return std::nullopt;
  platform::Accessibility& ax = *ax_;

  const cf::ObjectRef application = ax.create_application(pid);
  (void)ax.set_messaging_timeout(application, settings_.messaging_timeout_s);

  std::vector<StackEntry> stack;
  // Pushed in listed order, so the last window is popped first.
  for (cf::ObjectRef& window : copy_element_array(ax, application, "AXWindows")) {
    stack.push_back({std::move(window), WalkContext{}});
  }
  // The deadline is per attempt, so every retry gets its full walk_time_limit.
  const auto deadline = settings_.clock->monotonic() + settings_.walk_time_limit;

  std::size_t examined = 0;
  std::optional<FoundPlayerButton> accepted;
  bool accepted_from_web_player = false;
  std::size_t web_player_pages = 0;
  bool playback_slider_met = false;

  while (!stack.empty()) {
    StackEntry entry = std::move(stack.back());
    stack.pop_back();
    ++examined;
    // An abandoned walk drops (releases) what it accepted.
    if (examined > settings_.element_limit || settings_.clock->monotonic() > deadline) return std::nullopt;

    const cf::ObjectRef& element = entry.element;
    // A copy, so this element's page rule changes only what it hands to its children.
    WalkContext context = entry.context;
    const std::optional<std::string> role = attribute_text(copy_attribute(ax, element, "AXRole"));
    const std::optional<std::string> dom_id = attribute_text(copy_attribute(ax, element, "AXDOMIdentifier"));

    if (role == "AXWebArea") {
      const std::optional<PlayerPageKind> kind = classify_page(element, bundle_id, title);
      if (!kind) continue;  // no player: nothing inside is looked at
      // A recognised web area starts afresh, so an outer page's state or control flag does not
      // leak into it.
      context = WalkContext{.in_control = false, .area_kind = kind, .state = std::nullopt};
      // Counted for the uniqueness check after the walk.
      if (*kind == PlayerPageKind::WebPlayer) ++web_player_pages;
    }

    if (context.area_kind) apply_page_rule(ax, element, role, dom_id, context, playback_slider_met);

    // Only the first match is kept, but the walk continues to count web player pages and look for
    // the playback slider.
    if (role == "AXButton" && !accepted && is_candidate(ax, element, dom_id, context) && is_enabled(ax, element)) {
      accepted = FoundPlayerButton{element, context.state};
      accepted_from_web_player = context.area_kind == PlayerPageKind::WebPlayer;
    }

    std::vector<cf::ObjectRef> children = copy_element_array(ax, element, "AXChildren");
    // Children get this element's updated context; pushed in order, the last child is examined
    // first.
    for (cf::ObjectRef& child : children) stack.push_back({std::move(child), context});
  }

  // A web player button stands only if exactly one web player page was seen and a playback slider
  // was met; two open web player pages, for instance, give nothing. YouTube matches are
  // unaffected.
  if (accepted && accepted_from_web_player && (web_player_pages != 1 || !playback_slider_met)) return std::nullopt;
  return accepted;
}

std::shared_ptr<BrowserPlayers> accessibility_browser_players(std::shared_ptr<platform::Accessibility> ax,
                                                              PlayerButtonSearchSettings settings) {
  return std::make_shared<AccessibilityBrowserPlayers>(std::move(ax), std::move(settings));
}

}  // namespace corvalin::media::macos
