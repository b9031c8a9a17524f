// The simulated running applications, window list and Accessibility trees, and their world-file
// sections; the Core Foundation string and number conversions they rest on.

#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/sim/accessibility.hpp"
#include "platform/sim/apps.hpp"
#include "platform/sim/world.hpp"

namespace corvalin::platform::sim {
namespace {

TEST(CoreFoundation, StringsConvertBetweenUtf8AndUtf16) {
  const std::string text = "Caf\xC3\xA9 \xF0\x9F\x8E\xB5";  // an accented letter and a character beyond 16 bits
  const cf::String string = cf::string_from_utf8(text);
  // The seven UTF-16 units are the three plain letters, the accented letter, the space and a
  // surrogate pair for the character beyond 16 bits.
  EXPECT_EQ(string.utf16.size(), 7U);
  EXPECT_EQ(cf::to_utf8(string), text);
  // A lone high surrogate, or a low surrogate with no high one before it, has no UTF-8 form, so
  // the conversion gives nullopt rather than guessing.
  EXPECT_EQ(cf::to_utf8(cf::String{u"\xD83C"}), std::nullopt);
  EXPECT_EQ(cf::to_utf8(cf::String{u"\xDFB5x"}), std::nullopt);
  // A malformed UTF-8 byte is kept as the replacement character U+FFFD instead of failing the
  // whole string.
  EXPECT_EQ(cf::to_utf8(cf::string_from_utf8("a\xFF")), "a\xEF\xBF\xBD");

  // get_c_string needs room for the terminating zero, so a four-byte buffer takes "abc" but
  // refuses "abcd".
  std::array<char, 4> buffer{};
  EXPECT_TRUE(cf::get_c_string(cf::string_from_utf8("abc"), buffer));
  EXPECT_EQ(std::string(buffer.data()), "abc");
  EXPECT_FALSE(cf::get_c_string(cf::string_from_utf8("abcd"), buffer));
}

// get_int32 succeeds only when the number is a whole value inside the int32 range, whether it is
// held as a 64-bit integer or as a double.
TEST(CoreFoundation, NumbersConvertToInt32OnlyExactly) {
  struct Case {
    cf::Number number;
    std::optional<std::int32_t> value;
  };
  // The lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit an
  // int; one past the maximum, a fraction and 1e12 all give nullopt.
  const Case cases[] = {
      {{std::int64_t{42}}, 42},
      {{std::int64_t{-2147483648LL}}, -2147483647 - 1},
      {{std::int64_t{2147483648LL}}, std::nullopt},
      {{7.0}, 7},
      {{7.5}, std::nullopt},
      {{1e12}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cf::get_int32(c.number), c.value);
}

TEST(SimApps, ScriptOutputIsWhatTheListingScriptPrints) {
  SimApps apps;
  apps.set_apps({{"com.apple.finder", "Finder", 388, 1699990000.5},
                 {std::nullopt, "caffeinate", 6001, 1.0},
                 {"", "empty", 6002, 2.0},
                 {"com.apple.Music", "Mu\"sic", 512, std::nullopt},
                 {"a.b", "B", 7, 1700000000.0}});
  // One JSON array line lists the running applications, leaving out the one with no bundle id and
  // the one with an empty id; the quote in a name is escaped, a missing start time prints as 0 and
  // a whole-second time prints without a fraction.
  EXPECT_EQ(apps.script_output(),
            R"([{"id":"com.apple.finder","name":"Finder","pid":388,"started":1699990000.5},)"
            R"({"id":"com.apple.Music","name":"Mu\"sic","pid":512,"started":0},)"
            R"({"id":"a.b","name":"B","pid":7,"started":1700000000}])"
            "\n");
}

TEST(SimApps, QuittingClosesTheApplicationsWindows) {
  SimApps apps;
  apps.set_apps({{"a.b", "B", 7, 1.0}, {"c.d", "D", 8, 1.0}});
  apps.set_windows({SimWindow::of(7, "Seven"), SimWindow::of(8, "Eight")});
  // Quitting pid 7 removes both its application entry and the window it owns, so only pid 8's
  // window is left in the list.
  apps.quit(7);
  ASSERT_EQ(apps.apps().size(), 1U);
  // The window list comes back as an optional array of dictionaries keyed by the window-list
  // property names, and kCGWindowName holds the title as a CF string.
  auto windows = apps.copy_window_info(window_list::option_exclude_desktop_elements, window_list::null_window_id);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 1U);
  EXPECT_EQ(std::get<cf::String>(windows->front().at("kCGWindowName").held), cf::string_from_utf8("Eight"));
}

