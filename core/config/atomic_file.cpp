#include "core/config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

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

// A new, unused name beside `path`.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  return path.parent_path() /
         (path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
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
    std::error_code error;
    std::filesystem::create_directories(link_or_file.parent_path(), error);
    if (error) return make_unexpected(support::os_error_text(error.value()));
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
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(fd, existing.st_mode & 07777) != 0) return fail(last_error());
  }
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

}  // namespace corvalin::config
