/*
 * Finds the adapter's script and framework on disk. adapter_search_of_this_process gathers the
 * inputs. find_adapter uses the environment variable's folder alone when it is set, and otherwise
 * tries each folder from adapter_candidates in order. locate_adapter checks one folder and returns
 * canonical paths. A failure comes back as text listing where the search looked.
 */
#include "core/media/macos/adapter_paths.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/process_paths.hpp"

#ifndef CORVALIN_MEDIA_ADAPTER_BUILD_DIR
#error "CORVALIN_MEDIA_ADAPTER_BUILD_DIR names the build tree's adapter folder"
#endif

namespace corvalin::media::macos {

namespace fs = std::filesystem;

namespace {

// Symbolic links are followed by both tests.
bool regular_file_at(const fs::path& path) {
  // The error_code overload makes a missing or unreadable path read as false instead of throwing.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool directory_at(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::optional<fs::path> canonical_form(const fs::path& path) {
  std::error_code error;
  // This fails, giving nothing, when the path or any link on it cannot be resolved.
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

std::string joined(const std::vector<fs::path>& paths) {
  std::string text;
  for (const fs::path& path : paths) {
    if (!text.empty()) text += ", ";
    text += path.string();
  }
  return text;
}

}  // namespace

fs::path build_adapter_dir() { return fs::path(CORVALIN_MEDIA_ADAPTER_BUILD_DIR); }

AdapterSearch adapter_search_of_this_process() {
  AdapterSearch search;
  // The name is copied into a std::string because getenv needs a null-terminated string.
  if (const char* value = std::getenv(std::string(adapter_dir_variable).c_str())) search.variable = value;
  search.executable_path = platform::current_executable_path();
  search.build_dir = build_adapter_dir();
  return search;
}

std::vector<fs::path> adapter_candidates(const AdapterSearch& search) {
  std::vector<fs::path> candidates;
  // Without a known executable path only the build folder is tried.
  if (search.executable_path && search.executable_path->has_parent_path()) {
    const fs::path folder = search.executable_path->parent_path();
    // The path is relative to the executable's folder, so inside an application bundle this
    // reaches its Resources folder.
    candidates.push_back(folder / "../Resources/mediaremote-adapter");
    candidates.push_back(folder / "mediaremote-adapter");
  }
  candidates.push_back(search.build_dir);
  return candidates;
}

std::optional<AdapterPaths> locate_adapter(const fs::path& folder) {
  std::optional<fs::path> script;
  // The first name found wins, so bin/ is preferred over the top of the folder.
  for (const char* name : {"bin/mediaremote-adapter.pl", "mediaremote-adapter.pl"}) {
    if (regular_file_at(folder / name)) {
      script = folder / name;
      break;
    }
  }
  if (!script) return std::nullopt;

  std::optional<fs::path> framework;
  for (const char* name : {"../../Frameworks/MediaRemoteAdapter.framework", "build/MediaRemoteAdapter.framework",
                           "MediaRemoteAdapter.framework"}) {
    if (directory_at(folder / name)) {
      framework = folder / name;
      break;
    }
  }
  if (!framework) return std::nullopt;

  auto script_path = canonical_form(*script);
  auto framework_path = canonical_form(*framework);
  // Both paths must canonicalise; canonical forms make equal locations compare equal in
  // AdapterPaths.
  if (!script_path || !framework_path) return std::nullopt;
  return AdapterPaths{std::move(*script_path), std::move(*framework_path)};
}

Result<AdapterPaths, std::string> find_adapter(const AdapterSearch& search) {
  if (search.variable) {
    // A set variable is final: when its folder fails, the search does not fall back to the other
    // candidates.
    if (auto paths = locate_adapter(fs::path(*search.variable))) return std::move(*paths);
    return make_unexpected("CORVALIN_MEDIAREMOTE_ADAPTER_DIR points at " + fs::path(*search.variable).string() +
                           ", which has no mediaremote-adapter.pl and MediaRemoteAdapter.framework");
  }
  // The candidates are computed once so the error text lists exactly the folders that were tried.
  const std::vector<fs::path> candidates = adapter_candidates(search);
  for (const fs::path& folder : candidates) {
    if (auto paths = locate_adapter(folder)) return std::move(*paths);
  }
  return make_unexpected(
      "media backend unavailable: mediaremote-adapter was not found. Build it with `sh "
      "desktop/scripts/build-mediaremote-adapter.sh`, or point CORVALIN_MEDIAREMOTE_ADAPTER_DIR at it. Looked in: " +
      joined(candidates));
}

Result<AdapterPaths, std::string> find_adapter() { return find_adapter(adapter_search_of_this_process()); }

}  // namespace corvalin::media::macos
