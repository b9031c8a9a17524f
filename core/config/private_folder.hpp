#pragma once

// A folder that holds the user's state (the settings, the logs): created private (0700) and used
// only when it belongs to the user, so that no other account reads what goes into it or plants an
// entry in it. The checks are made on the open folder, which is then used through its descriptor.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace corvalin::config {

// What becomes of a folder of the user's that others may write into.
enum class SharedFolder {
  Refused,    // an entry may have been planted there: the folder is not used
  Tightened,  // made private and used (earlier versions created folders under the umask)
};

class PrivateFolder {
 public:
  // Creates `path` and each missing folder above it (0700) and opens it part by part: a link is
  // refused as the last part and inside a folder others may write into (elsewhere above, a link
  // of the system's or the user's own is followed). Then it checks the folder itself: it must
  // belong to the effective user; rights of the group and others are taken away, except that a
  // folder they may write into is refused when `shared` says so. The error is the system's text,
  // "the folder is a symbolic link", "the folder belongs to another user" or "others may write
  // into the folder". Whatever is done in the folder afterwards goes through fd().
  [[nodiscard]] static Result<PrivateFolder, std::string> open(const std::filesystem::path& path, SharedFolder shared);
  // Whether an error of open() says the folder can never be the user's (another account's, or a
  // link in its place), rather than a failure the system may get over.
  [[nodiscard]] static bool is_foreign(std::string_view error);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  ~PrivateFolder();

  // Valid while this object lives; for the *at() calls.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // The names of the folder's entries ("." and ".." left out), read through the descriptor; as
  // many as could be read.
  std::vector<std::string> entry_names() const;

 private:
  PrivateFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace corvalin::config
