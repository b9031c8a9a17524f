// The desktop's tray, language and window life as a process: on a private X server, with a
// session bus the test owns and a stand-in StatusNotifierWatcher on it; the tray's menu is read
// and clicked over D-Bus as a desktop's tray would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/shell/tests/desktop_program.hpp"
#include "support/tests/process_probe.hpp"

namespace corvalin::desktop {
namespace {

using namespace shell::testkit;

// Debian's own interpreter, the one python3-gi serves (another python3 may come first on PATH).
constexpr const char* debian_python = "/usr/bin/python3";

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    if (auto line = json::parse(text.substr(at, end - at), nullptr, false); line.is_object()) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// A display, a session bus and the stand-in watcher; programs started on them one after another.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.start());
    bus_ = RunningChild::start({"dbus-daemon", {"--session", "--nofork", "--print-address=1"}, {}});
    ASSERT_TRUE(bus_);
    bus_address_ = bus_->first_line();
    bus_->drain();
    ASSERT_FALSE(bus_address_.empty());
    ASSERT_NO_FATAL_FAILURE(start_watcher());
  }

  void start_watcher() {
    watcher_ = RunningChild::start({debian_python, {TRAY_BUS_SCRIPT, "watch"}, bus_env()});
    ASSERT_TRUE(watcher_);
    watcher_->drain();
    ASSERT_TRUE(eventually([&] { return watcher_->output().find("\"watching\"") != std::string::npos; }))
        << watcher_->output();
  }

  Env bus_env() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}}; }

  // Starts the program in `program`'s home with the locale `locale` (LANGUAGE, LC_ALL,
  // LC_MESSAGES, LANG; empty is unset) and waits for its door and its tray item.
  void start(DesktopProgram& program, const std::array<std::string, 4>& locale) {
    ASSERT_NO_FATAL_FAILURE(start_without_host(program, locale));
    ASSERT_TRUE(eventually([&] { return registered().size() > items_before_; }))
        << "the tray item never registered: " << program.output();
    item_ = registered().back();
  }

  // The same without waiting for a tray item: returns once the set-up (the tray's too) is done.
  void start_without_host(DesktopProgram& program, const std::array<std::string, 4>& locale) {
    items_before_ = watcher_ ? registered().size() : 0;
    Env env = on_display(display_);
    env.insert(env.end(), {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"LANGUAGE", locale[0]}, {"LC_ALL", locale[1]},
                           {"LC_MESSAGES", locale[2]}, {"LANG", locale[3]}});
    program.start(std::move(env));
    ASSERT_TRUE(program.started());
    auto door = program.door();
    ASSERT_TRUE(door) << program.output();
    door_.emplace(std::move(*door));
    // The set-up runs on the main thread in one piece and stores the agent halfway: a window call
    // made once the agent answers is answered after the set-up's end.
    ASSERT_TRUE(eventually([&] { return invoke(*door_, "get_status").value("ok", false); })) << program.output();
    (void)window();
  }

  std::vector<json> registered() const {
    std::vector<json> items;
    if (!watcher_) return items;
    for (auto& line : json_lines(watcher_->output()))
      if (line.contains("service")) items.push_back(line);
    return items;
  }

  json bus_tool(const std::vector<std::string>& args) {
    std::vector<std::string> all{TRAY_BUS_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    auto ran = support::run({debian_python, all, bus_env()}, 60s);
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_bytes : ran.error());
    return ran && ran->status.success() ? json::parse(ran->stdout_bytes, nullptr, false) : json();
  }

  std::vector<std::string> menu_labels() {
    std::vector<std::string> labels;
    for (const auto& item : bus_tool({"menu", item_["service"], item_["path"]})) labels.push_back(item["label"]);
    return labels;
  }
  void click(const std::string& label) { bus_tool({"click", item_["service"], item_["path"], label}); }

  json window() { return door_->result("window_state"); }
  bool window_visible(bool visible) {
    return eventually([&] { return window().value("visible", !visible) == visible; });
  }

  PrivateDisplay display_;
  std::unique_ptr<RunningChild> bus_;
  std::string bus_address_;
  std::unique_ptr<RunningChild> watcher_;
  std::optional<DoorClient> door_;
  json item_;  // the program's StatusNotifierItem: {"service", "path"}
  std::size_t items_before_ = 0;
};

