// The desktop program as a process: started with a private HOME, driven through the control door
// as a test would drive it, on the headless back-end and on a private X server (Xvfb) with a
// private D-Bus session.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/shell/tests/desktop_program.hpp"
#include "core/server/testing/test_phone.hpp"
#include "support/ids.hpp"

namespace corvalin::shell {
namespace {

using namespace testkit;

constexpr bool door_built = CORVALIN_DOOR_BUILT != 0;

// The program on a private X server (which outlives it), its door open; a returning user's
// settings keep the window hidden at start.
struct OnADisplay {
  PrivateDisplay display;
  std::unique_ptr<DesktopProgram> program;
  std::optional<DoorClient> door;
};

// Null, with the failure recorded, when the server, the program or its door does not come up.
std::unique_ptr<OnADisplay> start_on_display() {
  auto run = std::make_unique<OnADisplay>();
  if (!run->display.start()) {
    ADD_FAILURE() << "no private X server";
    return nullptr;
  }
  run->program = std::make_unique<DesktopProgram>();
  run->program->write_settings(&DesktopProgram::returning_user);
  run->program->start(on_display(run->display));
  if (!run->program->started()) return nullptr;  // the spawn failure is recorded already
  if (auto door = run->program->door()) run->door.emplace(std::move(*door));
  if (!run->door) {
    ADD_FAILURE() << "the door did not open: " << run->program->output();
    return nullptr;
  }
  return run;
}

// A door command's result, or null while it fails (a main thread slow to answer on a loaded
// machine included): for polling.
json door_value(DoorClient& door, const std::string& command, const json& arguments = json::object()) {
  const json answer = door.call(command, arguments);
  return answer.is_object() ? answer.value("result", json()) : json();
}

json page_value(DoorClient& door, const std::string& script) { return door_value(door, "eval", {{"script", script}}); }

// Waits until the start page has loaded: its address, ready state and bridge as the page sees them.
json wait_for_page(DoorClient& door) {
  json page;
  const auto loaded = std::chrono::steady_clock::now() + 60s;
  while (true) {
    page = page_value(door, R"(
        return [location.href, document.readyState, typeof window.__CORVALIN_BRIDGE__,
                Object.isFrozen(window.__CORVALIN_BRIDGE__)];)");
    const bool complete = page.is_array() && page.size() == 4 && page[0] == "corvalin://localhost/index.html" &&
                          page[1] == "complete";
    if (complete || std::chrono::steady_clock::now() > loaded) return page;
    std::this_thread::sleep_for(50ms);
  }
}

// The same once the start page has loaded; null, with the failure recorded, when it does not.
std::unique_ptr<OnADisplay> start_with_page() {
  auto run = start_on_display();
  if (!run) return nullptr;
  const json page = wait_for_page(*run->door);
  if (page.is_array() && page.size() == 4 && page[1] == "complete") return run;
  ADD_FAILURE() << "the page did not load: " << page << "\n" << run->program->output();
  return nullptr;
}

// What the page's calls answer, the same through either back-end.
void expect_page_answers(DoorClient& door, const std::string& opened_before, DesktopProgram& program) {
  struct Case {
    std::string command;
    json args;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {"no_such_command", json::object(), false, "command no_such_command not found"},
      {"Get_status", json::object(), false, "command Get_status not found"},
      {"plugin:window|set_size", json::object(), false, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:updater|check", json::object(), false, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", {{"url", "https://apps.example/store/corvalin"}}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const json answer = invoke(door, c.command, c.args);
    EXPECT_EQ(answer.value("ok", !c.ok), c.ok);
    EXPECT_EQ(answer.value("value", json()), c.value);
  }
  EXPECT_EQ(program.opened(), opened_before + "https://apps.example/store/corvalin\n");
}

TEST(DesktopProcess, HeadlessWindowAndPageCallsThroughTheDoor) {
  if (!door_built) GTEST_SKIP() << "this build has no control door";
  DesktopProgram program;
  program.write_settings(&DesktopProgram::returning_user);  // so the window stays hidden at start
  program.start(Env{{"CORVALIN_SHELL_BACKEND", "headless"}});
  ASSERT_TRUE(program.started());
  auto door = program.door();
  ASSERT_TRUE(door.has_value()) << program.output();

  json state = door->result("window_state");
  EXPECT_EQ(state["created"], true);
  EXPECT_EQ(state["visible"], false);
  EXPECT_EQ(state["min_width"], 680);
  EXPECT_EQ(state["min_height"], 540);
  EXPECT_EQ(state["uri"], "corvalin://localhost/index.html");

  expect_page_answers(*door, "", program);

  // A raw message without the bridge's key runs nothing: the window stays hidden.
  door->result("page_post", {{"text", R"(1:{"cmd":"plugin:window|show"})"}});
  door->result("page_post", {{"text", std::string(64, 'f') + R"(:2:{"cmd":"plugin:window|show"})"}});
  EXPECT_EQ(door->result("window_state")["visible"], false);
  EXPECT_EQ(invoke(*door, "plugin:window|show")["ok"], true);
  state = door->result("window_state");
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["width"], 920);
  EXPECT_EQ(state["height"], 740);

  door->call("quit", {{"code", 7}});  // the process may end before the answer is written
  EXPECT_EQ(program.wait_exit(30s), 7);
  EXPECT_FALSE(fs::exists(program.socket()));
  // Nor are the simulated Mac's state folders left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(program.root() / "tmp"));
}

TEST(DesktopProcess, OnADisplayTheWindowStartsUnmappedAndThePageKeepsToItsOrigin) {
  if (!door_built) GTEST_SKIP() << "this build has no control door";
  const auto run = start_on_display();
  ASSERT_TRUE(run);
  DesktopProgram& program = *run->program;
  auto& door = run->door;

  // The page is loaded (with its bridge) while the window is still unmapped.
  EXPECT_EQ(wait_for_page(*door), json::array({"corvalin://localhost/index.html", "complete", "object", true}))
      << program.output();
  json state = door->result("window_state");
  EXPECT_EQ(state["visible"], false);
  EXPECT_EQ(state["min_width"], 680);
  EXPECT_EQ(state["min_height"], 540);

  // The page's own calls, as its script makes them.
  const json rejected = door->result("eval", {{"script", R"(
      const bridge = window.__CORVALIN_BRIDGE__;
      const outcome = p => p.then(v => ["ok", v], e => ["rejected", e]);
      return [await outcome(bridge.invoke("no_such_command")),
              await outcome(bridge.invoke("plugin:window|close")),
              await outcome(bridge.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" })),
              await outcome(bridge.invoke("plugin:opener|open_url", { url: "https://apps.example/app" }))];)"}});
  EXPECT_EQ(rejected, json::array({json::array({"rejected", "command no_such_command not found"}),
                                   json::array({"rejected", "Command plugin:window|close not allowed by ACL"}),
                                   json::array({"rejected", "Not allowed to open url file:///etc/passwd"}),
                                   json::array({"ok", nullptr})}));
  expect_page_answers(*door, "https://apps.example/app\n", program);

  // Raw messages without the key, a frame, a navigation and a new window: none gets anywhere.
  const json contained = door->result("eval", {{"script", R"(
      const handler = window.webkit.messageHandlers.corvalin;
      handler.postMessage('1:{"cmd":"plugin:window|show"}');
      handler.postMessage({ cmd: "plugin:window|show" });
      const frame = document.createElement("iframe");
      frame.src = "https://example.invalid/";
      document.body.appendChild(frame);
      const opened = window.open("https://example.invalid/popup");
      location.href = "https://example.invalid/elsewhere";
      await new Promise(r => setTimeout(r, 500));
      return [opened === null, location.href, frame.contentWindow.location.href];)"}});
  EXPECT_EQ(contained, json::array({true, "corvalin://localhost/index.html", "about:blank"}));
  EXPECT_EQ(door->result("window_state")["visible"], false);

  // An unknown path is answered with the start page.
  const json fallback = door->result("eval", {{"script", R"(
      const frame = document.createElement("iframe");
      const loaded = new Promise(r => frame.onload = r);
      frame.src = "/no/such/file";
      document.body.appendChild(frame);
      await loaded;
      const inner = frame.contentDocument;
      return inner.title === document.title && inner.body.innerHTML.length > 0 &&
             frame.contentWindow.location.href === "corvalin://localhost/no/such/file";)"}});
  EXPECT_EQ(fallback, true);

  // Shown through the door, the window maps at its configured size and shows the page.
  door->result("show_window");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((state = door->result("window_state"))["visible"] != true && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["width"], 920);
  EXPECT_EQ(state["height"], 740);
  const json snapshot = door->result("snapshot");
  const auto png = support::base64_decode(snapshot.value("png", ""));
  ASSERT_TRUE(png.has_value() && png->size() > 24);
  const std::string header(png->begin(), png->begin() + 24);
  EXPECT_EQ(header.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto be32 = [&](std::size_t at) {
    return (unsigned{(*png)[at]} << 24) | (unsigned{(*png)[at + 1]} << 16) | (unsigned{(*png)[at + 2]} << 8) | (*png)[at + 3];
  };
  EXPECT_EQ(be32(16), 920u);  // IHDR width and height: the whole view
  EXPECT_EQ(be32(20), 740u);

  door->call("quit");
  EXPECT_EQ(program.wait_exit(30s), 0);
}

// The settings page in the real window: the app download dialog draws its store code, and its open
// button reaches the system's URL opener (the recording stand-in) through the page bridge.
TEST(DesktopProcess, TheDownloadDialogsOpenButtonReachesTheUrlOpener) {
  if (!door_built) GTEST_SKIP() << "this build has no control door";
  const auto run = start_with_page();
  ASSERT_TRUE(run);
  DesktopProgram& program = *run->program;
  auto& door = run->door;

  const json dialog = door->result("eval", {{"script", R"(
      document.getElementById("download-ios").click();
      const canvas = document.getElementById("download-qr");
      return [document.getElementById("download-dialog").open, document.getElementById("download-title").textContent,
              canvas.hidden, canvas.width, document.getElementById("download-error").textContent];)"}});
  EXPECT_EQ(dialog, json::array({true, "iOS · App Store", false, 448, ""}));
  door->result("eval", {{"script", R"(document.getElementById("download-open").click(); return true;)"}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (program.opened().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const std::string opened = program.opened();
  EXPECT_TRUE(opened.starts_with("https://apps.apple.com/")) << opened;
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << opened;

  door->call("quit");
  EXPECT_EQ(program.wait_exit(30s), 0);
}

// A person's keyboard and mouse on the private X server: real input events through the XTEST
// extension (loaded at run time), which reach the window under the pointer as a user's would;
// events made up in the page run no default action and prove nothing about the window.
class XInput {
 public:
  explicit XInput(const std::string& display)
      : x11_(::dlopen("libX11.so.6", RTLD_NOW)), xtst_(::dlopen("libXtst.so.6", RTLD_NOW)) {
    if (x11_ == nullptr || xtst_ == nullptr) return;
    const auto open = symbol<void* (*)(const char*)>(x11_, "XOpenDisplay");
    if (open) display_ = open(display.c_str());
  }
  ~XInput() {
    if (display_ != nullptr) symbol<int (*)(void*)>(x11_, "XCloseDisplay")(display_);
    if (xtst_ != nullptr) ::dlclose(xtst_);
    if (x11_ != nullptr) ::dlclose(x11_);
  }
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ready() const { return display_ != nullptr; }

  void move_to(int x, int y) {
    symbol<int (*)(void*, int, int, int, unsigned long)>(xtst_, "XTestFakeMotionEvent")(display_, -1, x, y, 0);
    sync();
  }
  void click() {
    const auto button = symbol<int (*)(void*, unsigned, int, unsigned long)>(xtst_, "XTestFakeButtonEvent");
    button(display_, 1, 1, 0);
    button(display_, 1, 0, 0);
    sync();
  }
  // A key by its X name ("Escape"), pressed and released.
  void press(const std::string& name) {
    const auto keysym = symbol<unsigned long (*)(const char*)>(x11_, "XStringToKeysym")(name.c_str());
    const auto code = symbol<unsigned char (*)(void*, unsigned long)>(x11_, "XKeysymToKeycode")(display_, keysym);
    const auto key = symbol<int (*)(void*, unsigned, int, unsigned long)>(xtst_, "XTestFakeKeyEvent");
    key(display_, code, 1, 0);
    key(display_, code, 0, 0);
    sync();
  }

 private:
  template <typename Function>
  static Function symbol(void* library, const char* name) {
    return reinterpret_cast<Function>(::dlsym(library, name));
  }
  void sync() { symbol<int (*)(void*, int)>(x11_, "XSync")(display_, 0); }

  void* x11_;
  void* xtst_;
  void* display_ = nullptr;
};

// Where an element's centre lies on the screen (the window's position plus the page's), once both
// answer; {-1, -1} when they do not.
std::pair<int, int> on_screen(DoorClient& door, const std::string& id) {
  json window;
  json centre;
  const bool answered = eventually([&] {
    window = door_value(door, "window_state");
    centre = page_value(door, "const r = document.getElementById(" + json(id).dump() + R"().getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)");
    return window.is_object() && centre.is_array() && centre.size() == 2;
  });
  if (!answered) return {-1, -1};
  return {window.value("x", 0) + centre[0].get<int>(), window.value("y", 0) + centre[1].get<int>()};
}

// The pairing dialog in the real window, with real keys and a real click: Escape never closes it,
// not even for a moment (a dialog closed while a request is shown would open again at once), and
// Allow, once its guard has passed, pairs the phone.
TEST(DesktopProcess, ThePairingDialogKeepsOpenThroughEscapeKeysAndAllowPairsThePhone) {
  if (!door_built) GTEST_SKIP() << "this build has no control door";
  const auto run = start_with_page();
  ASSERT_TRUE(run);
  DesktopProgram& program = *run->program;
  auto& door = run->door;
  json status;
  const auto read_status = [&] {
    status = door_value(*door, "page_invoke", {{"command", "get_status"}});
    return status.value("ok", false);
  };
  ASSERT_TRUE(eventually(read_status, 60s)) << status;
  XInput input(run->display.name());
  ASSERT_TRUE(input.ready());

  auto phone = server::testing::TestPhone::connect(status["value"]["port"].get<std::uint16_t>());
  ASSERT_TRUE(phone) << phone.error();
  ASSERT_TRUE((*phone)->send(json{{"type", "pair_request"}, {"device_id", "phone-7"}, {"device_name", "Pixel 7"},
                                  {"method", "desktop_approval"}, {"platform", "android"}}));
  const std::string dialog_shown = R"(return document.getElementById("pairing-dialog").open &&
      document.getElementById("pairing-device-name").textContent;)";
  ASSERT_TRUE(eventually([&] { return page_value(*door, dialog_shown) == "Pixel 7"; }, 30s)) << program.output();
  ASSERT_TRUE(eventually([&] { return door_value(*door, "window_state").value("visible", false); }));

  ASSERT_TRUE(eventually([&] {
    return page_value(*door, R"(if (window.escapes === undefined) {
          window.escapes = 0;
          window.closes = 0;
          document.addEventListener("keydown", (event) => { if (event.key === "Escape") escapes++; });
          document.getElementById("pairing-dialog").addEventListener("close", () => closes++);
        }
        return true;)") == true;
  }));
  const auto [title_x, title_y] = on_screen(*door, "pairing-title");
  ASSERT_GE(title_x, 0);
  input.move_to(title_x, title_y);  // the window under the pointer takes the keys
  for (int press = 0; press < 3; ++press) {
    input.press("Escape");
    EXPECT_TRUE(eventually([&] { return page_value(*door, "return escapes;") == press + 1; })) << press;
  }
  EXPECT_EQ(page_value(*door, dialog_shown), "Pixel 7");
  EXPECT_EQ(page_value(*door, "return closes;"), 0);  // not even closed and opened again

  ASSERT_TRUE(eventually([&] {
    return page_value(*door, R"(return !document.getElementById("pairing-allow").disabled;)") == true;
  }));
  const auto [allow_x, allow_y] = on_screen(*door, "pairing-allow");
  ASSERT_GE(allow_x, 0);
  input.move_to(allow_x, allow_y);
  input.click();
  EXPECT_TRUE((*phone)->receive_type("pair_ok"));
  const std::string dialog_open = R"(return document.getElementById("pairing-dialog").open;)";
  EXPECT_TRUE(eventually([&] { return page_value(*door, dialog_open) == false; }));
  const std::string listed = R"(return [...document.querySelectorAll("#paired-list button")].map((b) => b.dataset.deviceId);)";
  EXPECT_TRUE(eventually([&] { return page_value(*door, listed) == json{"phone-0", "phone-7"}; }));

  door->call("quit");
  EXPECT_EQ(program.wait_exit(30s), 0);
}

TEST(DesktopProcess, AReleaseBuildIgnoresTheDoorsVariable) {
  if (door_built) GTEST_SKIP() << "only a build without the control door";
  PrivateDisplay display;
  ASSERT_TRUE(display.start());
  DesktopProgram program(Env{{"DISPLAY", display.name()}, {"GDK_BACKEND", "x11"}});
  ASSERT_TRUE(program.started());
  // The door would open right after the application is built, which the log records.
  const auto built = [&] {
    const fs::path logs = program.root() / ".state" / "Corvalin" / "logs";
    if (!fs::exists(logs)) return false;
    for (const auto& file : fs::directory_iterator(logs))
      if (config::testing::Sandbox::read(file.path()).find("desktop application built") != std::string::npos) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!built() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(built()) << program.output();
  EXPECT_FALSE(fs::exists(program.socket().parent_path()));
}

// The window's libraries live in a module beside the program that the desktop alone loads, and the
// desktop opens its HTTP, keyring and notification libraries when it first uses them: `serve` maps
// none of them, and a program whose module is missing says so and ends (the
// headless back-end, in builds that have it, runs without the module).
TEST(DesktopProcess, TheWindowModuleIsTheDesktopsAlone) {
  config::testing::Sandbox home;
  const Env env{{"HOME", home.root().string()},
                {"XDG_CONFIG_HOME", (home.root() / ".config").string()},
                {"XDG_STATE_HOME", (home.root() / ".state").string()},
                {"TMPDIR", home.temp_folder()},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.root() / "no-system-bus").string()}};
  {
    const auto serving = RunningChild::start({CORVALIN_PROGRAM, {"serve"}, env});
    ASSERT_TRUE(serving);
    const std::string line = serving->first_line();
    ASSERT_NE(line.find("serving phones on port"), std::string::npos) << line;
    const std::string maps = config::testing::Sandbox::read("/proc/" + std::to_string(serving->child().pid()) + "/maps");
    ASSERT_NE(maps.find("/libstdc++.so"), std::string::npos) << maps;  // the map lists libraries
    // Nor the desktop's own libraries, which it opens when it first uses them, nor GLib they bring.
    for (const char* library : {CORVALIN_WINDOW_MODULE, "/libgtk-3.so", "/libgdk-3.so", "/libwebkit2gtk-4.1.so",
                                "/libjavascriptcoregtk-4.1.so", "/libsoup-3.0.so", "/libayatana-appindicator3.so",
                                "/libcurl.so", "/libsecret-1.so", "/libnotify.so", "/libglib-2.0.so"}) {
      EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
  }

  // The program alone in a folder of its own (a link: /proc/self/exe names this folder).
  const fs::path alone = home.root() / "alone" / "corvalin";
  fs::create_directories(alone.parent_path());
  std::error_code linked;
  fs::create_hard_link(CORVALIN_PROGRAM, alone, linked);
  if (linked) fs::copy_file(CORVALIN_PROGRAM, alone);
  DesktopProgram missing;
  missing.use_program(alone);
  missing.write_settings(&DesktopProgram::returning_user);
  missing.start(Env{});
  ASSERT_TRUE(missing.started());
  EXPECT_EQ(missing.wait_exit(60s), 1);
  EXPECT_NE(missing.output().find("corvalin: the window module " + (alone.parent_path() / CORVALIN_WINDOW_MODULE).string() +
                                  " is missing"),
            std::string::npos)
      << missing.output();

  if (!door_built) return;
  DesktopProgram headless;
  headless.use_program(alone);
  headless.write_settings(&DesktopProgram::returning_user);
  headless.start(Env{{"CORVALIN_SHELL_BACKEND", "headless"}});
  ASSERT_TRUE(headless.started());
  auto door = headless.door();
  ASSERT_TRUE(door.has_value()) << headless.output();
  EXPECT_EQ(door->result("window_state")["created"], true);
}

// A settings folder that is another account's, whatever its mode, ends the start at once with
// its reason, before anything is put in it (only root can give a folder to another account).
TEST(DesktopProcess, ASettingsFolderOfAnotherUserEndsTheStartWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another account";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const fs::perms mode : {fs::perms::owner_all, fs::perms::all}) {
    SCOPED_TRACE(static_cast<int>(mode));
    DesktopProgram program;
    const fs::path folder = program.root() / ".config" / "Corvalin";
    fs::create_directories(folder);
    fs::permissions(folder, mode);
    ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
    program.start(Env{});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(60s), 1);
    EXPECT_NE(program.output().find("corvalin: settings folder " + folder.string() + ": the folder belongs to another user"),
              std::string::npos)
        << program.output();
    EXPECT_FALSE(fs::exists(folder / "instance"));
  }
}

}  // namespace
}  // namespace corvalin::shell
