/*
 * Keeps a simulated now-playing session as files in one state folder that the adapter's processes
 * read: the item in now_playing.json, the clients' output and failure reason, a script.json of
 * scripted answers and stream settings, and an append-only feed of stream records. Changes to the
 * item and the script are made under an exclusive flock on the folder's lock file, and every file
 * rewrite goes through replace_file. Each change of the item also appends a data report to the
 * feed. After each feed record, a wake-up byte is written to the FIFO if a stream run has it open.
 * The stream.runs and requests.log files are only read here.
 */
#include "platform/sim/now_playing.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/check.hpp"
#include "support/ids.hpp"

namespace corvalin::platform::sim {

namespace {

namespace fs = std::filesystem;

// The state folder's files (see tools/media_adapter/mediaremote-adapter.pl).
constexpr std::string_view now_playing_file = "now_playing.json";
constexpr std::string_view clients_file = "clients.json";
constexpr std::string_view clients_failure_file = "clients.fail";
constexpr std::string_view script_file = "script.json";
constexpr std::string_view feed_file = "feed";
constexpr std::string_view feed_wake_file = "feed.wake";
constexpr std::string_view stream_runs_file = "stream.runs";
constexpr std::string_view requests_file = "requests.log";
constexpr std::string_view lock_file = "lock";

// Holds the state folder's lock, which the adapter's script takes too, while the item changes.
class StateLock {
 public:
  // Blocks until the exclusive flock is held, retrying when a signal interrupts the wait; any
  // other failure fails the check.
  explicit StateLock(const fs::path& folder) {
    // O_CREAT makes the lock file on first use and O_APPEND never truncates it; each StateLock
    // opens its own descriptor, so two locks in one process also exclude each other.
    fd_ = ::open((folder / lock_file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    CORVALIN_CHECK(fd_ >= 0, "the now-playing state folder cannot be locked");
    while (::flock(fd_, LOCK_EX) != 0) CORVALIN_CHECK(errno == EINTR, "the now-playing state folder cannot be locked");
  }
  // Closing the descriptor releases the flock.
  ~StateLock() { ::close(fd_); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

// Gives nothing when the file cannot be opened, as when it was never written; an empty file gives
// an empty string.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One write with O_APPEND, so lines of several writers never interleave.
void append_line(const fs::path& path, std::string_view line) {
  std::string text(line);
  text += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  CORVALIN_CHECK(fd >= 0, "the now-playing state cannot be written");
  // A short or failed write fails the check below, after the descriptor is closed.
  ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  CORVALIN_CHECK(written == static_cast<ssize_t>(text.size()), "the now-playing state cannot be written");
}

// The FIFO a waiting stream run listens on; one already there is kept.
void make_wake_fifo(const fs::path& folder) {
  const fs::path path = folder / feed_wake_file;
  // On EEXIST the path is accepted only if it is itself a FIFO; lstat does not follow a symbolic
  // link to one.
  if (::mkfifo(path.c_str(), 0600) == 0) return;
  struct stat status {};
  CORVALIN_CHECK(errno == EEXIST && ::lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode),
                 "the now-playing state folder cannot hold its feed's wake-up FIFO");
}

// Tells a stream run waiting for the feed that it grew. Never waits: with no run reading, the open
// fails, and a full FIFO already holds a wake-up; the record is in the feed either way.
void wake_stream(const fs::path& folder) {
  // O_NONBLOCK makes opening a FIFO for writing fail at once when no run reads it, and O_NOFOLLOW
  // refuses a symbolic link.
  const int fd = ::open((folder / feed_wake_file).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {  // only ever a FIFO is written to
    ::close(fd);
    return;
  }
  (void)!::write(fd, "\n", 1);
  ::close(fd);
}

// A missing file gives an empty list; a last line without a line feed is still kept.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Missing text and text that is not valid JSON both become null without throwing, so callers test
// only the type.
nlohmann::json parse_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

// E.g. report_line(true, {"title":"A"}) gives {"diff":true,"payload":{"title":"A"},"type":"data"},
// keys sorted by nlohmann::json's default object.
std::string report_line(bool diff, const nlohmann::json& payload) {
  nlohmann::json report{{"type", "data"}, {"diff", diff}, {"payload", payload}};
  return report.dump();
}


// Wall-clock microseconds since the Unix epoch, the unit stamped into timestampEpochMicros.
std::uint64_t now_micros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Owned, so the destructor removes the folder; the wake-up FIFO exists before any stream run could
// look for it.
SimNowPlaying::SimNowPlaying() : folder_(make_private_folder("corvalin-now-playing")), owned_(true) {
  make_wake_fifo(folder_);
}

// Not owned: the folder and its files outlive this object, and a FIFO already there is reused.
SimNowPlaying::SimNowPlaying(std::filesystem::path folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  make_wake_fifo(folder_);
}

SimNowPlaying::~SimNowPlaying() {
  if (owned_) remove_private_folder(folder_);
}

std::vector<std::pair<std::string, std::string>> SimNowPlaying::adapter_environment() const {
  return {{std::string(now_playing_dir_variable), folder_.string()}};
}

// Anything but an object, null included, stores "null" and reports an empty object as a full
// report. The lock covers both the rewrite and the feed append, so the file and the feed stay in
// the same order across writers.
void SimNowPlaying::set_now_playing(const nlohmann::json& item) {
  StateLock lock(folder_);
  const bool playing = item.is_object();
  replace_file(folder_ / now_playing_file, playing ? item.dump() : "null");
  append_feed("line " + report_line(false, playing ? item : nlohmann::json::object()));
}

// Merges under the lock: a null value erases its key, any other value adds or replaces it. E.g.
// {title:A, artist:B} with {artist:null, album:C} becomes {album:C, title:A}, and the feed gets
// the changes as given, nulls included.
void SimNowPlaying::update_now_playing(const nlohmann::json& changes) {
  if (!changes.is_object()) return;
  StateLock lock(folder_);
  nlohmann::json item = parse_or_null(read_file(folder_ / now_playing_file));
  if (!item.is_object()) return;
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      item.erase(key);
    } else {
      item[key] = value;
    }
  }
  replace_file(folder_ / now_playing_file, item.dump());
  append_feed("line " + report_line(true, changes));
}

// Read without the lock; because replace_file renames, this sees a whole old or new file.
nlohmann::json SimNowPlaying::now_playing() const {
  nlohmann::json item = parse_or_null(read_file(folder_ / now_playing_file));
  return item.is_object() ? item : nlohmann::json(nullptr);
}

void SimNowPlaying::set_clients(const nlohmann::json& clients) { set_clients_output(clients.dump() + "\n"); }

void SimNowPlaying::set_clients_output(std::string_view text) { replace_file(folder_ / clients_file, text); }

// A reason is stored with a trailing line feed; no reason removes the failure file, and a file
// already gone is not an error.
void SimNowPlaying::fail_clients(std::optional<std::string> reason) {
  if (reason) {
    replace_file(folder_ / clients_failure_file, *reason + "\n");
  } else {
    std::error_code ignored;
    fs::remove(folder_ / clients_failure_file, ignored);
  }
}

// A missing, unparsable or non-object script starts as an empty object. The callback runs while
// the lock is held, so it must not take the state lock itself.
void SimNowPlaying::change_script(const std::function<void(nlohmann::json&)>& change) {
  StateLock lock(folder_);
  nlohmann::json script = parse_or_null(read_file(folder_ / script_file));
  if (!script.is_object()) script = nlohmann::json::object();
  change(script);
  replace_file(folder_ / script_file, script.dump());
}

void SimNowPlaying::script_request(std::string_view request, std::optional<ScriptedAnswer> answer) {
  change_script([&](nlohmann::json& script) {
    if (answer) {
      // Base64, so the answer may hold any bytes.
      script[std::string(request)] = answer_record(*answer);
    } else {
      // Erasing a request that was never scripted leaves the script unchanged.
      script.erase(std::string(request));
    }
  });
}

// Settings sit in the script's "stream" object, which is created, or replaces a non-object value;
// other settings in it are kept.
void SimNowPlaying::set_stream_setting(std::string_view name, nlohmann::json value) {
  change_script([&](nlohmann::json& script) {
    nlohmann::json& stream = script["stream"];
    if (!stream.is_object()) stream = nlohmann::json::object();
    stream[std::string(name)] = std::move(value);
  });
}

void SimNowPlaying::set_initial_report(bool enabled) { set_stream_setting("initial_report", enabled); }

void SimNowPlaying::set_stream_idle_check(std::chrono::milliseconds interval) {
  // Stored as a whole number of milliseconds under idle_check_ms.
  CORVALIN_CHECK(interval.count() > 0, "a stream's idle check lasts at least 1 ms");
  set_stream_setting("idle_check_ms", interval.count());
}

// The record is appended before the wake-up, so a run that wakes finds it already in the feed.
void SimNowPlaying::append_feed(std::string_view record) {
  append_line(folder_ / feed_file, record);
  wake_stream(folder_);
}

void SimNowPlaying::stream_line(std::string_view raw) {
  // A line feed would split the record into two feed lines.
  CORVALIN_CHECK(raw.find('\n') == std::string_view::npos, "a stream line holds no line feed");
  append_feed("line " + std::string(raw));
}

void SimNowPlaying::stream_error_line(std::string_view text) {
  CORVALIN_CHECK(text.find('\n') == std::string_view::npos, "an error line holds no line feed");
  append_feed("stderr " + std::string(text));
}

// Feed records are a word (line, stderr, exit or kill), a space and its argument.
void SimNowPlaying::stream_exit(int code) { append_feed("exit " + std::to_string(code)); }

void SimNowPlaying::stream_kill(std::string_view signal_name) { append_feed("kill " + std::string(signal_name)); }

std::vector<int> SimNowPlaying::stream_runs() const {
  std::vector<int> pids;
  // Each line must be a decimal number; std::stoi throws on one that is not.
  for (const std::string& line : read_lines(folder_ / stream_runs_file)) pids.push_back(std::stoi(line));
  return pids;
}

std::vector<std::string> SimNowPlaying::requests() const { return read_lines(folder_ / requests_file); }

// E.g. bundleIdentifier "app", title "T", artist "A" and playing true give: now playing: app  "T"
// by A (playing). A missing or non-boolean playing reads as paused, and any artworkData adds ",
// with artwork".
std::string SimNowPlaying::describe() const {
  nlohmann::json item = now_playing();
  if (!item.is_object()) return "now playing: nothing";
  auto text = [&](const char* key) {
    auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  std::ostringstream out;
  out << "now playing: " << text("bundleIdentifier");
  if (!text("title").empty()) out << "  \"" << text("title") << "\"";
  if (!text("artist").empty()) out << " by " << text("artist");
  auto playing = item.find("playing");
  out << (playing != item.end() && playing->is_boolean() && playing->get<bool>() ? " (playing)" : " (paused)");
  if (item.contains("artworkData")) out << ", with artwork";
  return out.str();
}

// Every key is checked before any folder is made. Only item (an object or null) and clients (an
// array) are accepted, and any other key fails. A missing item means nothing plays; missing
// clients list none.
Result<std::shared_ptr<SimNowPlaying>, std::string> now_playing_from_json(const nlohmann::json& section) {
  if (!section.is_object()) return make_unexpected(std::string("now_playing: expected an object"));
  nlohmann::json item = nullptr;
  nlohmann::json clients = nlohmann::json::array();
  for (const auto& [key, value] : section.items()) {
    if (key == "item") {
      if (!value.is_object() && !value.is_null())
        return make_unexpected(std::string("now_playing: \"item\" must be an object or null"));
      item = value;
    } else if (key == "clients") {
      if (!value.is_array()) return make_unexpected(std::string("now_playing: \"clients\" must be an array"));
      clients = value;
    } else {
      return make_unexpected("now_playing: unknown key \"" + key + "\"");
    }
  }
  // Only a missing stamp is filled in; an item that gives one keeps it.
  if (item.is_object() && item.contains("elapsedTimeMicros") && !item.contains("timestampEpochMicros")) {
    item["timestampEpochMicros"] = now_micros();
  }
  // Each load gets its own private folder, removed when the last shared owner lets go.
  auto now_playing = std::make_shared<SimNowPlaying>();
  now_playing->set_now_playing(item);
  now_playing->set_clients(clients);
  return now_playing;
}

}  // namespace corvalin::platform::sim
