#include "app/update/bundle.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/process.hpp"

extern char** environ;

namespace corvalin::update {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_version_file(const fs::path& folder) {
  std::error_code error;
  const fs::path file = folder / bundle_version_file;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  if (!in && !in.eof()) return std::nullopt;
  return text;
}

// Removes a folder of ours; what cannot be removed stays (nothing depends on it).
void remove_quietly(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::string restart_failure(int error) { return "Failed to restart Corvalin: " + support::os_error_text(error); }

}  // namespace

PlatformKeys this_platform() {
#if defined(__x86_64__)
  return {"linux-x86_64", "bundle"};
#elif defined(__aarch64__)
  return {"linux-aarch64", "bundle"};
#else
  return {"linux-unknown", "bundle"};
#endif
}

Result<fs::path, std::string> running_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return make_unexpected(error.message());
  return path;
}

Result<InstalledBundle, std::string> find_installed_bundle(const fs::path& executable) {
  std::error_code error;
  InstalledBundle bundle{executable.parent_path()};
  const bool layout = executable.filename() == bundle_executable &&
                      fs::is_regular_file(fs::symlink_status(executable, error)) && !bundle.folder.empty();
  const auto version = layout ? read_version_file(bundle.folder) : std::nullopt;
  if (!version || !shell::parse_semantic_version(*version)) return make_unexpected(std::string(not_installed_text));
  return bundle;
}

Result<InstalledBundle, std::string> launch_bundle() {
  static const Result<InstalledBundle, std::string> found = [] {
    auto executable = running_executable();
    if (!executable) return Result<InstalledBundle, std::string>(make_unexpected(std::string(not_installed_text)));
    return find_installed_bundle(*executable);
  }();
  return found;
}

Result<void, std::string> install_package(const InstalledBundle& bundle, std::span<const std::uint8_t> package,
                                          const shell::SemanticVersion& release, const shell::SemanticVersion& running,
                                          const ExtractLimits& limits) {
  // Beside the bundle, so the swap stays on one file system.
  std::string pattern = (bundle.folder.parent_path() / ".corvalin-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return make_unexpected(std::string(temporary_folder_text));
  const fs::path temporary = pattern;

  auto unpacked = extract_package(package, temporary, bundle_executable, limits);
  if (!unpacked) {
    remove_quietly(temporary);
    return make_unexpected(unpacked.error());
  }
  std::error_code error;
  const auto text = read_version_file(*unpacked);
  const auto version = text ? shell::parse_semantic_version(*text) : make_unexpected(std::string());
  std::optional<std::string> wrong;
  if (!fs::is_regular_file(fs::symlink_status(*unpacked / bundle_executable, error)) || !version) {
    wrong = "the update package holds no bundle with `corvalin` and its `version`";
  } else if (!(*version == release)) {
    wrong = "the update package holds version " + *text + ", not the release's " + shell::to_string(release);
  } else if (!(*version > running)) {
    wrong = "the update package holds version " + *text + ", not newer than the running " + shell::to_string(running);
  }
  if (wrong) {
    remove_quietly(temporary);
    return make_unexpected(std::move(*wrong));
  }

  if (::renameat2(AT_FDCWD, unpacked->c_str(), AT_FDCWD, bundle.folder.c_str(), RENAME_EXCHANGE) != 0) {
    remove_quietly(temporary);
    return make_unexpected(std::string(move_failed_text));
  }
  remove_quietly(temporary);  // now holding the old bundle
  return {};
}

std::string restart_into(const fs::path& executable) {
  const std::string program = executable.string();
  // Looked at first, so that a program that cannot be started leaves this one as it was.
  if (::access(program.c_str(), X_OK) != 0) return restart_failure(errno);
  // The process stays, so its children would stay its own, but the new program knows nothing of
  // them: the media adapter would run on beside the new one's (the process it watches lives on)
  // and the web view's processes would never be reaped. Nothing the program started outlives it
  // but what was started to (a browser the URL opener runs), which the new program reaps.
  support::end_children(restart_children_grace);
  // The new program starts with none of this one's files, sockets or locks: the single-instance
  // lock goes with its descriptor, so the new program takes it as any first instance does.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execve(program.c_str(), arguments, environ);
  return restart_failure(errno);
}

}  // namespace corvalin::update
