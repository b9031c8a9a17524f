#include "core/config/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/process.hpp"

namespace corvalin::config {

Result<PrivateFolder, std::string> PrivateFolder::open(const std::filesystem::path& path, SharedFolder shared) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return make_unexpected(support::os_error_text(errno));
  }
  PrivateFolder folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  if (folder.fd_ < 0) return make_unexpected(support::os_error_text(errno));

  struct stat status {};
  if (::fstat(folder.fd_, &status) != 0) return make_unexpected(support::os_error_text(errno));
  if (status.st_uid != ::geteuid()) return make_unexpected(std::string("the folder belongs to another user"));
  if ((status.st_mode & 022) != 0 && shared == SharedFolder::Refused) {
    return make_unexpected(std::string("others may write into the folder"));
  }
  if ((status.st_mode & 077) != 0 && ::fchmod(folder.fd_, status.st_mode & 0700) != 0) {
    return make_unexpected(support::os_error_text(errno));
  }
  return folder;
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
