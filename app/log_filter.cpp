/*
 * Parses a comma-separated list of directives, each a bare level or target=level, and answers
 * whether a record of a given level and target is logged. from_environment reads the variable
 * named by log_filter_variable; an unset, non-UTF-8 or unparsable value falls back to the default
 * directives. enabled uses the directive whose target is the longest prefix of the record's
 * target, or else the last bare directive.
 */
#include "app/log_filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/text.hpp"

namespace corvalin::desktop {

namespace {

// A level name, or "off" (nothing inside), or nothing when the text is not a level.
std::optional<std::optional<log::Level>> parse_level(std::string_view text) {
  // Lowercases ASCII letters only, so WARN and Warn both match while other bytes are left as they
  // are.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // An empty outer optional means the text is not a level; an empty inner one means off, under
  // which enabled logs nothing.
  if (lower == "off" || lower == "0") return std::optional<log::Level>{};
  if (lower == "error" || lower == "1") return log::Level::Error;
  if (lower == "warn" || lower == "2") return log::Level::Warn;
  if (lower == "info" || lower == "3") return log::Level::Info;
  if (lower == "debug" || lower == "4") return log::Level::Debug;
  if (lower == "trace" || lower == "5") return log::Level::Trace;
  return std::nullopt;
}

bool is_target(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Spaces, control bytes and the syntax's own separators are refused, so a target like a b
    // makes the whole filter fail.
    return byte > 0x20 && byte != 0x7f && c != '=' && c != '[' && c != ']' && c != '{' && c != '}' && c != ',';
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    // Empty pieces are skipped, so info,,debug and a trailing comma both parse, while one bad
    // piece rejects the whole text. A piece splits at its first =, so in a=b=info the level text
    // is b=info, which fails.
    const auto comma = text.find(',');
    const auto piece = text.substr(0, comma);
    if (!piece.empty()) {
      Directive directive;
      const auto equals = piece.find('=');
      const auto level = parse_level(equals == std::string_view::npos ? piece : piece.substr(equals + 1));
      if (!level) return std::nullopt;
      directive.level = *level;
      if (equals != std::string_view::npos) {
        const auto target = piece.substr(0, equals);
        if (!is_target(target)) return std::nullopt;
        directive.target = std::string(target);
      }
      filter.directives_.push_back(std::move(directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter LogFilter::defaults() { return *parse(default_log_directives); }

LogFilter LogFilter::from_variable(const std::optional<std::string>& value) {
  if (!value || !support::is_valid_utf8(*value)) return defaults();
  auto parsed = parse(*value);
  return parsed ? std::move(*parsed) : defaults();
}

LogFilter LogFilter::from_environment() {
  const char* value = std::getenv(log_filter_variable);
  return from_variable(value == nullptr ? std::nullopt : std::optional<std::string>(value));
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  const Directive* decides = nullptr;
  const Directive* bare = nullptr;
  for (const auto& directive : directives_) {
    if (!directive.target) {
      bare = &directive;
    } else if (target.starts_with(*directive.target) &&
               (decides == nullptr || directive.target->size() >= decides->target->size())) {
      decides = &directive;
    }
  }
  if (decides == nullptr) decides = bare;
  // With no directive at all, or an off one deciding, nothing is logged; otherwise the record
  // passes when its level's enum value is not above the directive's.
  return decides != nullptr && decides->level && static_cast<int>(level) <= static_cast<int>(*decides->level);
}

// The highest enum value among directives that are not off; empty when all are off or there are
// none.
std::optional<log::Level> LogFilter::max_level() const {
  std::optional<log::Level> most;
  for (const auto& directive : directives_) {
    if (directive.level && (!most || static_cast<int>(*directive.level) > static_cast<int>(*most))) {
      most = directive.level;
    }
  }
  return most;
}

}  // namespace corvalin::desktop
