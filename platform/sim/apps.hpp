#pragma once

// The simulated Mac's running applications and the window server's list of windows.
//
// The applications are what the running-applications script would print through osascript: on
// Linux the agent runs our stand-in (tools/osascript), which answers from a folder this class
// writes, named to it by the environment variable `apps_dir_variable`. The window list is answered
// in process (platform::WindowList).
//
// A test may also script osascript's answer (any output, error output and exit code) and read the
// argument lists of the runs it received. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "platform/sim/now_playing.hpp"
#include "platform/window_list.hpp"

namespace corvalin::platform::sim {

inline constexpr std::string_view apps_dir_variable = "CORVALIN_SIM_APPS_DIR";

struct SimApp {
  std::optional<std::string> bundle_id;  // nothing or empty: a bare process, which the script leaves out
  std::string name;
  std::int32_t pid = 0;
  std::optional<double> launch_time_s;  // since the Unix epoch; nothing: the system gives no launch date
};

// One window as the window server describes it. The members are raw values, so a test can give an
// owner or a name of the wrong type, or none.
struct SimWindow {
  std::optional<cf::Value> owner_pid;
  std::optional<cf::Value> name;
  bool desktop_element = false;  // left out when the desktop's windows are excluded

  // A window of that process with that name (UTF-8), or unnamed.
  static SimWindow of(std::int64_t pid, std::optional<std::string_view> name);
};

class SimApps final : public WindowList {
 public:
  // A private folder of its own under the temporary directory, removed on destruction.
  SimApps();
  ~SimApps() override;
  SimApps(const SimApps&) = delete;
  SimApps& operator=(const SimApps&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The variables the osascript stand-in needs to find this state.
  std::vector<std::pair<std::string, std::string>> osascript_environment() const;

  // --- The Mac ---------------------------------------------------------------------------------
  // The running applications, in the system's order.
  void set_apps(std::vector<SimApp> apps);
  void launch(SimApp app);
  // Quits the application of that process and closes its windows.
  void quit(std::int32_t pid);
  std::vector<SimApp> apps() const;

  // The windows, front to back.
  void set_windows(std::vector<SimWindow> windows);
  void add_window(SimWindow window);
  // While unavailable, the window list answers nothing.
  void set_window_list_available(bool available);

  // --- Scripting osascript ---------------------------------------------------------------------
  // osascript answers so instead of running the script; nothing: it runs the script again.
  void script_osascript(std::optional<ScriptedAnswer> answer);
  // The argument lists osascript was run with, oldest first.
  std::vector<std::vector<std::string>> osascript_runs() const;
  // What the script prints for the applications now running.
  std::string script_output() const;

  // --- WindowList ------------------------------------------------------------------------------
  std::optional<std::vector<WindowDescription>> copy_window_info(std::uint32_t options,
                                                                 std::uint32_t relative_to_window) const override;

  // Human-readable summary for the demo.
  std::string describe() const;

 private:
  std::string script_output_locked() const;
  void write_answer_locked() const;

  mutable std::mutex mutex_;
  std::filesystem::path folder_;
  std::vector<SimApp> apps_;
  std::vector<SimWindow> windows_;
  bool window_list_available_ = true;
  std::optional<ScriptedAnswer> scripted_;
};

// From a world file's "apps" section:
//   { "running": [ { "bundle_id": "...", "name": "...", "pid": N, "launched": SECONDS,
//                    "windows": ["title", null, ...] }, ... ],
//     "window_list": true|false }
// "bundle_id" and "launched" may be left out; windows come in the order of the applications.
[[nodiscard]] Result<std::shared_ptr<SimApps>, std::string> apps_from_json(const nlohmann::json& section);

}  // namespace corvalin::platform::sim
