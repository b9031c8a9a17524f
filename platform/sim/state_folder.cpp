#include "platform/sim/state_folder.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>

#include "support/check.hpp"
#include "support/ids.hpp"
#include "support/process.hpp"

namespace corvalin::platform::sim {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The random part mkdtemp puts in place of "XXXXXX".
constexpr std::size_t random_part = 6;

// The folders this program made and has not removed. Never destroyed: a program may end while
// its facilities still run.
struct MadeFolders {
  std::mutex mutex;  // held across making a folder and recording it, so no sweep takes a new one
  std::set<std::filesystem::path> folders;
};

MadeFolders& made_folders() {
  static auto* made = new MadeFolders;
  return *made;
}

// The maker's process id when `entry` is a name make_private_folder gives for `prefix`.
std::optional<pid_t> maker_of(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix) || !entry.substr(prefix.size()).starts_with('-')) return std::nullopt;
  const std::string_view rest = entry.substr(prefix.size() + 1);
  pid_t pid = 0;
  const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  const auto digits = static_cast<std::size_t>(stop - rest.data());
  if (error != std::errc() || digits == 0 || rest.front() == '0' || pid <= 0) return std::nullopt;
  if (rest.size() != digits + 1 + random_part || rest[digits] != '-') return std::nullopt;
  return pid;
}

// Removes the folder with everything in it, even while a stand-in still creates files there (it
// opens its lock file by path until it sees the folder gone): the folder is first moved, in one
// step, over a new empty folder of this process's, so nothing can be made under its old name while
// its content goes.
void remove_folder(const std::filesystem::path& folder) {
  std::filesystem::path going = folder;
  std::string moved = folder.string();
  if (moved.size() > random_part) {
    moved.replace(moved.size() - random_part, random_part, random_part, 'X');
    if (::mkdtemp(moved.data()) != nullptr) {
      if (::rename(folder.c_str(), moved.c_str()) == 0) {
        going = moved;
      } else {
        ::rmdir(moved.c_str());
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(going, ignored);
}

// Removes the folders of `prefix` in `temporary` whose maker ended, and those of this process that
// it does not know (made before it replaced its program). Only folders of this user, never a link.
void sweep_stale_folders(const std::filesystem::path& temporary, std::string_view prefix,
                         const std::set<std::filesystem::path>& ours) {
  std::error_code error;
  for (std::filesystem::directory_iterator entries(temporary, error), end; !error && entries != end;
       entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    const auto maker = maker_of(path.filename().native(), prefix);
    if (!maker) continue;
    if (*maker == ::getpid() ? ours.contains(path) : !support::process_has_ended(*maker)) continue;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) continue;
    remove_folder(path);
  }
}

}  // namespace

std::filesystem::path make_private_folder(std::string_view prefix) {
  const std::filesystem::path temporary = std::filesystem::temp_directory_path();
  MadeFolders& made = made_folders();
  std::lock_guard lock(made.mutex);
  sweep_stale_folders(temporary, prefix, made.folders);
  std::string pattern =
      (temporary / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::string(random_part, 'X')))
          .string();
  CORVALIN_CHECK(::mkdtemp(pattern.data()) != nullptr, "no folder for a simulated facility's state");
  made.folders.insert(pattern);
  return pattern;
}

void remove_private_folder(const std::filesystem::path& folder) {
  MadeFolders& made = made_folders();
  std::lock_guard lock(made.mutex);
  remove_folder(folder);
  made.folders.erase(folder);
}

void remove_private_folders() {
  MadeFolders& made = made_folders();
  std::lock_guard lock(made.mutex);
  for (const auto& folder : made.folders) remove_folder(folder);
  made.folders.clear();
}

void replace_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    CORVALIN_CHECK(out.good(), "a simulated facility's state cannot be written");
  }
  std::filesystem::rename(temporary, path);
}

nlohmann::json answer_record(const ScriptedAnswer& answer) {
  return nlohmann::json{{"stdout_base64", support::base64_encode(as_bytes(answer.stdout_text))},
                        {"stderr_base64", support::base64_encode(as_bytes(answer.stderr_text))},
                        {"exit", answer.exit_code}};
}

}  // namespace corvalin::platform::sim
