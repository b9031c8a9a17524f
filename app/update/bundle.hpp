#pragma once

// The installed application and its replacement. On Linux an installed bundle is one folder
// holding the program (`corvalin`), its window module (`corvalin-window.so`, which the swap below
// carries with it) and a `version` file with its version text; the program finds
// it from its own path, and only when that layout matches (a run from the build tree is no
// bundle and installs nothing). An update is unpacked into a temporary folder beside the bundle,
// checked, and swapped with the bundle in one atomic step; the old bundle is removed after.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "app/shell/context.hpp"
#include "app/update/extract.hpp"
#include "app/update/manifest.hpp"
#include "support/result.hpp"

namespace corvalin::update {

inline constexpr std::string_view bundle_executable = "corvalin";
inline constexpr std::string_view bundle_version_file = "version";

inline constexpr std::string_view move_failed_text = "Failed to move the new app into place";
inline constexpr std::string_view temporary_folder_text = "failed to create temporary directory";
inline constexpr std::string_view not_installed_text =
    "Corvalin is not running from an installed bundle (a folder holding `corvalin` and its `version` "
    "file), so updates cannot be installed";

struct InstalledBundle {
  std::filesystem::path folder;
  std::filesystem::path executable() const { return folder / bundle_executable; }
};

// This machine's keys in the manifest's `platforms`.
PlatformKeys this_platform();

// The running program's own file.
[[nodiscard]] Result<std::filesystem::path, std::string> running_executable();

// The bundle the program was started from, found once, at the first call (before any update can
// move the running program's file away); the same answer afterwards.
[[nodiscard]] Result<InstalledBundle, std::string> launch_bundle();

// The bundle around `executable` when the folder has the bundle's layout; else not_installed_text.
[[nodiscard]] Result<InstalledBundle, std::string> find_installed_bundle(const std::filesystem::path& executable);

// Installs the verified `package` in place of `bundle`: its bundle must carry exactly `release`
// as its version, higher than `running`. Any failure leaves the installed bundle untouched.
[[nodiscard]] Result<void, std::string> install_package(const InstalledBundle& bundle, std::span<const std::uint8_t> package,
                                                        const shell::SemanticVersion& release,
                                                        const shell::SemanticVersion& running,
                                                        const ExtractLimits& limits = {});

// How long the running program's children have to end when asked, and then when killed, before
// a restart replaces the program.
inline constexpr std::chrono::milliseconds restart_children_grace{500};

// Replaces the running process with `executable` (same process id, the same environment, no
// arguments), once every child process of it has ended (but those started to outlive it, see
// support::end_children). Returns only when that cannot happen, with the reason.
[[nodiscard]] std::string restart_into(const std::filesystem::path& executable);

}  // namespace corvalin::update