TEST(SimAccessibility, ElementsAnswerWhileTheyExist) {
  SimAccessibility sim;
  sim.set_trusted(true);
  sim.set_windows(9, {chrome_window("Window", {web_player_page(true)})});
  // Element references are handed out by the simulator and answer only while the tree they point
  // into is installed.
  const cf::ObjectRef application = sim.create_application(9);
  auto windows = sim.copy_attribute_value(application, "AXWindows");
  ASSERT_EQ(windows.error, ax::success);
  // AXWindows answers with an array of values, each holding an element reference.
  const cf::ObjectRef window = std::get<cf::ObjectRef>(std::get<cf::Array>(windows.value->held).at(0).held);
  EXPECT_EQ(std::get<cf::String>(sim.copy_attribute_value(window, "AXTitle").value->held),
            cf::string_from_utf8("Window"));
  // An attribute the node does not carry answers no_value rather than an empty string.
  EXPECT_EQ(sim.copy_attribute_value(window, "AXDescription").error, ax::no_value);

  // change and remove find a node by its label: change returns true when a node matched, and
  // remove of an unknown label returns false.
  EXPECT_TRUE(sim.change("web-player-button", "AXDescription", cf::Value{cf::string_from_utf8("Play")}));
  EXPECT_FALSE(sim.remove("no-such-label"));
  // Replacing pid 9's windows with none leaves the earlier window reference dangling, so both
  // reads and actions on it answer invalid_element; a pid whose windows were never set answers
  // cannot_complete instead.
  sim.set_windows(9, {});
  EXPECT_EQ(sim.copy_attribute_value(window, "AXTitle").error, ax::invalid_element);
  EXPECT_EQ(sim.perform_action(window, "AXPress"), ax::invalid_element);
  EXPECT_EQ(sim.copy_attribute_value(sim.create_application(10), "AXWindows").error, ax::cannot_complete);

  // With trust turned off, the application reference that worked before answers api_disabled; of
  // the two trust checks that follow, only one is recorded as a prompt.
  sim.set_trusted(false);
  EXPECT_EQ(sim.copy_attribute_value(application, "AXWindows").error, ax::api_disabled);
  EXPECT_FALSE(sim.is_process_trusted(false));
  EXPECT_FALSE(sim.is_process_trusted(true));
  EXPECT_EQ(sim.prompts(), 1);
}

// Every element of the application's windows, depth first.
std::vector<cf::ObjectRef> elements_of(SimAccessibility& sim, std::int32_t pid) {
  std::vector<cf::ObjectRef> found;
  // std::function lets the lambda call itself; the application is asked for AXWindows and every
  // element below it for AXChildren, and each element is pushed before its children.
  const std::function<void(const cf::ObjectRef&, std::string_view)> walk = [&](const cf::ObjectRef& element,
                                                                               std::string_view attribute) {
    const AxAttributeValue children = sim.copy_attribute_value(element, attribute);
    // A read that fails or has no value ends that branch, which is how elements without children
    // stop the walk.
    if (children.error != ax::success || !children.value) return;
    for (const cf::Value& child : std::get<cf::Array>(children.value->held)) {
      found.push_back(std::get<cf::ObjectRef>(child.held));
      walk(found.back(), "AXChildren");
    }
  };
  walk(sim.create_application(pid), "AXWindows");
  return found;
}

