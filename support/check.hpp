#pragma once

#include <cstdint>
#include <string_view>

namespace corvalin::support {

// Where a check sits. std::source_location needs a compiler builtin that clang 14 lacks with
// libstdc++ 12 (the fuzz build); these two builtins exist in both compilers.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, std::uint_least32_t line) noexcept : file_(file), line_(line) {}
  const char* file_;
  std::uint_least32_t line_;
};

// Ends the process after logging `what` at ERROR. For internal expectations that cannot fail in
// correct operation (a one-time receiver taken twice, a worker thread that cannot be created).
[[noreturn]] void fatal(std::string_view what, SourceLocation where = SourceLocation::current());

}  // namespace corvalin::support

// Always-on check, also in release builds.
#define CORVALIN_CHECK(condition, what)              \
  do {                                               \
    if (!(condition)) ::corvalin::support::fatal(what); \
  } while (false)
