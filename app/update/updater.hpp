#pragma once

// The updater: asks the update host for its release manifest, and for a newer release downloads
// the package, checks its minisign signature over the exact bytes received (before anything reads
// the archive) and installs it in place of the installed bundle. Every failure is a display text
// for the settings page.
//
// Addresses must be https. Debug builds also take plain http to this machine (a test's host) and
// CORVALIN_UPDATE_MANIFEST_URL and CORVALIN_UPDATE_PUBKEY in place of the built-in manifest
// address and key; release builds ignore both and refuse the tests' key (accept_update_settings).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/http_client.hpp"
#include "app/shell/context.hpp"
#include "app/update/bundle.hpp"
#include "app/update/extract.hpp"
#include "app/update/manifest.hpp"
#include "app/update/minisign.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::update {

inline constexpr std::string_view no_endpoints_text = "Updater does not have any endpoints set.";
inline constexpr std::string_view insecure_endpoint_text =
    "The configured updater endpoint must use a secure protocol like `https`.";
// The key id of the key the tests sign with (app/update/tests/keys).
inline constexpr KeyId test_key_id = {0x29, 0xF1, 0x6E, 0x3E, 0x2E, 0xA7, 0xF5, 0x44};

// The updater's settings: the manifest addresses and the key file (base64), as the application
// context carries them.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// The debug-only stand-ins for the built-in manifest address and key.
struct UpdateOverrides {
  std::optional<std::string> manifest_url;  // CORVALIN_UPDATE_MANIFEST_URL
  std::optional<std::string> pubkey;        // CORVALIN_UPDATE_PUBKEY
};

// What an updater works with besides its settings.
struct UpdaterEnvironment {
  shell::SemanticVersion running;
  bool debug_build = false;  // the program passes its own: update::debug_build()
  UpdateOverrides overrides;
  PlatformKeys platform = this_platform();
  desktop::HttpSettings http = desktop::update_http_settings;  // the download's limits: total, stall, size
  ExtractLimits extract;
  // The installed bundle, looked for when a package is to be installed.
  std::function<Result<InstalledBundle, std::string>()> installed_bundle;
};

// Whether this program is a debug build (one carrying the control door).
bool debug_build();

// The updater plug-in's settings from the application context.
UpdaterSettings updater_settings(const shell::ApplicationContext& context);
// The stand-ins set in this process's environment (an empty variable counts as unset).
UpdateOverrides update_overrides_from_environment();

// The endpoints and the key an updater works with.
struct AcceptedUpdateSettings {
  std::vector<std::string> endpoints;
  PublicKey key;
};

// What a build accepts: a debug build takes the overrides in place of the built-in address and
// key, and plain http to this machine; a release build ignores the overrides, takes https only
// and refuses the tests' key. The error is the display text of the refusal.
[[nodiscard]] Result<AcceptedUpdateSettings, std::string> accept_update_settings(UpdaterSettings built_in,
                                                                                 const UpdateOverrides& overrides,
                                                                                 bool debug_build);

// Whether `url` may be fetched: https, or in a debug build also http to this machine.
bool allowed_update_address(std::string_view url, bool debug_build);

class Updater {
 public:
  virtual ~Updater() = default;
  // The newer release the manifest offers, none, or the error text. Any thread.
  virtual support::Task<Result<std::optional<Release>, std::string>> check() = 0;
  // Downloads, verifies and installs `release`. Any thread.
  virtual support::Task<Result<void, std::string>> download_and_install(Release release) = 0;
};

// The updater of `settings`, or the error text of settings it cannot work with.
[[nodiscard]] Result<std::shared_ptr<Updater>, std::string> build_updater(const UpdaterSettings& settings,
                                                                          UpdaterEnvironment environment);

}  // namespace corvalin::update
