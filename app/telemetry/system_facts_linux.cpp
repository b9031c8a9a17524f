// The telemetry context's system facts on Linux, standing in for the macOS product version and
// the first of the user's preferred languages.

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/telemetry/telemetry_context.hpp"

namespace corvalin::telemetry {

namespace {

// VERSION_ID of os-release ("12" on Debian 12), unquoted.
std::optional<std::string> os_release_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      std::string value = line.substr(11);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

// A POSIX locale name ("pt_BR.UTF-8@euro") as a language tag ("pt-BR"); nothing for C and POSIX.
std::optional<std::string> language_tag(std::string name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

// The first preferred language: LANGUAGE's first entry, else LC_ALL, LC_MESSAGES, LANG.
std::optional<std::string> first_language() {
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr && *list != '\0') {
    const std::string text(list);
    if (auto tag = language_tag(text.substr(0, text.find(':')))) return tag;
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return language_tag(value);
  }
  return std::nullopt;
}

}  // namespace

SystemFacts system_facts() { return SystemFacts{.os_product_version = os_release_version, .first_preferred_language = first_language}; }

}  // namespace corvalin::telemetry