TEST_F(TrayTest, TheMenuSpeaksTheUsersLanguageAndFollowsTheSettingsPage) {
  struct Case {
    std::array<std::string, 4> locale;  // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{"", "", "", "C"}, {"Open Settings", "Quit"}},
      {{"de", "", "", "C"}, {"Einstellungen öffnen", "Beenden"}},
      {{"zh_TW", "", "", "zh_TW.UTF-8"}, {"Open Settings", "Quit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale[0] + "/" + c.locale[3]);
    DesktopProgram program;
    program.write_settings(&DesktopProgram::returning_user);
    ASSERT_NO_FATAL_FAILURE(start(program, c.locale));
    EXPECT_EQ(menu_labels(), c.labels);
    if (&c == &cases[0]) {
      // The page's choice relabels the menu before the command answers.
      EXPECT_EQ(door_->result("page_invoke", {{"command", "set_ui_language"}, {"args", {{"language", "fr"}}}}),
                (json{{"ok", true}, {"value", nullptr}}));
      EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Ouvrir les paramètres", "Quitter"}));
      EXPECT_EQ(door_->result("page_invoke", {{"command", "set_ui_language"}, {"args", {{"language", "EN"}}}}),
                (json{{"ok", false}, {"value", "unsupported language: EN"}}));
      EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Ouvrir les paramètres", "Quitter"}));
    }
    click(menu_labels().at(1));  // "Quit", in the language the menu speaks now
    EXPECT_EQ(program.wait_exit(patience), 0) << program.output();
  }
}

TEST_F(TrayTest, ClosingHidesTheWindowAndQuitEndsTheProgram) {
  DesktopProgram program;
  program.write_settings(&DesktopProgram::returning_user);
  ASSERT_NO_FATAL_FAILURE(start(program, {"", "", "", "C"}));
  EXPECT_FALSE(window().value("visible", true));

  click("Open Settings");
  ASSERT_TRUE(window_visible(true));
  door_->result("request_close");
  ASSERT_TRUE(window_visible(false));
  EXPECT_TRUE(window()["created"]) << "closing only hides the window";
  click("Open Settings");
  ASSERT_TRUE(window_visible(true));

  click("Quit");
  EXPECT_EQ(program.wait_exit(patience), 0) << program.output();
  EXPECT_FALSE(std::filesystem::exists(program.socket())) << "the door's socket is removed";
}

TEST_F(TrayTest, ASecondLaunchShowsTheRunningInstancesWindowAndEnds) {
  DesktopProgram program;
  program.write_settings(&DesktopProgram::returning_user);
  ASSERT_NO_FATAL_FAILURE(start(program, {"", "", "", "C"}));
  const json status = door_->result("page_invoke", {{"command", "get_status"}});
  ASSERT_TRUE(status.value("ok", false)) << status;
  EXPECT_FALSE(window().value("visible", true));

  EXPECT_EQ(program.launch_again(patience), 0);
  EXPECT_TRUE(window_visible(true));
  EXPECT_EQ(door_->result("page_invoke", {{"command", "get_status"}})["value"]["port"], status["value"]["port"]);
  const auto lines = program.log_lines();
  const auto count = [&](std::string_view record) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(record) != std::string::npos; });
  };
  EXPECT_EQ(count("desktop application built"), 1) << "only the first launch built the application and its agent";
  EXPECT_EQ(count("handed over to the running instance"), 1);
  EXPECT_TRUE(door_->call("window_state").value("ok", false)) << "the first instance keeps its door";
  click("Quit");
  EXPECT_EQ(program.wait_exit(patience), 0);
}

