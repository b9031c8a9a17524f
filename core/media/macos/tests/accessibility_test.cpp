// Finding web players' buttons in Chrome's Accessibility tree, over the simulated Mac.

#include <gtest/gtest.h>

#include "core/media/macos/accessibility.hpp"
#include "platform/sim/accessibility.hpp"

namespace corvalin::media::macos {
namespace {

using platform::sim::AxNode;
using platform::sim::chrome_window;
using platform::sim::other_page;
using platform::sim::SimAccessibility;
using platform::sim::web_player_page;
using platform::sim::youtube_music_page;
using platform::sim::youtube_page;
namespace cf = platform::cf;
namespace ax = platform::ax;
using namespace std::chrono_literals;

// The process id under which each case registers its simulated Chrome windows, and the one find()
// searches unless told otherwise.
constexpr std::int32_t chrome_pid = 5151;
constexpr std::string_view chrome = "com.google.Chrome";
// An installed Chrome app's bundle identifier: Chrome's own followed by an app suffix. The cases
// accept YouTube, the web player and YouTube Music under it, while the bare
// "com.google.Chrome.app" look-alike matches nothing.
constexpr std::string_view music_app = "com.google.Chrome.app.cinhimbnkkaeohfgghhklpknlkffjgod";
// The title the finder is asked to match; YouTube pages compare theirs to it byte for byte, after
// the page title's ending and any notification count are stripped.
constexpr std::string_view video = "Lo-fi Beats";

// A YouTube page with the given page title and player classes.
AxNode youtube_with(std::string_view page_title, std::vector<std::string> player_classes,
                    std::string_view address = "https://www.youtube.com/watch?v=1") {
  // The title given to youtube_page is replaced whole by the next line, so page_title must carry
  // any " - YouTube" ending or "(12) " count itself.
  AxNode page = youtube_page("ignored", true, "youtube-button", address);
  page.text("AXTitle", page_title);
  // The page's first child is the player element; its classes ("playing-mode", "paused-mode",
  // "ended-mode", …) are what the finder reads the playback state from.
  page.children.front().classes(player_classes);
  return page;
}

// Plain elements that make a tree bigger.
AxNode filler(std::size_t count) {
  AxNode group;
  // The loop starts at 1 because the group counts as one element: filler(5) is the group plus four
  // texts, five elements in all.
  for (std::size_t i = 1; i < count; ++i) group.child(AxNode("AXStaticText"));
  return group;
}

class FinderTest : public ::testing::Test {
 protected:
  // Each fixture starts trusted and shares one manual clock with the simulator, so slow elements
  // and the finder's pauses advance the same time the finder reads its deadlines from.
  FinderTest() {
    sim_->set_trusted(true);
    sim_->set_clock(clock_);
  }

  // Settings whose clock is the fixture's clock, so attempt deadlines and the retry window are
  // measured in simulated time.
  PlayerButtonSearchSettings settings() {
    PlayerButtonSearchSettings settings;
    settings.clock = clock_;
    // No real waiting: each pause is recorded and moves the manual clock forward by its length.
    // on_pause_ then gets the running count, so a test can change the tree between two attempts.
    settings.sleep = [this](std::chrono::milliseconds pause) {
      pauses_.push_back(pause);
      clock_->advance(pause);
      if (on_pause_) on_pause_(pauses_.size());
    };
    return settings;
  }

  // A fresh finder on whatever sim_ holds now, so a test that replaces sim_ (as the table test
  // does per case) searches the new tree.
  PlayerButtonFinder finder() { return PlayerButtonFinder(sim_, settings()); }