// A single string becomes one entry, an array gives its string items in order and skips the rest,
// a failed read or any other type gives none, and text that does not convert to UTF-8 becomes an
// empty string.
std::vector<std::string> strings_of(const AxAttributeValue& read) {
  if (read.error != ax::success || !read.value) return {};
  if (const auto* text = std::get_if<cf::String>(&read.value->held)) return {cf::to_utf8(*text).value_or("")};
  std::vector<std::string> out;
  if (const auto* list = std::get_if<cf::Array>(&read.value->held)) {
    for (const cf::Value& item : *list) {
      if (const auto* text = std::get_if<cf::String>(&item.held)) out.push_back(cf::to_utf8(*text).value_or(""));
    }
  }
  return out;
}

// What the page shows of its player's state, in descriptions, titles and DOM classes.
std::multiset<std::string> shown_state(SimAccessibility& sim, std::int32_t pid) {
  // Only exact matches with these words count, so a title that merely contains one of them is
  // ignored.
  static const std::set<std::string> state_words = {"Play", "Pause", "Play (k)", "Pause (k)", "playing-mode",
                                                    "paused-mode"};
  // A multiset keeps repeats, since a page can show the same word on two elements, as the music
  // page's two Pause descriptions do.
  std::multiset<std::string> shown;
  for (const cf::ObjectRef& element : elements_of(sim, pid)) {
    for (const char* attribute : {"AXDescription", "AXTitle", "AXDOMClassList"}) {
      for (const std::string& text : strings_of(sim.copy_attribute_value(element, attribute))) {
        if (state_words.contains(text)) shown.insert(text);
      }
    }
  }
  return shown;
}

// The page's play/pause button: the one whose description offers to play or pause.
cf::ObjectRef play_pause_button(SimAccessibility& sim, std::int32_t pid) {
  for (const cf::ObjectRef& element : elements_of(sim, pid)) {
    const auto description = strings_of(sim.copy_attribute_value(element, "AXDescription"));
    // Only the first description string is checked, and the first match in the depth-first walk
    // wins; nullptr means no element offered to play or pause.
    if (!description.empty() && (description[0].starts_with("Play") || description[0].starts_with("Pause"))) {
      return element;
    }
  }
  return nullptr;
}