TEST_F(TrayTest, ATrayHostThatStartsAfterTheProgramStillGetsItsItem) {
  watcher_.reset();  // as at login, where the desktop's tray may come up after the program
  DesktopProgram program;
  program.write_settings(&DesktopProgram::returning_user);
  ASSERT_NO_FATAL_FAILURE(start_without_host(program, {"", "", "", "C"}));
  ASSERT_NO_FATAL_FAILURE(start_watcher());
  ASSERT_TRUE(eventually([&] { return !registered().empty(); })) << program.output();
  item_ = registered().back();
  EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Open Settings", "Quit"}));
  click("Quit");
  EXPECT_EQ(program.wait_exit(patience), 0) << program.output();
}

TEST_F(TrayTest, TheWindowComesBackWhereItWasLeftAfterARestartToo) {
  DesktopProgram program;
  program.write_settings(&DesktopProgram::returning_user);
  ASSERT_NO_FATAL_FAILURE(start(program, {"", "", "", "C"}));
  click("Open Settings");
  ASSERT_TRUE(window_visible(true));
  door_->result("move_window", {{"x", 123}, {"y", 77}});
  const auto at_123_77 = [&] {
    const json state = window();
    return state.value("visible", false) && state.value("x", 0) == 123 && state.value("y", 0) == 77;
  };
  ASSERT_TRUE(eventually(at_123_77)) << window();
  door_->result("request_close");
  ASSERT_TRUE(window_visible(false));
  door_->result("move_window", {{"x", 400}, {"y", 300}});  // moved while hidden: not where the user left it
  click("Open Settings");
  EXPECT_TRUE(eventually(at_123_77)) << window();

  click("Quit");
  ASSERT_EQ(program.wait_exit(patience), 0);
  ASSERT_NO_FATAL_FAILURE(start(program, {"", "", "", "C"}));
  click("Open Settings");
  EXPECT_TRUE(eventually(at_123_77)) << window();
  click("Quit");
  EXPECT_EQ(program.wait_exit(patience), 0);
}

// A process's direct children as the system lists them: their ids, states ('Z': ended and not
// reaped) and command lines.
struct ChildProcess {
  pid_t pid;
  char state;
  std::string command_line;  // arguments joined by blanks; empty for a zombie
};

// A file of /proc as far as it can be read (a process that ends meanwhile ends the text).
std::string read_proc(const std::filesystem::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got = 0; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    std::istringstream listed(read_proc(task.path() / "children"));
    for (pid_t pid = 0; listed >> pid;) {
      const std::string proc = "/proc/" + std::to_string(pid);
      const std::string stat = read_proc(proc + "/stat");
      const auto after_name = stat.rfind(") ");
      if (after_name == std::string::npos) continue;  // gone meanwhile
      std::string command_line = read_proc(proc + "/cmdline");
      std::replace(command_line.begin(), command_line.end(), '\0', ' ');
      children.push_back({pid, stat[after_name + 2], command_line});
    }
  }
  return children;
}

// The running program: the child of this test that runs its file.
std::optional<pid_t> program_process() {
  for (const auto& child : children_of(::getpid())) {
    std::error_code error;
    if (std::filesystem::equivalent("/proc/" + std::to_string(child.pid) + "/exe", CORVALIN_PROGRAM, error))
      return child.pid;
  }
  return std::nullopt;
}

std::string describe(const std::vector<ChildProcess>& children) {
  std::string text;
  for (const auto& child : children)
    text += std::to_string(child.pid) + " " + child.state + " " + child.command_line + "\n";
  return text;
}

