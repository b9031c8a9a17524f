#pragma once

// The tests' private folder (the settings tests' sandbox) and file helpers.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace corvalin::desktop::testkit