TEST(SimAccessibility, PressingAPagesPlayPauseButtonPausesAndPlaysItsPlayer) {
  struct Case {
    const char* name;
    AxNode page;  // playing at first
    const char* button;
    std::multiset<std::string> playing;
    std::multiset<std::string> paused;
  };
  // Each page starts playing, and the expected sets list every state word the page shows, so a
  // press must change all of them together.
  const std::vector<Case> cases = {
      {"youtube", youtube_page("Song", true), "youtube-button", {"Pause (k)", "playing-mode"},
       {"Play (k)", "paused-mode"}},
      {"youtube music", youtube_music_page(true), "music-button", {"Pause", "Pause"}, {"Play", "Play"}},
      {"web player", web_player_page(true), "web-player-button", {"Pause"}, {"Play"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimAccessibility sim;
    sim.set_trusted(true);
    sim.set_windows(9, {chrome_window("Window", {c.page})});
    ASSERT_EQ(shown_state(sim, 9), c.playing);
    const cf::ObjectRef button = play_pause_button(sim, 9);
    ASSERT_NE(button, nullptr);

    // Two presses take the player to paused and back, and presses() records both.
    ASSERT_EQ(sim.perform_action(button, "AXPress"), ax::success);
    EXPECT_EQ(shown_state(sim, 9), c.paused);
    ASSERT_EQ(sim.perform_action(button, "AXPress"), ax::success);
    EXPECT_EQ(shown_state(sim, 9), c.playing);
    EXPECT_EQ(sim.presses().size(), 2U);

    // Other actions, other elements and a disabled button leave the player as it is.
    ASSERT_EQ(sim.perform_action(button, "AXShowMenu"), ax::success);
    // The first element found is the window itself, so pressing it must not reach the player.
    ASSERT_EQ(sim.perform_action(elements_of(sim, 9).front(), "AXPress"), ax::success);
    // The button is found by its label through change; with AXEnabled false a press still answers
    // success but changes nothing.
    ASSERT_TRUE(sim.change(c.button, "AXEnabled", cf::Value{false}));
    ASSERT_EQ(sim.perform_action(button, "AXPress"), ax::success);
    EXPECT_EQ(shown_state(sim, 9), c.playing);
  }
}

TEST(SimWorld, AppsAndAccessibilitySectionsLoad) {
  // The app without a bundle id is still one of the two running applications but is left out of
  // the script output, and the page entry expands into a tree whose button carries the
  // youtube-button label.
  auto world = world_from_json(nlohmann::json::parse(R"({
    "apps": { "running": [ { "bundle_id": "a.b", "name": "B", "pid": 7, "launched": 5, "windows": [null, "Seven"] },
                           { "name": "bare", "pid": 8 } ],
              "window_list": true },
    "accessibility": { "trusted": true,
                       "applications": { "7": [ { "role": "AXWindow", "title": "Seven",
                                                  "children": [ { "page": "youtube", "title": "Song", "playing": true },
                                                                { "role": "AXButton", "label": "b", "enabled": false,
                                                                  "classes": ["x"], "dom_id": "d",
                                                                  "description": "Play", "url": "https://x/" } ] } ] } }
  })"));
  ASSERT_TRUE(world) << world.error();
  EXPECT_EQ((*world)->apps->apps().size(), 2U);
  EXPECT_EQ((*world)->apps->script_output(), "[{\"id\":\"a.b\",\"name\":\"B\",\"pid\":7,\"started\":5}]\n");
  EXPECT_TRUE((*world)->accessibility->is_process_trusted(false));
  // change succeeding on both labels shows that the explicit button and the page's generated
  // button are both in the loaded tree.
  EXPECT_TRUE((*world)->accessibility->change("b", "AXEnabled", cf::Value{true}));
  EXPECT_TRUE((*world)->accessibility->change("youtube-button", "AXEnabled", cf::Value{false}));
  const std::string described = (*world)->describe();
  EXPECT_NE(described.find("B [a.b] pid 7, window \"Seven\""), std::string::npos) << described;
  EXPECT_NE(described.find("accessibility: trusted"), std::string::npos) << described;
}

TEST(SimWorld, MalformedAppsAndAccessibilitySectionsAreRefused) {
  // Each case breaks one rule: a wrong container type, a string pid, a non-string window title, a
  // non-boolean flag, an unknown key, a non-numeric pid key, an unknown page kind, a page missing
  // its fields, or a non-string class.
  const char* cases[] = {
      R"({"apps": []})",
      R"({"apps": {"running": {}}})",
      R"({"apps": {"running": [{"pid": "7"}]}})",
      R"({"apps": {"running": [{"pid": 7, "windows": [1]}]}})",
      R"({"apps": {"window_list": "yes"}})",
      R"({"apps": {"windows": []}})",
      R"({"accessibility": {"trusted": 1}})",
      R"({"accessibility": {"applications": {"x7": []}}})",
      R"({"accessibility": {"applications": {"7": {}}}})",
      R"({"accessibility": {"applications": {"7": [{"page": "radio"}]}}})",
      R"({"accessibility": {"applications": {"7": [{"page": "youtube"}]}}})",
      R"({"accessibility": {"applications": {"7": [{"role": "AXWindow", "size": 3}]}}})",
      R"({"accessibility": {"applications": {"7": [{"classes": [1]}]}}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto world = world_from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(world);
    const std::string& error = world.error();
    // Whichever rule is broken, the message starts with the name of the section it came from.
    EXPECT_TRUE(error.rfind("apps: ", 0) == 0 || error.rfind("accessibility: ", 0) == 0) << error;
  }
}

TEST(SimWorld, TheDefaultWorldRunsChromeWithAYouTubeTab) {
  // CORVALIN_SOURCE_DIR points the test at the world file in the source tree.
  const auto root = std::filesystem::path(CORVALIN_SOURCE_DIR);
  auto world = load_world(root / "tools/worlds/default.json");
  ASSERT_TRUE(world) << world.error();
  const std::string described = (*world)->describe();
  EXPECT_NE(described.find("Google Chrome [com.google.Chrome] pid 5151"), std::string::npos) << described;
  EXPECT_NE(described.find("page https://www.youtube.com/"), std::string::npos) << described;
}

}  // namespace
}  // namespace corvalin::platform::sim