TEST_F(TrayTest, RestartsLeaveNothingOfTheProgramBefore) {
  DesktopProgram program;
  program.write_settings(&DesktopProgram::returning_user);
  // The URL opener stays in the foreground, as xdg-open does with a browser it started (where no
  // desktop environment takes the address over).
  const fs::path browser_file = program.root() / "browser.pid";
  program.use_opener_tail("echo $$ > '" + browser_file.string() + ".new' && mv '" + browser_file.string() + ".new' '" +
                          browser_file.string() + "'\nexec sleep 600\n");
  ASSERT_NO_FATAL_FAILURE(start(program, {"", "", "", "C"}));
  const auto pid = program_process();
  ASSERT_TRUE(pid);
  // The user's browser: opened before the restarts, it is no part of the program. (Once the page
  // has loaded: an answer goes only to the document that asked.)
  ASSERT_TRUE(eventually([&] {
    const json page = door_->call("eval", {{"script", "return location.href + ' ' + document.readyState;"}});
    return page.is_object() && page.value("result", json()) == "corvalin://localhost/index.html complete";
  }));
  EXPECT_EQ(invoke(*door_, "open_accessibility_settings"), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(browser_file); }));
  pid_t browser = -1;
  std::ifstream(browser_file) >> browser;
  ASSERT_GT(browser, 0);
  const auto adapters = [&] {
    std::vector<pid_t> running;
    for (const auto& child : children_of(*pid)) {
      if (child.state != 'Z' && child.command_line.find("mediaremote-adapter.pl") != std::string::npos &&
          child.command_line.find(" stream ") != std::string::npos)
        running.push_back(child.pid);
    }
    return running;
  };
  const auto zombies = [&] {
    const auto children = children_of(*pid);
    return std::count_if(children.begin(), children.end(), [](const ChildProcess& child) { return child.state == 'Z'; });
  };
  std::vector<pid_t> earlier_adapters;  // those of the programs replaced

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_TRUE(eventually([&] { return !adapters().empty(); })) << describe(children_of(*pid));
    for (const pid_t adapter : adapters()) earlier_adapters.push_back(adapter);
    items_before_ = registered().size();
    // The command never answers: the door closes under it as the program is replaced.
    EXPECT_TRUE(door_->call("page_invoke", {{"command", "restart_to_update"}}).is_null());
    door_.reset();
    // The program that comes back (the same process) answers the page once it is set up.
    ASSERT_TRUE(eventually([&] {
      auto again = program.door();
      if (!again) return false;
      const json answer = again->call("page_invoke", {{"command", "get_status"}});
      if (!answer.is_object() || !answer.value("result", json()).value("ok", false)) return false;
      door_.emplace(std::move(*again));
      return true;
    })) << program.output();
    EXPECT_EQ(program_process(), pid) << "the program is replaced in place";
    ASSERT_TRUE(eventually([&] { return registered().size() > items_before_; })) << program.output();
    item_ = registered().back();
  }

  // The browser still runs; when it ends, the program that runs now reaps it.
  EXPECT_FALSE(support::testing::process_has_ended(browser)) << describe(children_of(*pid));
  ::kill(browser, SIGTERM);
  EXPECT_TRUE(eventually([&] {
    const auto children = children_of(*pid);
    return std::none_of(children.begin(), children.end(),
                        [&](const ChildProcess& child) { return child.pid == browser; });
  })) << describe(children_of(*pid));

  // Exactly one media adapter, the new program's, and nothing of the programs before: no
  // adapter of theirs left running, no web view process of theirs left unreaped.
  EXPECT_TRUE(eventually([&] { return adapters().size() == 1 && zombies() == 0; })) << describe(children_of(*pid));
  const auto running = adapters();
  ASSERT_EQ(running.size(), 1u) << describe(children_of(*pid));
  EXPECT_EQ(std::count(earlier_adapters.begin(), earlier_adapters.end(), running[0]), 0)
      << "the adapter is the last program's own";
  click("Quit");
  EXPECT_EQ(program.wait_exit(patience), 0) << program.output();
}

}  // namespace
}  // namespace corvalin::desktop
