#pragma once

// The simulated Mac's process table as proc_pidpath sees it: process id to executable path.
// Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "platform/process_paths.hpp"

namespace corvalin::platform::sim {

class SimProcessPaths final : public ProcessPaths {
 public:
  std::optional<std::string> executable_path(std::int64_t pid) const override;

  // The path may be any bytes, valid UTF-8 or not; a path that does not fit proc_pidpath's
  // buffer is stored but not reported, as on the Mac.
  void set_path(std::int64_t pid, std::string path);
  void remove(std::int64_t pid);

  std::string describe() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::string> paths_;
};

// From a world file's "process_paths" section: an object from process id (decimal text) to path.
[[nodiscard]] Result<std::shared_ptr<SimProcessPaths>, std::string> process_paths_from_json(
    const nlohmann::json& section);

}  // namespace corvalin::platform::sim
