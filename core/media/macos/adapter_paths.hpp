#pragma once

// Where the media adapter lies: its script "mediaremote-adapter.pl" and its framework bundle
// "MediaRemoteAdapter.framework". The environment variable CORVALIN_MEDIAREMOTE_ADAPTER_DIR names
// the folder outright; otherwise the application bundle's Resources folder, a folder beside the
// executable and the build tree's adapter folder are searched in turn.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace corvalin::media::macos {

inline constexpr std::string_view adapter_dir_variable = "CORVALIN_MEDIAREMOTE_ADAPTER_DIR";

struct AdapterPaths {
  std::filesystem::path script_path;     // canonical
  std::filesystem::path framework_path;  // canonical

  bool operator==(const AdapterPaths&) const = default;
};

// What the search looks at.
struct AdapterSearch {
  std::optional<std::string> variable;                   // CORVALIN_MEDIAREMOTE_ADAPTER_DIR, when set
  std::optional<std::filesystem::path> executable_path;  // the running program, when known
  std::filesystem::path build_dir;                       // where this build keeps the adapter it built
};

// The adapter folder of this build tree (tools/media_adapter in the build folder).
std::filesystem::path build_adapter_dir();

// The search as this process sees it: its environment, its executable and build_adapter_dir().
AdapterSearch adapter_search_of_this_process();

// The folders tried without the variable, in order.
std::vector<std::filesystem::path> adapter_candidates(const AdapterSearch& search);

// The adapter in one folder: the script under bin/ or at the top, the framework in
// ../../Frameworks, build/ or at the top; both made canonical. Nothing when either is missing.
std::optional<AdapterPaths> locate_adapter(const std::filesystem::path& folder);

// Locates the adapter, or the text that says where it was looked for.
[[nodiscard]] Result<AdapterPaths, std::string> find_adapter(const AdapterSearch& search);
[[nodiscard]] Result<AdapterPaths, std::string> find_adapter();

}  // namespace corvalin::media::macos
