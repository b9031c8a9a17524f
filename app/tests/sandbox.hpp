#pragma once

// The tests' private folder (the settings tests' sandbox) and file helpers.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/json_log.hpp"
#include "core/config/private_folder.hpp"
#include "core/config/tests/sandbox.hpp"

namespace corvalin::desktop::testkit {

using Sandbox = config::testing::Sandbox;

inline std::string read_file(const std::filesystem::path& path) { return Sandbox::read(path); }

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The permission bits (without the file type) of the path itself.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A log writer on a private folder, with the program's file name prefix.
inline Result<std::shared_ptr<RollingFileWriter>, std::string> open_log_writer(
    const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
  auto opened = config::PrivateFolder::open(folder, config::SharedFolder::Refused);
  if (!opened) return make_unexpected(opened.error());
  return RollingFileWriter::open(std::move(*opened), "corvalin.log", now);
}

}  // namespace corvalin::desktop::testkit
