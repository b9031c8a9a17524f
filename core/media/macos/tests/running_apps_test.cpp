// The running applications: reading the script's output and the window list.

#include <gtest/gtest.h>

#include "core/media/macos/running_apps.hpp"
#include "platform/sim/apps.hpp"

namespace corvalin::media::macos {
namespace {

using platform::sim::SimApps;
using platform::sim::SimWindow;
namespace cf = platform::cf;

// Shorthand for an expected record; the title defaults to absent for applications that have no
// named window.
RunningApp app(std::string id, std::string name, std::string key, std::optional<std::string> title = std::nullopt) {
  return RunningApp{std::move(id), std::move(name), std::move(key), std::move(title)};
}

TEST(RunningAppsScript, IsTheListingScript) {
  // Pins the script's exact length, so any change to its text also needs this number updated along
  // with the fragments checked below.
  EXPECT_EQ(running_apps_script.size(), 456U);
  EXPECT_TRUE(running_apps_script.starts_with("ObjC.import('AppKit');"));
  EXPECT_TRUE(running_apps_script.ends_with("JSON.stringify(result);"));
  // These fragments show what the script collects: bundle identifier, localized name, pid, and
  // launch date in seconds since 1970, or 0 when there is none.
  for (std::string_view part :
       {"$.NSWorkspace.sharedWorkspace.runningApplications", "ObjC.unwrap(app.bundleIdentifier)",
        "ObjC.unwrap(app.localizedName)", "Number(app.processIdentifier)",
        "app.launchDate ? Number(app.launchDate.timeIntervalSince1970) : 0"}) {
    EXPECT_NE(running_apps_script.find(part), std::string_view::npos) << part;
  }
}

TEST(RunningAppsOutput, OnlyAJsonArrayWithWhiteSpaceAroundIsRead) {
  struct Case {
    std::string_view output;
    bool read;
  };
  // Only a single top-level JSON array counts, with nothing but white space around it; a second
  // value, trailing text, a leading byte order mark or an embedded zero byte all reject the
  // output.
  const Case cases[] = {
      {"[]\n", true},
      {" \t\r\n[{\"id\":\"a\"}] \n\n", true},
      {"", false},
      {"\n", false},
      {"null\n", false},
      {"{\"id\":\"a\"}\n", false},
      {"\"[]\"\n", false},
      {"[1, 2\n", false},
      {"[] []\n", false},
      {"[] x\n", false},
      {"\xEF\xBB\xBF[]\n", false},  // a byte order mark is no white space
      {std::string_view("[]\n\0junk", 8), false},
      {"execution error: Error: some failure (-2700)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_running_apps_output(c.output).has_value(), c.read);
  }
}

TEST(RunningAppsOutput, RecordsKeepTheScriptsValuesAndSkipMalformedElements) {
  struct Case {
    std::string_view name;
    std::string_view output;
    std::vector<RunningApp> expected;
  };
  // Titles are keyed by pid. The entry for 1 is reached by the pid 4294967297 case, because
  // 4294967297 is 2^32 + 1 and its low 32 bits are 1.
  const WindowTitles titles{{4242, "Harbour Lights"}, {1, "Window of pid 1"}};
  // The expected order is the script's order. The key is pid and started joined by a colon, with
  // started written as compact JSON, so 1700000000.100000000 becomes 1700000000.1, null stays null
  // and [1, 2] becomes [1,2].
  const Case cases[] = {
      {"two applications in order",
       R"([{"id":"com.spotify.client","name":"Spotify","pid":4242,"started":1700000000.125},
           {"id":"com.apple.finder","name":"Finder","pid":388,"started":1699990000}])",
       {app("com.spotify.client", "Spotify", "4242:1700000000.125", "Harbour Lights"),
        app("com.apple.finder", "Finder", "388:1699990000")}},
      {"no launch date",
       R"([{"id":"a.b","name":"B","pid":7,"started":0}])",
       {app("a.b", "B", "7:0")}},
      {"a launch time in its shortest form",
       R"([{"id":"a.b","name":"B","pid":7,"started":1700000000.100000000}])",
       {app("a.b", "B", "7:1700000000.1")}},
      {"identifier and name exactly as printed",
       R"([{"id":" com.example.Spaced ","name":" Spaced Out\u00e9 ","pid":8,"started":1}])",
       {app(" com.example.Spaced ", " Spaced Out\xC3\xA9 ", "8:1")}},
      {"members in any order, unknown members ignored",
       R"([{"started":2,"extra":true,"pid":9,"name":"N","id":"x.y"}])",
       {app("x.y", "N", "9:2")}},
      {"a pid beyond 32 bits finds the window of its 32-bit value",
       R"([{"id":"x.y","name":"N","pid":4294967297,"started":3}])",
       {app("x.y", "N", "4294967297:3", "Window of pid 1")}},
      {"malformed elements are left out",
       R"([{"id":"neg","name":"N","pid":-1,"started":0},
           {"id":"frac","name":"N","pid":1.5,"started":0},
           {"id":"float","name":"N","pid":10.0,"started":0},
           {"id":"text","name":"N","pid":"10","started":0},
           {"id":"nostart","name":"N","pid":10},
           {"id":5,"name":"N","pid":10,"started":0},
           {"name":"N","pid":10,"started":0},
           {"id":"noname","pid":10,"started":0},
           {"id":"nullname","name":null,"pid":10,"started":0},
           "com.example.text", 12, null, [],
           {"id":"kept","name":"Kept","pid":11,"started":0}])",
       {app("kept", "Kept", "11:0")}},
      {"any started value is written back as compact JSON",
       R"([{"id":"s","name":"S","pid":12,"started":null},{"id":"t","name":"T","pid":13,"started":[1, 2]}])",
       {app("s", "S", "12:null"), app("t", "T", "13:[1,2]")}},
      {"an empty array", "[]", {}},
  };
  // Each element is checked on its own. The pid must be a non-negative JSON integer (-1, 1.5, 10.0
  // and "10" are all rejected), id and name must be strings, and started must be present; a
  // failing element is dropped and the rest are kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing checks only the array shape; running_apps_from then builds the records and joins
    // titles by pid.
    auto array = parse_running_apps_output(c.output);
    ASSERT_TRUE(array);
    EXPECT_EQ(running_apps_from(*array, titles), c.expected);
  }
}

