#pragma once

// The application's compile-time description, handed to the shell once when the application is
// built: identity and version, the one settings window, packaging, the updater's settings, the
// embedded page, the default window icon and the permission tables. Built on a thread of its own
// (start_context_thread), then only read, from any thread.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/asset_map.hpp"
#include "app/shell/permissions.hpp"
#include "support/result.hpp"

namespace corvalin::shell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  // Numeric by field; a pre-release sorts below its release; build metadata is ignored.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros.
Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text);
// The same form back, as text ("0.2.1").
std::string to_string(const SemanticVersion& version);

struct ProductInfo {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The settings window: the options set apart from the window defaults, plus those the shell
// reads. Sizes are logical pixels.
struct SettingsWindowConfig {
  std::string label = "settings";
  bool create = true;
  std::string url = "index.html";
  double width = 920.0;
  double height = 740.0;
  double min_width = 680.0;
  double min_height = 540.0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "Corvalin";
  bool fullscreen = false;
  bool focus = true;
  bool maximized = false;
  bool visible = false;
  bool decorations = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
};

struct PackagingSettings {
  std::vector<std::string> icon_files;
  std::string macos_minimum_system_version;
  bool macos_hardened_runtime = true;
  std::string ios_minimum_system_version;
  std::uint32_t android_min_sdk = 0;
  std::string rpm_release;
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<SettingsWindowConfig> windows;
  std::optional<std::string> content_security_policy;  // none
  bool global_scripting_interface = true;
  std::string dev_server_url;  // used only by development builds; unused here
  std::string frontend_folder;
  PackagingSettings packaging;
  nlohmann::ordered_json plugins;  // plug-in name -> settings; only "updater"

  const SettingsWindowConfig* window(std::string_view label) const;
  // The settings of one plug-in, or nothing: the plug-in then runs with its own defaults.
  const nlohmann::ordered_json* plugin_settings(std::string_view name) const;
};

inline constexpr std::size_t window_icon_side = 32;
using WindowIcon = std::array<unsigned char, window_icon_side * window_icon_side * 4>;  // RGBA

struct ApplicationContext {
  ApplicationConfig config;
  const EmbeddedAssetMap* assets = nullptr;
  const WindowIcon* default_window_icon = nullptr;
  ProductInfo package_info;
  const PermissionCatalog* permission_catalog = nullptr;
  CommandPermissionTable command_permissions;
};

// Fills the context from compiled-in values; reads no file and no environment. A compiled-in
// value that does not parse is a defect of the build: the error says which.
Result<ApplicationContext, std::string> build_application_context(const EmbeddedAssetMap& assets);

inline constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;

struct ContextFailure {
  bool thread_not_created = false;  // else the build itself failed
  std::string text;                 // "unable to create thread with 8MiB stack: ..." or the build's error
};

// Runs `build` on a new thread with an 8 MiB stack and waits for it.
Result<ApplicationContext, ContextFailure> run_on_context_thread(
    const std::function<Result<ApplicationContext, std::string>()>& build);

}  // namespace corvalin::shell
