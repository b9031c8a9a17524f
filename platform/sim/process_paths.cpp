/*
 * Maps simulated process ids to executable paths behind one mutex, answering lookups the way
 * proc_pidpath would and filled from a world file's section.
 */
#include "platform/sim/process_paths.hpp"

#include <charconv>
#include <sstream>

namespace corvalin::platform::sim {

std::optional<std::string> SimProcessPaths::executable_path(std::int64_t pid) const {
  std::lock_guard lock(mutex_);
  auto found = paths_.find(pid);
  // A path of process_path_buffer_bytes or more stays stored but is not reported.
  if (found == paths_.end() || found->second.size() >= process_path_buffer_bytes) return std::nullopt;
  return found->second;
}

void SimProcessPaths::set_path(std::int64_t pid, std::string path) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier path of the same id.
  paths_[pid] = std::move(path);
}

void SimProcessPaths::remove(std::int64_t pid) {
  std::lock_guard lock(mutex_);
  paths_.erase(pid);
}

std::string SimProcessPaths::describe() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  out << "processes:";
  if (paths_.empty()) out << " none";
  // std::map lists the entries in ascending process id order.
  for (const auto& [pid, path] : paths_) out << "\n  " << pid << "  " << path;
  return out.str();
}

Result<std::shared_ptr<SimProcessPaths>, std::string> process_paths_from_json(const nlohmann::json& section) {
  if (!section.is_object()) return make_unexpected(std::string("process_paths: expected an object"));
  auto paths = std::make_shared<SimProcessPaths>();
  for (const auto& [key, value] : section.items()) {
    std::int64_t pid = 0;
    // from_chars accepts a leading minus but no plus sign or spaces; the end must reach the key's
    // end, so "12a" fails.
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), pid);
    if (error != std::errc() || end != key.data() + key.size())
      return make_unexpected("process_paths: \"" + key + "\" is not a process id");
    if (!value.is_string()) return make_unexpected("process_paths: the path of " + key + " is not a text");
    // Keys "7" and "07" both name process 7; the key iterated later wins.
    paths->set_path(pid, value.get<std::string>());
  }
  return paths;
}

}  // namespace corvalin::platform::sim
