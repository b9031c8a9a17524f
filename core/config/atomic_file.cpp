/*
 * Saves files by whole replacement. A new file with a unique temporary name is created beside the
 * target in a PrivateFolder, written, synced, renamed over the target, and then the folder is
 * synced. An optional WriteProbe is asked at each step and can stop the write, leaving the
 * temporary file as a crash would. remove_stale_temporary_files later deletes such leftovers once
 * their writing process has ended, recognising them by parsing the name that temporary_name
 * builds. read_private_file returns a file's content only for a regular file of the effective
 * user, and an empty optional when there is no file.
 */
#include "core/config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "core/config/private_folder.hpp"
#include "support/process.hpp"

namespace corvalin::config {

namespace {

std::string last_error() { return support::os_error_text(errno); }

// write may take fewer bytes than offered, so the rest is resent; EINTR retries without dropping
// anything.
Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// A new, unused name beside `name`: "<name>.tmp-<process id>-<counter>".
std::string temporary_name(std::string_view name) {
  // The atomic counter keeps names distinct between threads of one process; the process id keeps
  // them distinct between processes.
  static std::atomic<unsigned> counter{0};
  return std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The writer's process id when `entry` is a name temporary_name gives for a file named `name`.
std::optional<pid_t> writer_of_temporary(std::string_view entry, std::string_view name) {
  const std::string_view marker = ".tmp-";
  // For example, name "a.json" and entry "a.json.tmp-4120-7" leave "4120-7", giving process 4120.
  if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(marker)) return std::nullopt;
  const std::string_view numbers = entry.substr(name.size() + marker.size());
  const auto number_at = [&numbers](std::size_t from, std::size_t& end) -> std::optional<unsigned long> {
    unsigned long value = 0;
    const char* first = numbers.data() + from;
    const auto [stop, error] = std::from_chars(first, numbers.data() + numbers.size(), value);
    // Empty digits, overflow and leading zeros such as "012" are rejected, so only the decimal
    // forms std::to_string writes match; "0" alone passes.
    if (error != std::errc() || stop == first || (*first == '0' && stop - first > 1)) return std::nullopt;
    end = static_cast<std::size_t>(stop - numbers.data());
    return value;
  };
  std::size_t end = 0;
  const auto pid = number_at(0, end);
  // The process id must be followed by '-', and the counter must run to the end of the name.
  if (!pid || end >= numbers.size() || numbers[end] != '-') return std::nullopt;
  if (!number_at(end + 1, end) || end != numbers.size()) return std::nullopt;
  // Zero, and values that do not fit pid_t, name no process.
  if (*pid == 0 || *pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// The whole content of the open file, which must be a regular file of the user.
Result<std::string, std::string> read_regular_file(int fd) {
  // The checks use the open descriptor, so they describe the same file that is then read.
  struct stat status {};
  if (::fstat(fd, &status) != 0) return make_unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return make_unexpected(std::string("not a regular file"));
  if (status.st_uid != ::geteuid()) return make_unexpected(std::string("the file belongs to another user"));
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return make_unexpected(last_error());
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

Result<void, std::string> replace_file(const PrivateFolder& folder, std::string_view name, std::string_view bytes,
                                       const WriteProbe& probe) {
  const std::string target(name);
  std::string temporary;
  int fd = -1;
  // O_EXCL fails with EEXIST when the name is taken, and another name is tried. O_NOFOLLOW refuses
  // a symlink in its place, and 0600 keeps the file to its owner.
  do {
    temporary = temporary_name(name);
    fd = ::openat(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) return make_unexpected(last_error());

  // Setting fd to -1 keeps a later fail from closing the descriptor twice.
  const auto close_file = [&] {
    const int result = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return result;
  };
  // An error undoes the new file.
  const auto fail = [&](std::string error) -> Result<void, std::string> {
    close_file();
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return make_unexpected(std::move(error));
  };
  // A stop by the probe leaves it, as a crash would.
  const auto stopped = [&](WriteStep step) {
    // Without a probe, or when the probe returns true, the write goes on.
    if (!probe || probe(step)) return false;
    close_file();
    return true;
  };
  const std::string interrupted = "interrupted";

  if (stopped(WriteStep::Opened)) return make_unexpected(interrupted);

  // Writing in two halves gives the probe a point between them; for empty bytes, both halves are
  // empty.
  const std::size_t half = bytes.size() / 2;
  if (auto written = write_all(fd, bytes.substr(0, half)); !written) return fail(written.error());
  if (stopped(WriteStep::WrotePart)) return make_unexpected(interrupted);
  if (auto written = write_all(fd, bytes.substr(half)); !written) return fail(written.error());
  if (stopped(WriteStep::WroteAll)) return make_unexpected(interrupted);

  // The data is synced before the rename, so the target name never points at content that is not
  // yet on disk.
  if (::fsync(fd) != 0) return fail(last_error());
  if (stopped(WriteStep::Synced)) return make_unexpected(interrupted);
  // The result of close is checked because close can report a failed write.
  if (close_file() != 0) return fail(last_error());

  // Within one folder, renameat swaps the target in one step: readers see the old file or the new
  // one.
  if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), target.c_str()) != 0) return fail(last_error());
  if (stopped(WriteStep::Renamed)) return make_unexpected(interrupted);
  ::fsync(folder.fd());  // the rename on disk; where the system cannot, it stands all the same
  return {};
}

Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                       const WriteProbe& probe) {
  auto folder = PrivateFolder::open(path.parent_path(), SharedFolder::Tightened);
  if (!folder) return make_unexpected(std::move(folder.error()));
  return replace_file(*folder, path.filename().string(), bytes, probe);
}

void remove_stale_temporary_files(const PrivateFolder& folder, std::string_view name) {
  for (const std::string& entry : folder.entry_names()) {
    const auto writer = writer_of_temporary(entry, name);
    // Files of this process are skipped, since one of its own saves may be in progress.
    if (!writer || *writer == ::getpid()) continue;
    struct stat status {};
    // Symlinks are not followed, and anything not a regular file of this user is left alone.
    if (::fstatat(folder.fd(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
    if (!support::process_has_ended(*writer)) continue;  // its writer may still be saving
    ::unlinkat(folder.fd(), entry.c_str(), 0);
  }
}

Result<std::optional<std::string>, std::string> read_private_file(const PrivateFolder& folder, std::string_view name) {
  const std::string file_name(name);
  // O_NONBLOCK keeps opening a FIFO from hanging; the regular-file check then rejects it.
  const int fd = ::openat(folder.fd(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return make_unexpected(last_error());
  }
  auto text = read_regular_file(fd);
  ::close(fd);
  if (!text) return make_unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace corvalin::config
