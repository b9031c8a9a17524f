/*
 * Lists the running applications by running a JavaScript for Automation script through osascript,
 * reading its stdout as a JSON array, and joining each element to a window title by process id.
 * list_running_apps runs the command under the time limit and hands stdout to
 * parse_running_apps_output. It then reads the window list once through window_titles and merges
 * both in running_apps_from. OsascriptRunningApps holds the shared window list and the settings
 * and forwards each call to that free function, so every listing starts a new osascript process.
 */
#include "core/media/macos/running_apps.hpp"

#include <array>
#include <cstring>

#include "core/media/macos/log_target.hpp"
#include "support/log.hpp"
#include "support/json_value.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace corvalin::media::macos {

namespace {

using nlohmann::json;

// Looks the key up without inserting. A missing key gives null, so callers can require each member
// before reading it.
const json* member(const json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The window's value under the key only when it holds a T. A missing key or a value of another
// type gives null, so the caller skips that window.
template <typename T>
const T* window_member(const platform::WindowDescription& window, std::string_view key) {
  auto found = window.find(key);
  return found == window.end() ? nullptr : std::get_if<T>(&found->second.held);
}

// A JSON integer from 0 up.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  // Signed integers of zero or more are also accepted. Negative numbers, floating-point values
  // such as 12.0 and every non-number give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

class OsascriptRunningApps final : public RunningAppsSource {
 public:
  OsascriptRunningApps(std::shared_ptr<const platform::WindowList> windows, RunningAppsSettings settings)
      : windows_(std::move(windows)), settings_(std::move(settings)) {}

  // windows_ is dereferenced on every call, so this source must be built with a non-null window
  // list.
  std::vector<RunningApp> list_running_apps() override { return macos::list_running_apps(settings_, *windows_); }

 private:
  std::shared_ptr<const platform::WindowList> windows_;
  RunningAppsSettings settings_;
};

}  // namespace

const std::string_view running_apps_script =
    "ObjC.import('AppKit');\n"
    "const all = $.NSWorkspace.sharedWorkspace.runningApplications;\n"
    "const result = [];\n"
    "for (let i = 0; i < all.count; i++) {\n"
    "  const app = all.objectAtIndex(i);\n"
    "  const id = ObjC.unwrap(app.bundleIdentifier);\n"
    "  if (id) result.push({\n"
    "    id: id,\n"
    "    name: ObjC.unwrap(app.localizedName),\n"
    "    pid: Number(app.processIdentifier),\n"
    "    started: app.launchDate ? Number(app.launchDate.timeIntervalSince1970) : 0,\n"
    "  });\n"
    "}\n"
    "JSON.stringify(result);";

WindowTitles window_titles(const platform::WindowList& windows) {
  WindowTitles titles;
  const auto list = windows.copy_window_info(platform::window_list::option_exclude_desktop_elements,
                                             platform::window_list::null_window_id);
  // Without a window list the applications are still listed, only without titles.
  if (!list) return titles;
  for (const platform::WindowDescription& window : *list) {
    const auto* owner_number = window_member<platform::cf::Number>(window, platform::window_list::owner_pid_key);
    const auto* name = window_member<platform::cf::String>(window, platform::window_list::name_key);
    if (owner_number == nullptr || name == nullptr) continue;
    const std::optional<std::int32_t> owner = platform::cf::get_int32(*owner_number);
    if (!owner) continue;
    // The buffer is zero-filled for each window, so strnlen stops inside it. A name that
    // get_c_string cannot fit is skipped.
    std::array<char, window_name_buffer_bytes> buffer{};
    if (!platform::cf::get_c_string(*name, buffer)) continue;
    const std::string_view title(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
    // An empty title is skipped, so a later named window of the same process can still supply the
    // title.
    if (title.empty()) continue;
    // try_emplace keeps the first title per process id; later windows of that process never
    // replace it.
    titles.try_emplace(*owner, support::utf8_lossy(title));
  }
  return titles;
}

std::optional<json> parse_running_apps_output(std::string_view output) {
  auto parsed = support::json::read_value(output);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

std::vector<RunningApp> running_apps_from(const json& array, const WindowTitles& titles) {
  std::vector<RunningApp> apps;
  if (!array.is_array()) return apps;
  for (const json& element : array) {
    if (!element.is_object()) continue;
    const json* pid_value = member(element, "pid");
    const json* id = member(element, "id");
    const json* name = member(element, "name");
    const json* started = member(element, "started");
    if (pid_value == nullptr || id == nullptr || name == nullptr || started == nullptr) continue;
    const std::optional<std::uint64_t> pid = non_negative_integer(*pid_value);
    if (!pid || !id->is_string() || !name->is_string()) continue;

    RunningApp app;
    app.bundle_id = id->get<std::string>();
    app.name = name->get<std::string>();
    // The key joins the pid with the raw JSON text of "started", whatever its type. For example,
    // pid 412 and started 1700000000.5 give "412:1700000000.5", so a relaunch that reuses the pid
    // still gets a different key.
    app.instance_key = std::to_string(*pid) + ":" + started->dump();
    // The window server keys windows by the 32-bit process id.
    auto title = titles.find(static_cast<std::int32_t>(*pid));
    if (title != titles.end()) app.window_title = title->second;
    apps.push_back(std::move(app));
  }
  return apps;
}

std::vector<RunningApp> list_running_apps(const RunningAppsSettings& settings, const platform::WindowList& windows) {
  support::Command command{settings.osascript_program,
                           {"-l", "JavaScript", "-e", std::string(running_apps_script)},
                           settings.environment};
  auto output = support::run(command, settings.osascript_time_limit);
  // The time-out is checked before the exit status, so an osascript ended for taking too long is
  // logged and never treated as an ordinary failure.
  if (output && output->timed_out) {
    log::warn(log_target, "osascript ran out of time listing the running applications and was ended",
              {{"time_limit_ms", settings.osascript_time_limit.count()}});
    return {};
  }
  // A command that could not run, or one that exited unsuccessfully, gives an empty list without
  // logging.
  if (!output || !output->status.success()) return {};
  std::optional<json> array = parse_running_apps_output(output->stdout_bytes);
  if (!array) return {};
  // The window titles are read only after the script has finished and its output has parsed.
  return running_apps_from(*array, window_titles(windows));
}

std::shared_ptr<RunningAppsSource> system_running_apps(std::shared_ptr<const platform::WindowList> windows,
                                                       RunningAppsSettings settings) {
  return std::make_shared<OsascriptRunningApps>(std::move(windows), std::move(settings));
}

}  // namespace corvalin::media::macos
