#pragma once

// The simulated Mac's now-playing session, as the media adapter for Linux
// (tools/media_adapter) reports it. The state lives in a folder the adapter's processes read:
// this class writes it, and the adapter's script and framework library answer from it. The
// folder is handed to them in the environment variable `now_playing_dir_variable`; its files are
// described in tools/media_adapter/mediaremote-adapter.pl.
//
// Two ways to drive it:
// - as the Mac would: set or change the item now playing and the list of now-playing clients;
//   a running stream reports each change;
// - as a test would: script the answers of single requests and the stream's raw lines, its
//   error output and its end, and see which stream processes ran and which commands arrived.
//
// Thread-safe; several processes may read the folder while it changes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

#include "platform/sim/state_folder.hpp"

namespace corvalin::platform::sim {

inline constexpr std::string_view now_playing_dir_variable = "CORVALIN_SIM_NOW_PLAYING_DIR";

class SimNowPlaying {
 public:
  // A private folder of its own under the temporary directory, removed on destruction.
  SimNowPlaying();
  // The given folder, created when missing and left in place.
  explicit SimNowPlaying(std::filesystem::path folder);
  ~SimNowPlaying();
  SimNowPlaying(const SimNowPlaying&) = delete;
  SimNowPlaying& operator=(const SimNowPlaying&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The variables the adapter's processes need to find this state.
  std::vector<std::pair<std::string, std::string>> adapter_environment() const;

  // --- The Mac ---------------------------------------------------------------------------------
  // Replaces the item now playing (an object with the adapter's members; null: nothing plays).
  // A running stream reports it completely.
  void set_now_playing(const nlohmann::json& item);
  // Changes members of the item now playing (a null value removes one); a running stream reports
  // the changes. Nothing happens while nothing plays.
  void update_now_playing(const nlohmann::json& changes);
  // The item now playing, or null.
  nlohmann::json now_playing() const;

  // The now-playing clients the framework lists (a JSON array of objects, printed as it is).
  void set_clients(const nlohmann::json& clients);
  // What the clients call prints, byte for byte.
  void set_clients_output(std::string_view text);
  // The clients call dies with this reason; nothing: it answers again.
  void fail_clients(std::optional<std::string> reason);

  // --- Scripting the adapter ------------------------------------------------------------------
  // "get", "send", "seek", "shuffle" or "repeat" answers so instead of doing its work; nothing:
  // the request does its work again.
  void script_request(std::string_view request, std::optional<ScriptedAnswer> answer);
  // Whether each stream run opens with a complete report of the item now playing (the default).
  void set_initial_report(bool enabled);
  // How long a stream run with nothing to do waits for the feed to grow before it looks whether
  // the agent and this folder are still there (250 ms unless set). Set longer than a test's
  // patience, every record must reach the stream through its wake-up alone.
  void set_stream_idle_check(std::chrono::milliseconds interval);
  // The next stream run (or the one running) prints this line as it is, followed by a line feed.
  void stream_line(std::string_view raw);
  // ... writes this line to its error output.
  void stream_error_line(std::string_view text);
  // ... exits with this code.
  void stream_exit(int code);
  // ... kills itself with this signal ("KILL", "TERM", ...).
  void stream_kill(std::string_view signal_name);
  // The process ids of the stream runs started so far, oldest first.
  std::vector<int> stream_runs() const;
  // The command requests received so far, oldest first, e.g. "send 2", "seek 60000000".
  std::vector<std::string> requests() const;

  // Human-readable summary for the demo.
  std::string describe() const;

 private:
  void append_feed(std::string_view record);
  // Reads, changes and rewrites script.json under the state lock.
  void change_script(const std::function<void(nlohmann::json&)>& change);
  void set_stream_setting(std::string_view name, nlohmann::json value);

  std::filesystem::path folder_;
  bool owned_ = false;
};

// From a world file's "now_playing" section:
//   { "item": { ...adapter members... } | null, "clients": [ ... ] }
// An item with "elapsedTimeMicros" and no "timestampEpochMicros" is stamped with the load time.
[[nodiscard]] Result<std::shared_ptr<SimNowPlaying>, std::string> now_playing_from_json(const nlohmann::json& section);

}  // namespace corvalin::platform::sim
