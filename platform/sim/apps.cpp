#include "platform/sim/apps.hpp"

#include <cmath>
#include <fstream>
#include <span>
#include <sstream>

#include <stdlib.h>

#include "support/check.hpp"
#include "support/ids.hpp"

namespace corvalin::platform::sim {

namespace {

// The state folder's files (see tools/osascript/osascript).
constexpr std::string_view answer_file = "osascript.json";
// Read back by osascript_runs: one JSON array of arguments per line.
constexpr std::string_view runs_file = "osascript.runs";

// Launch times up to this are printed as integers when they have no fraction, as JavaScript does.
constexpr double largest_exact_integer = 9007199254740992.0;  // 2^53


nlohmann::ordered_json launch_time_json(const std::optional<double>& launch_time_s) {
  if (!launch_time_s) return 0;
  const double seconds = *launch_time_s;
  if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) <= largest_exact_integer) {
    return static_cast<std::int64_t>(seconds);
  }
  return seconds;
}

}  // namespace

// Only the pid is stored, as a cf::Number; with no name the window's name stays unset rather than
// empty.
SimWindow SimWindow::of(std::int64_t pid, std::optional<std::string_view> name) {
  SimWindow window;
  window.owner_pid = cf::Value{cf::Number{pid}};
  if (name) window.name = cf::Value{cf::string_from_utf8(*name)};
  return window;
}

// Writes the answer at once, so osascript finds a file before any application is set. The lock is
// taken because write_answer_locked expects the mutex to be held.
SimApps::SimApps() : folder_(make_private_folder("corvalin-apps")) {
  std::lock_guard lock(mutex_);
  write_answer_locked();
}

SimApps::~SimApps() { remove_private_folder(folder_); }

std::vector<std::pair<std::string, std::string>> SimApps::osascript_environment() const {
  return {{std::string(apps_dir_variable), folder_.string()}};
}

void SimApps::set_apps(std::vector<SimApp> apps) {
  std::lock_guard lock(mutex_);
  apps_ = std::move(apps);
  write_answer_locked();
}

void SimApps::launch(SimApp app) {
  std::lock_guard lock(mutex_);
  apps_.push_back(std::move(app));
  write_answer_locked();
}

// A window is closed only when its owner is a cf::Number equal to the pid; windows with a missing
// or non-numeric owner survive every quit.
void SimApps::quit(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  std::erase_if(apps_, [&](const SimApp& app) { return app.pid == pid; });
  std::erase_if(windows_, [&](const SimWindow& window) {
    const auto* owner = window.owner_pid ? std::get_if<cf::Number>(&window.owner_pid->held) : nullptr;
    return owner != nullptr && cf::get_int32(*owner) == pid;
  });
  write_answer_locked();
}

std::vector<SimApp> SimApps::apps() const {
  std::lock_guard lock(mutex_);
  return apps_;
}

