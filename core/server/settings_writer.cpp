/*
 * Writes a copy only if its number is above the last one written; a failed save leaves written_
 * unchanged.
 */
#include "core/server/settings_writer.hpp"

namespace corvalin::server {

Result<void, std::string> SettingsWriter::write(const Copy& copy) {
  std::lock_guard lock(file_mutex_);
  if (copy.number <= written_) return {};
  auto saved = copy.settings.save(path_);
  if (saved) written_ = copy.number;
  return saved;
}

}  // namespace corvalin::server