  // The label of the control found, pressed to learn which one it is, and its state.
  std::optional<std::pair<std::string, std::optional<PlaybackStatus>>> find(std::string_view bundle_id,
                                                                            std::string_view title,
                                                                            std::int32_t pid = chrome_pid) {
    // The element found is pressed and the simulator's last recorded press gives its label. This
    // is how a test learns which node was found, since the element handle itself carries no label.
    auto found = finder().find_player_button(pid, bundle_id, title);
    if (!found) return std::nullopt;
    // A press that does not return success is a failure here, not a reason to return nullopt.
    EXPECT_EQ(sim_->perform_action(found->element, "AXPress"), ax::success);
    auto presses = sim_->presses();
    // No press recorded means the element could not be identified, which reads as nothing found.
    if (presses.empty()) return std::nullopt;
    return std::make_pair(presses.back().label, found->state);
  }

  // Replaced per case in the table test; each replacement must be trusted again before searching.
  std::shared_ptr<SimAccessibility> sim_ = std::make_shared<SimAccessibility>();
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  // Every pause the finder asked for, in order; its size is attempts minus one when all attempts
  // fail.
  std::vector<std::chrono::milliseconds> pauses_;
  // Called after each pause with the number of pauses so far; empty by default.
  std::function<void(std::size_t)> on_pause_;
};

// One tree and the search made in it. An empty control means the finder must find nothing, and
// state is then not checked.
struct TreeCase {
  std::string_view name;
  std::vector<AxNode> windows;
  std::string_view bundle_id = chrome;
  std::string_view title = video;
  std::optional<std::string_view> control;  // the label of the control found
  std::optional<PlaybackStatus> state;
};

TEST_F(FinderTest, TreesGiveTheirControlAndState) {
  // A bare window, not chrome_window, holding a web player page first and a paused YouTube page
  // second; the YouTube page, as the last child, is examined first.
  AxNode two_candidates("AXWindow");
  two_candidates.child(web_player_page(true, "first-in-order"))
      .child(youtube_page(video, false, "examined-first"));

  // The three controls inserted below sit before the enabled button, which stays last. Each of
  // them must be rejected: explicitly disabled, AXEnabled given as the number 1 instead of a
  // boolean, and no AXEnabled at all.
  AxNode disabled_first = web_player_page(true, "enabled-button");
  {
    AxNode& bar = disabled_first.children.front();
    AxNode disabled("AXButton");
    disabled.labelled("disabled-button").text("AXDescription", "Play").enabled(false);
    AxNode not_boolean("AXButton");
    not_boolean.labelled("number-enabled").text("AXDescription", "Play").value("AXEnabled", cf::Value{cf::Number{std::int64_t{1}}});
    AxNode no_enabled("AXButton");
    no_enabled.labelled("no-enabled").text("AXDescription", "Pause");
    // Examined from the last child: the three of them before the enabled one.
    bar.children.insert(bar.children.end() - 1, std::move(disabled));
    bar.children.insert(bar.children.end() - 1, std::move(not_boolean));
    bar.children.insert(bar.children.end() - 1, std::move(no_enabled));
  }

  // Dropping the player bar's last child removes the playback slider, without which the page is no
  // web player.
  AxNode web_player_without_slider = web_player_page(true);
  web_player_without_slider.children.front().children.pop_back();

  AxNode slider_not_playback = web_player_page(true);
  // The description lacks the blank that must follow "Playback", so this slider is not taken as
  // the playback slider.
  slider_not_playback.children.front().children.back().text("AXDescription", "Playback");  // no blank after

  AxNode button_outside_player = youtube_page(video, true);
  // The page's heading becomes a button with the player's class, but outside "movie_player".
  button_outside_player.children.back() = AxNode("AXButton");
  button_outside_player.children.back().classes({"ytp-play-button"}).enabled(true).labelled("outside");
  // The real YouTube button is disabled, leaving only the outside button with the player's class.
  // The finder must still reject it, because it is not inside "movie_player".
  button_outside_player.children.front().children.front().children.front().enabled(false);

  AxNode music_button_without_id = youtube_music_page(true);
  // Only the DOM identifier of the YouTube Music button changes; that alone must stop the match.
  music_button_without_id.children.front().children.front().children.front().dom_id("other");

  std::vector<TreeCase> cases;
  cases.push_back({"YouTube playing", {chrome_window("w", {youtube_page(video, true)})}, chrome, video,
                   "youtube-button", PlaybackStatus::Playing});
  cases.push_back({"YouTube paused", {chrome_window("w", {youtube_page(video, false)})}, chrome, video,
                   "youtube-button", PlaybackStatus::Paused});
  // The "ended-mode" class alone reads as Paused.
  cases.push_back({"YouTube ended", {chrome_window("w", {youtube_with("Lo-fi Beats - YouTube", {"ended-mode"})})},
                   chrome, video, "youtube-button", PlaybackStatus::Paused});
  cases.push_back({"YouTube in a Chrome app", {chrome_window("w", {youtube_page(video, true)})}, music_app, video,
                   "youtube-button", PlaybackStatus::Playing});
  cases.push_back({"YouTube without the host label",
                   {chrome_window("w", {youtube_page(video, true, "short", "https://youtube.com/watch?v=2")})},
                   chrome, video, "short", PlaybackStatus::Playing});
  // A leading "(digits) " notification count is stripped before comparing, so this page still
  // matches the video.
  cases.push_back({"a notification count before the title",
                   {chrome_window("w", {youtube_with("(12) Lo-fi Beats - YouTube", {"playing-mode"})})}, chrome,
                   video, "youtube-button", PlaybackStatus::Playing});
  cases.push_back({"parentheses holding no digits stay part of the title",
                   {chrome_window("w", {youtube_with("(new) Lo-fi Beats - YouTube", {"playing-mode"})})}, chrome,
                   video});
  cases.push_back({"... and match a title that has them",
                   {chrome_window("w", {youtube_with("(new) Lo-fi Beats - YouTube", {"playing-mode"})})}, chrome,
                   "(new) Lo-fi Beats", "youtube-button", PlaybackStatus::Playing});
  cases.push_back({"empty parentheses stay", {chrome_window("w", {youtube_with("() Lo-fi Beats - YouTube", {"playing-mode"})})},
                   chrome, video});
  cases.push_back({"a page title without the YouTube ending",
                   {chrome_window("w", {youtube_with("Lo-fi Beats", {"playing-mode"})})}, chrome, video});
  cases.push_back({"a page title with another ending",
                   {chrome_window("w", {youtube_with("Lo-fi Beats - YouTube Music", {"playing-mode"})})}, chrome,
                   video});
  cases.push_back({"another video", {chrome_window("w", {youtube_page("Other Video", true)})}, chrome, video});
  cases.push_back({"titles compare byte for byte", {chrome_window("w", {youtube_page("lo-fi beats", true)})}, chrome,
                   video});
  // An empty title never matches a YouTube page, although the web player cases below match with ""
  // as title.
  cases.push_back({"no known title never matches YouTube", {chrome_window("w", {youtube_page("", true)})}, chrome, ""});
  cases.push_back({"YouTube on another host", {chrome_window("w", {youtube_page(video, true, "b", "https://m.youtube.com/watch")})},
                   chrome, video});
  cases.push_back({"a player both playing and paused",
                   {chrome_window("w", {youtube_with("Lo-fi Beats - YouTube", {"playing-mode", "paused-mode"})})},
                   chrome, video});
  cases.push_back({"a player neither playing nor paused",
                   {chrome_window("w", {youtube_with("Lo-fi Beats - YouTube", {"html5-video-player"})})}, chrome,
                   video});
  cases.push_back({"a button outside the player", {chrome_window("w", {std::move(button_outside_player)})}, chrome,
                   video});
  // YouTube Music's control gives no playback state, so the state found is empty.
  cases.push_back({"YouTube Music as an installed app", {chrome_window("w", {youtube_music_page(true)})}, music_app,
                   video, "music-button", std::nullopt});
  cases.push_back({"YouTube Music without a known title", {chrome_window("w", {youtube_music_page(false)})},
                   music_app, "", "music-button", std::nullopt});
  // YouTube Music is only recognised under an installed app's bundle identifier, not plain Chrome.
  cases.push_back({"YouTube Music in an ordinary window", {chrome_window("w", {youtube_music_page(true)})}, chrome,
                   video});
  cases.push_back({"a YouTube Music button of another id", {chrome_window("w", {std::move(music_button_without_id)})},
                   music_app, video});
  cases.push_back({"the web player playing", {chrome_window("w", {web_player_page(true)})}, chrome, video,
                   "web-player-button", PlaybackStatus::Playing});
  cases.push_back({"the web player paused, no title known", {chrome_window("w", {web_player_page(false)})}, chrome, "",
                   "web-player-button", PlaybackStatus::Paused});
  cases.push_back({"the web player in an installed app", {chrome_window("w", {web_player_page(false)})}, music_app,
                   video, "web-player-button", PlaybackStatus::Paused});
  // Two web player pages in two windows leave the finder unable to pick one, so it finds nothing.
  cases.push_back({"two web player pages",
                   {chrome_window("w", {web_player_page(true)}), chrome_window("v", {web_player_page(false, "other")})},
                   chrome, video});
  cases.push_back({"a web player page without a playback slider",
                   {chrome_window("w", {std::move(web_player_without_slider)})}, chrome, video});
  cases.push_back({"a slider that is not the playback slider", {chrome_window("w", {std::move(slider_not_playback)})},
                   chrome, video});
  // The buttons of a page that holds no known player are never candidates.
  cases.push_back({"a page of no player is passed over with its buttons",
                   {chrome_window("w", {other_page("https://example.com/", "Example")})}, chrome, video});
  cases.push_back({"a page without an address", {chrome_window("w", {[] {
                     AxNode page = web_player_page(true);
                     page.attributes.erase("AXURL");
                     return page;
                   }()})},
                   chrome, video});
  // AXURL must be a URL value; the same address given as text makes the page unrecognised.
  cases.push_back({"an address that is text, not a URL", {chrome_window("w", {[] {
                     AxNode page = web_player_page(true);
                     page.text("AXURL", "https://open.spotify.com/");
                     return page;
                   }()})},
                   chrome, video});
  cases.push_back({"disabled candidates give way to the next enabled one",
                   {chrome_window("w", {std::move(disabled_first)})}, chrome, video, "enabled-button",
                   PlaybackStatus::Playing});
  cases.push_back({"of two candidates the one examined first wins: the last child's subtree",
                   {std::move(two_candidates)}, chrome, video, "examined-first", PlaybackStatus::Paused});
  cases.push_back({"... and the last window",
                   {chrome_window("w", {youtube_page(video, true, "first-window")}),
                    chrome_window("v", {youtube_page(video, false, "last-window")})},
                   chrome, video, "last-window", PlaybackStatus::Paused});
  // Two web player pages are ambiguous between themselves, but a YouTube control beside them is
  // still found.
  cases.push_back({"a YouTube control stands beside two web player pages",
                   {chrome_window("w", {web_player_page(true, "a"), web_player_page(true, "b"),
                                        youtube_page(video, true)})},
                   chrome, video, "youtube-button", PlaybackStatus::Playing});
  cases.push_back({"another application", {chrome_window("w", {youtube_page(video, true)})}, "com.apple.Safari",
                   video});
  // The bundle identifier must be Chrome's or Chrome's followed by ".app." and more; this prefix
  // of an app identifier is neither.
  cases.push_back({"a Chrome look-alike", {chrome_window("w", {youtube_page(video, true)})}, "com.google.Chrome.app",
                   video});
  cases.push_back({"no windows", {}, chrome, video});

  // Each case gets a new simulator so no tree, press or read count leaks from the one before.
  for (TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim_ = std::make_shared<SimAccessibility>();
    sim_->set_trusted(true);
    sim_->set_windows(chrome_pid, std::move(c.windows));
    auto found = find(c.bundle_id, c.title);
    if (!c.control) {
      // Google Test evaluates the streamed message only when the expectation fails, so
      // found->first is read only when found holds a value.
      EXPECT_EQ(found, std::nullopt) << found->first;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, *c.control);
    EXPECT_EQ(found->second, c.state);
  }
}

// At most one leading "(digits) " count is removed, and only when a blank follows ")". The " -
// YouTube" ending must close the title exactly, trailing blank included; a title without it gives
// nullopt rather than the whole title.
TEST(YouTubeVideoTitle, StripsTheEndingAndANotificationCount) {
  struct Case {
    std::string_view page_title;
    std::optional<std::string_view> compared;
  };
  const Case cases[] = {
      {"Song - YouTube", "Song"},
      {"(3) Song - YouTube", "Song"},
      {"(123) (4) Song - YouTube", "(4) Song"},
      {"(3)Song - YouTube", "(3)Song"},
      {"(3a) Song - YouTube", "(3a) Song"},
      {"(3) - YouTube", "(3)"},  // the ending takes the blank, so no ") " follows
      {"( 3) Song - YouTube", "( 3) Song"},
      {" - YouTube", ""},
      {"Song - YouTube ", std::nullopt},
      {"Song", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_title);
    EXPECT_EQ(youtube_video_title(c.page_title), c.compared);
  }
}

// Trust is checked before any attribute read and without asking the user. Each of the five
// attempts fails at once, so only the four pauses between them are recorded.
TEST_F(FinderTest, AnUntrustedAgentFindsNothingAndNeverPrompts) {
  sim_->set_windows(chrome_pid, {chrome_window("w", {youtube_page(video, true)})});
  sim_->set_trusted(false);
  EXPECT_FALSE(finder().trusted());
  EXPECT_FALSE(finder().find_player_button(chrome_pid, chrome, video));
  // With no tree reading done, nothing advances the clock but the pauses, so all five attempts fit
  // in the retry window.
  EXPECT_EQ(pauses_.size(), 4U);  // five attempts, each ending at once
  EXPECT_EQ(sim_->prompts(), 0);
  EXPECT_EQ(sim_->attribute_reads(), 0U);
}

// Zero and negative process ids are refused before any attribute read, even though trees are
// registered under both.
TEST_F(FinderTest, ProcessIdsMustBePositive) {
  sim_->set_windows(0, {chrome_window("w", {youtube_page(video, true)})});
  sim_->set_windows(-1, {chrome_window("w", {youtube_page(video, true)})});
  EXPECT_FALSE(finder().find_player_button(0, chrome, video));
  EXPECT_FALSE(finder().find_player_button(-1, chrome, video));
  EXPECT_EQ(sim_->attribute_reads(), 0U);
}

// The finder sets the application's messaging timeout to 0.2 s before reading.
TEST_F(FinderTest, TheApplicationsCallsWaitAtMostTheMessagingTimeout) {
  sim_->set_windows(chrome_pid, {chrome_window("w", {youtube_page(video, true)})});
  ASSERT_TRUE(finder().find_player_button(chrome_pid, chrome, video));
  EXPECT_EQ(sim_->messaging_timeout(chrome_pid), 0.2F);

  // A button slower than that cannot be read.
  AxNode page = youtube_page(video, true);
  // One millisecond past that timeout makes the button's reads fail, and the control is lost.
  page.children.front().children.front().children.front().slow(201ms);
  sim_->set_windows(chrome_pid, {chrome_window("w", {std::move(page)})});
  EXPECT_FALSE(finder().find_player_button(chrome_pid, chrome, video));
}

// The page is examined before the fillers, yet the extra filler still makes the attempt fail. The
// walk goes on through the whole tree after finding the control, so the tree's total size decides.
TEST_F(FinderTest, AnAttemptExaminesAtMostTheElementLimit) {
  // A window, a group of fillers examined after the page, and the page's seven elements.
  const auto tree = [](std::size_t fillers) {
    AxNode window("AXWindow");
    window.child(filler(fillers)).child(youtube_page(video, true));
    return window;
  };
  // The default element limit.
  constexpr std::size_t limit = 8192;
  constexpr std::size_t page_elements = 6;
  sim_->set_windows(chrome_pid, {tree(limit - 1 - page_elements)});
  EXPECT_TRUE(finder().find_player_button(chrome_pid, chrome, video));

  // One filler element more than the tree above pushes the walk over the limit; all five attempts
  // fail the same way, giving four pauses.
  sim_->set_windows(chrome_pid, {tree(limit - page_elements)});
  EXPECT_FALSE(finder().find_player_button(chrome_pid, chrome, video));
  EXPECT_EQ(pauses_.size(), 4U);

  // The limit is a setting.
  PlayerButtonSearchSettings small = settings();
  // A lowered limit behaves the same way at its own boundary.
  small.element_limit = 30;
  sim_->set_windows(chrome_pid, {tree(30 - 1 - page_elements)});
  EXPECT_TRUE(PlayerButtonFinder(sim_, small).find_player_button(chrome_pid, chrome, video));
  sim_->set_windows(chrome_pid, {tree(30 - page_elements)});
  EXPECT_FALSE(PlayerButtonFinder(sim_, small).find_player_button(chrome_pid, chrome, video));
}

TEST_F(FinderTest, AnAttemptEndsAtItsDeadlineAndRetriesStopAfterTheRetryWindow) {
  // Slow elements examined after the control: the walk runs past its two seconds.
  AxNode slow_group;
  // Twelve elements at three reads of 100 ms each cost 3.6 s, past the attempt's two-second
  // deadline.
  for (int i = 0; i < 12; ++i) slow_group.child(AxNode("AXStaticText").slow(100ms));
  AxNode window("AXWindow");
  window.child(std::move(slow_group)).child(youtube_page(video, true));
  sim_->set_windows(chrome_pid, {std::move(window)});

  const auto start = clock_->monotonic();
  EXPECT_FALSE(finder().find_player_button(chrome_pid, chrome, video));
  // The first attempt ended after the retry window had closed, so no pause and no second attempt
  // followed.
  EXPECT_TRUE(pauses_.empty());  // the first attempt alone outlasted the retry window
  EXPECT_GT(clock_->monotonic() - start, 2000ms);

  // Six such elements (three reads each: role, DOM identifier, children) stay within the deadline.
  AxNode quick_enough("AXWindow");
  AxNode fewer;
  // Six such elements cost 6 × 3 × 100 ms = 1.8 s, inside the two seconds.
  for (int i = 0; i < 6; ++i) fewer.child(AxNode("AXStaticText").slow(100ms));
  quick_enough.child(std::move(fewer)).child(youtube_page(video, true));
  sim_->set_windows(chrome_pid, {std::move(quick_enough)});
  EXPECT_TRUE(finder().find_player_button(chrome_pid, chrome, video));
}

TEST_F(FinderTest, RetriesWhileThePlayerSettles) {
  // Nothing at first; the player appears during the second pause.
  sim_->set_windows(chrome_pid, {chrome_window("w", {})});
  // The tree changes during the second pause, so the third attempt is the first that can succeed.
  on_pause_ = [this](std::size_t pauses) {
    if (pauses == 2) sim_->set_windows(chrome_pid, {chrome_window("w", {youtube_page(video, true)})});
  };
  auto found = finder().find_player_button(chrome_pid, chrome, video);
  ASSERT_TRUE(found);
  // The default pause between attempts is 75 ms: attempts one and two fail, and the third finds
  // the player after two pauses.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{75ms, 75ms}));
}

TEST_F(FinderTest, NoRetryStartsOnceTheRetryWindowHasPassed) {
  // Each attempt takes 240 ms (three reads of a slow element): after the first (ending at 240) and
  // the second (555) comes a third (870), and no fourth.
  AxNode window("AXWindow");
  // With 75 ms pauses the attempts start at 0, 315 and 630 ms; the retry window has closed by 870,
  // so no pause follows the third attempt.
  window.child(AxNode("AXStaticText").slow(80ms));
  sim_->set_windows(chrome_pid, {std::move(window)});
  EXPECT_FALSE(finder().find_player_button(chrome_pid, chrome, video));
  // Two pauses for three attempts.
  EXPECT_EQ(pauses_.size(), 2U);

  // Shortened: with a retry window of 100 ms and pauses of 60 ms, attempts start at 0, 60 and 120 ms.
  PlayerButtonSearchSettings quick = settings();
  quick.retry_window = 100ms;
  quick.retry_pause = 60ms;
  pauses_.clear();
  sim_->set_windows(chrome_pid, {chrome_window("w", {})});
  // An empty window is read in no simulated time, so each attempt ends as it starts and only the
  // 60 ms pauses move the clock.
  EXPECT_FALSE(PlayerButtonFinder(sim_, quick).find_player_button(chrome_pid, chrome, video));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{60ms, 60ms}));
}