// No answer rewrite here: the script's output does not depend on windows.
void SimApps::set_windows(std::vector<SimWindow> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void SimApps::add_window(SimWindow window) {
  std::lock_guard lock(mutex_);
  windows_.push_back(std::move(window));
}

void SimApps::set_window_list_available(bool available) {
  std::lock_guard lock(mutex_);
  window_list_available_ = available;
}

void SimApps::script_osascript(std::optional<ScriptedAnswer> answer) {
  std::lock_guard lock(mutex_);
  scripted_ = std::move(answer);
  write_answer_locked();
}

// Takes no lock because it touches only the runs file. A line that isn't a JSON array yields an
// empty run. Non-string arguments become empty strings, so positions are kept.
std::vector<std::vector<std::string>> SimApps::osascript_runs() const {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(folder_ / runs_file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto arguments = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    std::vector<std::string> run;
    if (arguments.is_array()) {
      for (const auto& argument : arguments) run.push_back(argument.is_string() ? argument.get<std::string>() : "");
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

std::string SimApps::script_output() const {
  std::lock_guard lock(mutex_);
  return script_output_locked();
}

// Applications without a bundle identifier are left out, as bare processes. ordered_json keeps the
// keys in the order written. The replace handler turns invalid UTF-8 in names into replacement
// characters instead of throwing.
std::string SimApps::script_output_locked() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::array();
  for (const SimApp& app : apps_) {
    if (!app.bundle_id || app.bundle_id->empty()) continue;
    result.push_back({{"id", *app.bundle_id},
                      {"name", app.name},
                      {"pid", app.pid},
                      {"started", launch_time_json(app.launch_time_s)}});
  }
  // osascript prints the script's last value and a line break.
  return result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// A scripted answer takes precedence; otherwise the real script output is used, with empty error
// output and exit code 0.
void SimApps::write_answer_locked() const {
  const ScriptedAnswer answer = scripted_.value_or(ScriptedAnswer{script_output_locked(), "", 0});
  replace_file(folder_ / answer_file, answer_record(answer).dump());
}

std::optional<std::vector<WindowDescription>> SimApps::copy_window_info(std::uint32_t options,
                                                                        std::uint32_t /*relative_to_window*/) const {
  std::lock_guard lock(mutex_);
  if (!window_list_available_) return std::nullopt;
  // Of the options, only the desktop-exclusion bit is looked at, and the relative window is
  // ignored.
  const bool exclude_desktop = (options & window_list::option_exclude_desktop_elements) != 0;
  std::vector<WindowDescription> descriptions;
  for (const SimWindow& window : windows_) {
    if (exclude_desktop && window.desktop_element) continue;
    WindowDescription description;
    // Absent members stay absent in the description, so a test can hand out windows missing a key.
    if (window.owner_pid) description.emplace(window_list::owner_pid_key, *window.owner_pid);
    if (window.name) description.emplace(window_list::name_key, *window.name);
    descriptions.push_back(std::move(description));
  }
  return descriptions;
}

std::string SimApps::describe() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  out << "running applications: " << apps_.size();
  for (const SimApp& app : apps_) {
    out << "\n  " << app.name << " [" << app.bundle_id.value_or("no bundle identifier") << "] pid " << app.pid;
    for (const SimWindow& window : windows_) {
      const auto* owner = window.owner_pid ? std::get_if<cf::Number>(&window.owner_pid->held) : nullptr;
      const auto* name = window.name ? std::get_if<cf::String>(&window.name->held) : nullptr;
      // A window is listed under an application only if its owner is a number equal to the pid and
      // its name is a string; an undecodable name prints as "?".
      if (owner == nullptr || cf::get_int32(*owner) != app.pid || name == nullptr) continue;
      out << ", window \"" << cf::to_utf8(*name).value_or("?") << "\"";
    }
  }
  if (!window_list_available_) out << "\n  (window list unavailable)";
  return out.str();
}

Result<std::shared_ptr<SimApps>, std::string> apps_from_json(const nlohmann::json& section) {
  const auto fail = [](std::string text) { return make_unexpected("apps: " + std::move(text)); };
  if (!section.is_object()) return fail("expected an object");
  auto apps = std::make_shared<SimApps>();
  std::vector<SimApp> running;
  std::vector<SimWindow> windows;
  for (const auto& [key, value] : section.items()) {
    if (key == "window_list") {
      if (!value.is_boolean()) return fail("\"window_list\" must be true or false");
      apps->set_window_list_available(value.get<bool>());
    } else if (key == "running") {
      if (!value.is_array()) return fail("\"running\" must be an array");
      for (const auto& entry : value) {
        if (!entry.is_object()) return fail("each running application is an object");
        SimApp app;
        // Names are buffered because "pid" may come after "windows" within the entry.
        std::vector<std::optional<std::string>> names;
        for (const auto& [member, content] : entry.items()) {
          if (member == "bundle_id" && content.is_string()) {
            app.bundle_id = content.get<std::string>();
          } else if (member == "name" && content.is_string()) {
            app.name = content.get<std::string>();
          } else if (member == "pid" && content.is_number_integer()) {
            app.pid = content.get<std::int32_t>();
          } else if (member == "launched" && content.is_number()) {
            app.launch_time_s = content.get<double>();
          } else if (member == "windows" && content.is_array()) {
            for (const auto& name : content) {
              if (!name.is_string() && !name.is_null()) return fail("a window name is a string or null");
              names.push_back(name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt);
            }
          } else {
            return fail("unknown or malformed member \"" + member + "\" of a running application");
          }
        }
        // Built once the whole entry is read, so every window gets the final pid; a missing "pid"
        // leaves 0.
        for (const auto& name : names) windows.push_back(SimWindow::of(app.pid, name));
        running.push_back(std::move(app));
      }
    } else {
      return fail("unknown key \"" + key + "\"");
    }
  }
  // Applied only after the whole section parsed, so an error never leaves a half-filled list
  // behind.
  apps->set_apps(std::move(running));
  apps->set_windows(std::move(windows));
  return apps;
}

}  // namespace corvalin::platform::sim
