#pragma once

// Writes config.json without holding the settings lock: a change takes a numbered copy of the
// settings under the lock, and the copy is written after the lock is released. Copies are
// numbered in the order they were taken, and a copy is not written once a later one has been:
// the file never goes back to an older state.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/config/config.hpp"
#include "support/result.hpp"

namespace corvalin::server {

class SettingsWriter {
 public:
  struct Copy {
    config::Config settings;
    std::uint64_t number = 0;
  };

  explicit SettingsWriter(std::filesystem::path path) : path_(std::move(path)) {}
  SettingsWriter(const SettingsWriter&) = delete;
  SettingsWriter& operator=(const SettingsWriter&) = delete;

  // Called with the settings lock held.
  Copy copy_locked(const config::Config& settings) { return Copy{settings, ++taken_}; }

  // Called without the settings lock; blocks on the file write. Success without writing when a
  // later copy is already in the file (it holds this copy's changes too).
  [[nodiscard]] Result<void, std::string> write(const Copy& copy);

 private:
  const std::filesystem::path path_;
  std::uint64_t taken_ = 0;  // guarded by the settings lock
  std::mutex file_mutex_;    // one write at a time
  std::uint64_t written_ = 0;  // guarded by file_mutex_
};

}  // namespace corvalin::server
