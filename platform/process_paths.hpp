#pragma once

// Where a process's executable lies.
//
// On macOS `executable_path` forwards to libproc's proc_pidpath with a buffer of 4096 bytes
// (PROC_PIDPATHINFO_MAXSIZE); on Linux the simulated Mac answers it (platform/sim/process_paths.hpp)
// and /proc gives the real equivalent. Implementations are thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvalin::platform {

// Room proc_pidpath is given; a longer path is not reported.
inline constexpr std::size_t process_path_buffer_bytes = 4096;

class ProcessPaths {
 public:
  virtual ~ProcessPaths() = default;

  // The executable path of the process, as the raw bytes the system reports (not necessarily
  // valid UTF-8); nothing when the process is unknown, the id is out of range or the path does
  // not fit the buffer.
  virtual std::optional<std::string> executable_path(std::int64_t pid) const = 0;
};

// The system's own answer (on Linux from /proc/<pid>/exe).
std::shared_ptr<const ProcessPaths> system_process_paths();

// The path of the running program's executable, when the system tells it.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace corvalin::platform