TEST_F(FinderTest, AttributeFailuresReadAsAbsent) {
  AxNode page = youtube_page(video, true);
  // A failed AXEnabled read counts as an absent attribute, and a control without AXEnabled is
  // rejected, so the only button is lost.
  page.children.front().children.front().children.front().fails("AXEnabled", ax::cannot_complete);
  sim_->set_windows(chrome_pid, {chrome_window("w", {std::move(page)})});
  EXPECT_FALSE(finder().find_player_button(chrome_pid, chrome, video));

  AxNode unreadable_children = youtube_page(video, true);
  // An unreadable child list hides the player's whole subtree rather than ending the walk with an
  // error.
  unreadable_children.children.front().fails("AXChildren", ax::failure);
  sim_->set_windows(chrome_pid, {chrome_window("w", {std::move(unreadable_children)})});
  EXPECT_FALSE(finder().find_player_button(chrome_pid, chrome, video));

  // An application without windows, or without an element tree at all.
  sim_->set_windows(chrome_pid, {});
  EXPECT_FALSE(finder().find_player_button(chrome_pid, chrome, video));
  // No windows are registered under chrome_pid + 1, so that process has no element tree to read.
  EXPECT_FALSE(finder().find_player_button(chrome_pid + 1, chrome, video));
}

TEST(AttributeReading, TextsMustBeStringsThatFitTheirBuffer) {
  struct Case {
    std::string_view name;
    std::optional<cf::Value> value;
    std::optional<std::string> text;
  };
  // A text needs room for its terminator: one byte under the buffer size fits, the full size does
  // not.
  const std::string fits(attribute_text_buffer_bytes - 1, 'x');
  const std::string too_long(attribute_text_buffer_bytes, 'y');
  const Case cases[] = {
      {"a string", cf::Value{cf::string_from_utf8("AXButton")}, "AXButton"},
      {"1023 bytes", cf::Value{cf::string_from_utf8(fits)}, fits},
      {"1024 bytes", cf::Value{cf::string_from_utf8(too_long)}, std::nullopt},
      {"an unpaired surrogate", cf::Value{cf::String{u"a\xDC00"}}, std::nullopt},
      {"a URL", cf::Value{cf::Url{cf::string_from_utf8("https://open.spotify.com/")}}, std::nullopt},
      {"a boolean", cf::Value{true}, std::nullopt},
      {"nothing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attribute_text(c.value), c.text);
  }
}

TEST(AttributeReading, ClassListsAndElementArraysKeepWhatHasTheirType) {
  auto sim = std::make_shared<SimAccessibility>();
  sim->set_trusted(true);
  AxNode node;
  // The class list mixes strings with a boolean and a string too long for the text buffer; only
  // the two short strings survive.
  node.labelled("node").value("AXDOMClassList",
                              cf::Value{cf::Array{cf::Value{cf::string_from_utf8("one")}, cf::Value{true},
                                                  cf::Value{cf::string_from_utf8(std::string(1024, 'z'))},
                                                  cf::Value{cf::string_from_utf8("two")}}});
  node.child(AxNode("AXButton")).child(AxNode("AXSlider"));
  // The node is registered as the sole window of process 1, so the application's AXWindows array
  // holds just it.
  sim->set_windows(1, {node});
  const cf::ObjectRef application = sim->create_application(1);
  const auto windows = copy_element_array(*sim, application, "AXWindows");
  ASSERT_EQ(windows.size(), 1U);
  EXPECT_EQ(dom_class_list(*sim, windows[0]), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(copy_element_array(*sim, windows[0], "AXChildren").size(), 2U);
  // An array of strings holds no elements, so copy_element_array returns it empty, as it does for
  // a value that is no array at all.
  EXPECT_TRUE(copy_element_array(*sim, windows[0], "AXDOMClassList").empty());  // no elements in it
  EXPECT_TRUE(copy_element_array(*sim, windows[0], "AXRole").empty());         // no array
  EXPECT_TRUE(dom_class_list(*sim, application).empty());                      // missing
}

// The fallback applies only when a control is found that shows no state.
TEST_F(FinderTest, PlayerButtonStateFallsBackWhenTheControlShowsNone) {
  auto players = accessibility_browser_players(sim_, settings());
  sim_->set_windows(chrome_pid, {chrome_window("w", {youtube_music_page(true)})});
  // The YouTube Music control shows none, so the fallback Paused is returned.
  EXPECT_EQ(player_button_state(*players, chrome_pid, music_app, "", PlaybackStatus::Paused), PlaybackStatus::Paused);
  // With no control found the result stays empty, whatever the fallback.
  EXPECT_EQ(player_button_state(*players, chrome_pid, chrome, "", PlaybackStatus::Paused), std::nullopt);
  sim_->set_windows(chrome_pid, {chrome_window("w", {youtube_page(video, true)})});
  // A control that shows a state overrides the fallback.
  EXPECT_EQ(player_button_state(*players, chrome_pid, chrome, video, PlaybackStatus::Paused), PlaybackStatus::Playing);
}

TEST_F(FinderTest, AFoundControlIsPressedAndMayVanishBeforeThat) {
  auto players = accessibility_browser_players(sim_, settings());
  sim_->set_windows(chrome_pid, {chrome_window("w", {web_player_page(false)})});
  EXPECT_TRUE(players->accessibility_trusted());

  auto button = players->find_player_button(chrome_pid, chrome, "");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->state(), PlaybackStatus::Paused);
  // A press reaches the simulator as one record of process, label and action.
  EXPECT_EQ(button->press(), ax::success);
  EXPECT_EQ(sim_->presses(), (std::vector<SimAccessibility::Press>{{chrome_pid, "web-player-button", "AXPress"}}));

  // Removing the element after it was found makes the stored button's press fail with
  // invalid_element, and nothing is recorded.
  ASSERT_TRUE(sim_->remove("web-player-button"));
  EXPECT_EQ(button->press(), ax::invalid_element);
  EXPECT_EQ(sim_->presses().size(), 1U);
  EXPECT_FALSE(players->find_player_button(chrome_pid, chrome, ""));

  // A control that refuses the press reports the code.
  AxNode page = web_player_page(true);
  // children[1] of the player bar is the web player's button; it now answers AXPress with
  // action_unsupported, and press() returns that code unchanged.
  page.children.front().children[1].fails("AXPress", ax::action_unsupported);
  sim_->set_windows(chrome_pid, {chrome_window("w", {std::move(page)})});
  button = players->find_player_button(chrome_pid, chrome, "");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->press(), ax::action_unsupported);
  EXPECT_EQ(sim_->prompts(), 0);
}

}  // namespace
}  // namespace corvalin::media::macos
