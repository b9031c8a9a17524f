/*
 * Opens a folder part by part through descriptors, starting at "/" or the working folder and
 * creating missing parts 0700, then checks owner and mode on the opened descriptor itself. Each
 * step's descriptor replaces the previous one in the same PrivateFolder, whose move assignment
 * closes the old one, so only the innermost folder stays open. Listing works on a duplicate of
 * that descriptor, leaving the object's own one for the *at() calls.
 */
#include "core/config/private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace corvalin::config {

namespace {

// The folders on the way need only be searchable, not readable.
#ifdef O_PATH
constexpr int walk_flag = O_PATH;
#else
constexpr int walk_flag = O_RDONLY;
#endif

constexpr std::string_view folder_is_a_link = "the folder is a symbolic link";
constexpr std::string_view folder_of_another_user = "the folder belongs to another user";

// A folder whose status cannot be read counts as writable by others, so no link inside it is
// followed.
bool writable_by_others(int folder_fd) {
  struct stat status {};
  return ::fstat(folder_fd, &status) != 0 || (status.st_mode & 022) != 0;
}

}  // namespace

// Must compare against the very texts open() returns for these two cases.
bool PrivateFolder::is_foreign(std::string_view error) {
  return error == folder_is_a_link || error == folder_of_another_user;
}

Result<PrivateFolder, std::string> PrivateFolder::open(const std::filesystem::path& path, SharedFolder shared) {
  const std::filesystem::path where = path.empty() ? std::filesystem::path(".") : path;
  std::vector<std::string> parts;
  for (const auto& part : where.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  // For "/" or an empty path the loop still runs once on ".", so the last-part rules (O_RDONLY, no
  // link) reach the folder itself.
  if (parts.empty()) parts.emplace_back(".");

  // Walked one part at a time from a descriptor, each part created where missing. A link is
  // followed only where its folder belongs to nobody else to swap: never as the last part, never
  // out of a folder others may write into (a shared temporary folder).
  PrivateFolder folder(::open(where.is_absolute() ? "/" : ".", walk_flag | O_DIRECTORY | O_CLOEXEC), path);
  if (folder.fd_ < 0) return make_unexpected(support::os_error_text(errno));
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const char* part = parts[index].c_str();
    const bool last = index + 1 == parts.size();
    // EEXIST also comes when the name is a file or a link; the openat below then decides.
    if (::mkdirat(folder.fd_, part, 0700) != 0 && errno != EEXIST) {
      return make_unexpected(support::os_error_text(errno));
    }
    // For "/tmp/Corvalin-501", /tmp is writable by others and the part is last, so either way the
    // link is refused.
    const int no_link = last || writable_by_others(folder.fd_) ? O_NOFOLLOW : 0;
    const int next = ::openat(folder.fd_, part, (last ? O_RDONLY : walk_flag) | O_DIRECTORY | O_CLOEXEC | no_link);
    if (next < 0) {
      // Kept before fstatat can overwrite errno.
      const int error = errno;
      struct stat entry {};
      // Only when no_link was set can a link be the reason the open failed, so only then is it
      // named as such.
      if (no_link != 0 && ::fstatat(folder.fd_, part, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode))
        return make_unexpected(std::string(folder_is_a_link));
      return make_unexpected(support::os_error_text(error));
    }
    folder = PrivateFolder(next, path);
  }

  struct stat status {};
  if (::fstat(folder.fd_, &status) != 0) return make_unexpected(support::os_error_text(errno));
  // Checked before the chmod, so only the user's own folder is ever changed.
  if (status.st_uid != ::geteuid()) return make_unexpected(std::string(folder_of_another_user));
  if ((status.st_mode & 022) != 0 && shared == SharedFolder::Refused) {
    return make_unexpected(std::string("others may write into the folder"));
  }
  // Keeps the owner's bits alone: 0755 becomes 0700; with Tightened, a folder others may write
  // into gets here and is tightened too.
  if ((status.st_mode & 077) != 0 && ::fchmod(folder.fd_, status.st_mode & 0700) != 0) {
    return make_unexpected(support::os_error_text(errno));
  }
  return folder;
}

std::vector<std::string> PrivateFolder::entry_names() const {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a copy, never fd_.
  const int listed_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (listed_fd < 0) return names;
  DIR* listing = ::fdopendir(listed_fd);
  if (listing == nullptr) {
    ::close(listed_fd);
    return names;
  }
  ::rewinddir(listing);  // the copy shares its position with the folder's own descriptor
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvalin::config