TEST(WindowTitles, EachProcessGetsItsFirstNamedWindow) {
  struct Case {
    std::string_view name;
    std::vector<SimWindow> windows;
    WindowTitles expected;
  };
  // Each of the windows below breaks one rule: desktop element, missing owner, owner as text, as a
  // fraction or out of 32-bit range, name that is not a string, name with a lone surrogate, or
  // names holding a zero character.
  SimWindow desktop = SimWindow::of(1, "Desktop");
  desktop.desktop_element = true;
  SimWindow no_owner = SimWindow::of(2, "No owner");
  no_owner.owner_pid.reset();
  SimWindow text_owner = SimWindow::of(2, "Owner as text");
  text_owner.owner_pid = cf::Value{cf::string_from_utf8("2")};
  SimWindow fraction_owner = SimWindow::of(2, "Owner with fraction");
  fraction_owner.owner_pid = cf::Value{cf::Number{2.5}};
  // 1 << 31 is 2147483648, one above the largest signed 32-bit value, so this owner is expected to
  // be rejected.
  SimWindow wide_owner = SimWindow::of(std::int64_t{1} << 31, "Owner beyond 32 bits");
  SimWindow float_owner = SimWindow::of(3, "Owner as float");
  // An owner of 3.0 is integral and is expected to convert, unlike the fraction 2.5.
  float_owner.owner_pid = cf::Value{cf::Number{3.0}};
  SimWindow number_name = SimWindow::of(2, std::nullopt);
  number_name.name = cf::Value{cf::Number{std::int64_t{5}}};
  SimWindow unpaired = SimWindow::of(2, std::nullopt);
  // \xD800 is a lone high surrogate, so the name cannot be converted to UTF-8 and the window is
  // passed over.
  unpaired.name = cf::Value{cf::String{u"Broken \xD800 name"}};
  SimWindow embedded_zero = SimWindow::of(4, std::nullopt);
  embedded_zero.name = cf::Value{cf::String{std::u16string(u"Ab") + u'\0' + u"cd"}};
  SimWindow starts_with_zero = SimWindow::of(2, std::nullopt);
  // A title stops at its first zero character: "Ab\0cd" gives "Ab", while a name that starts with
  // zero leaves an empty title, which is passed over like any empty name.
  starts_with_zero.name = cf::Value{cf::String{std::u16string(1, u'\0') + u"hidden"}};

  // For each process only the first window with a usable, non-empty name counts; later windows of
  // the same pid are ignored.
  const Case cases[] = {
      {"the first unnamed, the second named",
       {SimWindow::of(512, std::nullopt), SimWindow::of(512, "Music")},
       {{512, "Music"}}},
      {"the first named window wins", {SimWindow::of(512, "First"), SimWindow::of(512, "Second")}, {{512, "First"}}},
      {"an empty name is passed over", {SimWindow::of(512, ""), SimWindow::of(512, "Named")}, {{512, "Named"}}},
      {"several processes", {SimWindow::of(1, "One"), SimWindow::of(2, "Two"), SimWindow::of(1, "Uno")},
       {{1, "One"}, {2, "Two"}}},
      {"desktop elements are excluded", {desktop, SimWindow::of(1, "Finder")}, {{1, "Finder"}}},
      {"owners missing, of another type or not exactly 32-bit",
       {no_owner, text_owner, fraction_owner, wide_owner, SimWindow::of(2, "Kept")},
       {{2, "Kept"}}},
      {"an integral floating-point owner converts", {float_owner}, {{3, "Owner as float"}}},
      {"names of another type or not convertible", {number_name, unpaired, SimWindow::of(2, "Kept")}, {{2, "Kept"}}},
      {"a title ends at the first zero", {embedded_zero, starts_with_zero, SimWindow::of(2, "Kept")},
       {{4, "Ab"}, {2, "Kept"}}},
      {"no windows", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh SimApps for each case, so windows never carry over between cases.
    SimApps apps;
    apps.set_windows(c.windows);
    EXPECT_EQ(window_titles(apps), c.expected);
  }
}

TEST(WindowTitles, ANameMustFitTheBufferWithItsTerminatingZero) {
  // fits is one byte short of the buffer, so its terminating zero still fits; too_long fills the
  // buffer exactly and is expected to be dropped.
  const std::string fits(window_name_buffer_bytes - 1, 'a');
  const std::string too_long(window_name_buffer_bytes, 'b');
  // Three bytes a character: 1365 characters are 4095 bytes, 1366 are 4098.
  std::string wide_fits;
  for (int i = 0; i < 1365; ++i) wide_fits += "\xE2\x82\xAC";
  // Multi-byte characters test the limit in bytes, not characters: one more three-byte character
  // pushes the name past the buffer.
  const std::string wide_too_long = wide_fits + "\xE2\x82\xAC";

  SimApps apps;
  // For each pid the too-long name comes first, so seeing the fitting title shows the long one was
  // skipped, not cut short.
  apps.set_windows({SimWindow::of(1, too_long), SimWindow::of(1, fits), SimWindow::of(2, wide_too_long),
                    SimWindow::of(2, wide_fits)});
  EXPECT_EQ(window_titles(apps), (WindowTitles{{1, fits}, {2, wide_fits}}));
}

TEST(WindowTitles, AnUnavailableListGivesNoTitles) {
  SimApps apps;
  apps.set_windows({SimWindow::of(1, "One")});
  apps.set_window_list_available(false);
  // With no window list every title is missing, so the map comes back empty instead of partly
  // filled.
  EXPECT_TRUE(window_titles(apps).empty());
}

TEST(RunningApps, AnOsascriptThatCannotRunGivesAnEmptyList) {
  SimApps apps;
  apps.set_apps({{"com.apple.finder", "Finder", 388, 1.0}});
  RunningAppsSettings settings;
  // Only the program path differs from the defaults; the free function and the system object must
  // both give an empty list rather than fail.
  settings.osascript_program = "/nonexistent/osascript";
  EXPECT_TRUE(list_running_apps(settings, apps).empty());
  EXPECT_TRUE(system_running_apps(std::make_shared<SimApps>(), settings)->list_running_apps().empty());
}

}  // namespace
}  // namespace corvalin::media::macos
