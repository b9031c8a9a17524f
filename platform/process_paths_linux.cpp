// Linux answers from /proc: /proc/<pid>/exe is the link proc_pidpath reads on macOS, and
// /proc/self/exe stands for _NSGetExecutablePath.

#include "platform/process_paths.hpp"

#include <array>
#include <limits>

#include <unistd.h>

namespace corvalin::platform {

namespace {

// The target of a /proc link, when it fits the buffer proc_pidpath would have been given.
std::optional<std::string> read_link(const std::string& link) {
  std::array<char, process_path_buffer_bytes> buffer{};
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // A result that fills the buffer may have been cut: it would not fit with its terminating zero.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

class ProcProcessPaths final : public ProcessPaths {
 public:
  std::optional<std::string> executable_path(std::int64_t pid) const override {
    if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return read_link("/proc/" + std::to_string(pid) + "/exe");
  }
};

}  // namespace

std::shared_ptr<const ProcessPaths> system_process_paths() {
  static const auto paths = std::make_shared<const ProcProcessPaths>();
  return paths;
}

std::optional<std::filesystem::path> current_executable_path() {
  auto path = read_link("/proc/self/exe");
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

}  // namespace corvalin::platform
