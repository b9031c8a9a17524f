#include "support/check.hpp"

#include <cstdio>
#include <cstdlib>

#include "support/log.hpp"

namespace corvalin::support {

namespace {
constexpr std::string_view log_target = "corvalin_core::support";
}  // namespace

void fatal(std::string_view what, SourceLocation where) {
  // A sink that itself ends up here must not recurse.
  static thread_local bool ending = false;
  if (!ending) {
    ending = true;
    log::error(log_target, what, {{"file", where.file_name()}, {"line", where.line()}});
  }
  // Also straight to standard error, so the reason is seen even when no sink is installed.
  std::fprintf(stderr, "fatal: %.*s (%s:%u)\n", static_cast<int>(what.size()), what.data(), where.file_name(),
               static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvalin::support
