#include "core/config/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "core/config/private_folder.hpp"
#include "support/process.hpp"

namespace corvalin::config {

namespace {

std::string last_error() { return support::os_error_text(errno); }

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

// A new, unused name beside `path`: "<name>.tmp-<process id>-<counter>".
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  return path.parent_path() /
         (path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// The writer's process id when `entry` is a name temporary_name gives for a file named `name`.
std::optional<pid_t> writer_of_temporary(std::string_view entry, std::string_view name) {
  const std::string_view marker = ".tmp-";
  if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(marker)) return std::nullopt;
  const std::string_view numbers = entry.substr(name.size() + marker.size());
  const auto number_at = [&numbers](std::size_t from, std::size_t& end) -> std::optional<unsigned long> {
    unsigned long value = 0;
    const char* first = numbers.data() + from;
    const auto [stop, error] = std::from_chars(first, numbers.data() + numbers.size(), value);
    if (error != std::errc() || stop == first || (*first == '0' && stop - first > 1)) return std::nullopt;
    end = static_cast<std::size_t>(stop - numbers.data());
    return value;
  };
  std::size_t end = 0;
  const auto pid = number_at(0, end);
  if (!pid || end >= numbers.size() || numbers[end] != '-') return std::nullopt;
  if (!number_at(end + 1, end) || end != numbers.size()) return std::nullopt;
  if (*pid == 0 || *pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Flushes the folder's entries (the rename) to disk; where the system cannot, the rename stands
// all the same.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void, std::string> replace_file(const std::filesystem::path& link_or_file, std::string_view bytes,
                                       const WriteProbe& probe) {
  if (link_or_file.has_parent_path()) {
    auto folder = PrivateFolder::open(link_or_file.parent_path(), SharedFolder::Tightened);
    if (!folder) return make_unexpected(std::move(folder.error()));
  }
  // A symbolic link stays one: the file it leads to is replaced.
  std::filesystem::path path = link_or_file;
  if (std::error_code error; std::filesystem::is_symlink(link_or_file, error)) {
    auto resolved = std::filesystem::weakly_canonical(link_or_file, error);
    if (!error) path = std::move(resolved);
  }

  std::filesystem::path temporary;
  int fd = -1;
  do {
    temporary = temporary_name(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) return make_unexpected(last_error());

  const auto close_file = [&] {
    const int result = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return result;
  };
  // An error undoes the new file.
  const auto fail = [&](std::string error) -> Result<void, std::string> {
    close_file();
    ::unlink(temporary.c_str());
    return make_unexpected(std::move(error));
  };
  // A stop by the probe leaves it, as a crash would.
  const auto stopped = [&](WriteStep step) {
    if (!probe || probe(step)) return false;
    close_file();
    return true;
  };
  const std::string interrupted = "interrupted";

  if (stopped(WriteStep::Opened)) return make_unexpected(interrupted);

  const std::size_t half = bytes.size() / 2;
  if (auto written = write_all(fd, bytes.substr(0, half)); !written) return fail(written.error());
  if (stopped(WriteStep::WrotePart)) return make_unexpected(interrupted);
  if (auto written = write_all(fd, bytes.substr(half)); !written) return fail(written.error());
  if (stopped(WriteStep::WroteAll)) return make_unexpected(interrupted);

  if (::fsync(fd) != 0) return fail(last_error());
  if (stopped(WriteStep::Synced)) return make_unexpected(interrupted);
  if (close_file() != 0) return fail(last_error());

  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());
  if (stopped(WriteStep::Renamed)) return make_unexpected(interrupted);
  sync_folder(path.parent_path());
  return {};
}

void remove_stale_temporary_files(const std::filesystem::path& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(path.has_parent_path() ? path.parent_path().c_str() : "."),
                                              ::closedir);
  if (!listing) return;
  const int folder_fd = ::dirfd(listing.get());
  const std::string name = path.filename().string();
  while (const dirent* entry = ::readdir(listing.get())) {
    const auto writer = writer_of_temporary(entry->d_name, name);
    if (!writer || *writer == ::getpid()) continue;
    struct stat status {};
    if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;  // its writer may still be saving
    ::unlinkat(folder_fd, entry->d_name, 0);
  }
}

}  // namespace corvalin::config
