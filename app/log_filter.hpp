#pragma once

// Which records reach the log: comma-separated directives, each "target=level" or a bare level,
// read once from the environment at start.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace corvalin::desktop {

// The environment variable that holds the directives.
inline constexpr const char* log_filter_variable = "CORVALIN_LOG";
inline constexpr std::string_view default_log_directives = "corvalin_desktop_lib=info,corvalin_core=info,warn";

class LogFilter {
 public:
  // Directives separated by commas; empty pieces are skipped. Levels are trace, debug, info, warn,
  // error and off (any case) or 0 (off) to 5 (trace). A target matches every record target that
  // begins with it; the longest matching target decides, else the last bare level, else nothing
  // passes (so an empty text lets nothing through). Nothing when any piece is not a directive.
  static std::optional<LogFilter> parse(std::string_view text);
  // "corvalin_desktop_lib=info,corvalin_core=info,warn".
  static LogFilter defaults();
  // The variable's directives when it is set, valid UTF-8 and every piece parses; else the
  // defaults.
  static LogFilter from_variable(const std::optional<std::string>& value);
  static LogFilter from_environment();

  bool enabled(log::Level level, std::string_view target) const;
  // The most verbose level any directive lets through; nothing when every directive is off.
  std::optional<log::Level> max_level() const;

 private:
  struct Directive {
    std::optional<std::string> target;  // none for a bare level
    std::optional<log::Level> level;    // none for off
  };
  std::vector<Directive> directives_;
};

}  // namespace corvalin::desktop
