#pragma once

// The updater: asks the update host for its release manifest, and for a newer release downloads
// the package, checks its minisign signature over the exact bytes received (before anything reads
// the archive) and installs it in place of the installed bundle. Every failure is a display text
// for the settings page.
//
// Addresses must be https. Debug builds also take plain http to this machine (a test's host) and
// read CORVALIN_UPDATE_MANIFEST_URL and CORVALIN_UPDATE_PUBKEY in place of the built-in manifest
// address and key; release builds ignore both and refuse the tests' key.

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

// What an updater works with besides its settings.
struct UpdaterEnvironment {
  shell::SemanticVersion running;
  PlatformKeys platform = this_platform();
  desktop::HttpSettings http = desktop::update_http_settings;  // the download's limits: total, stall, size
  ExtractLimits extract;
  // The installed bundle, looked for when a package is to be installed.
  std::function<Result<InstalledBundle, std::string>()> installed_bundle;
};

// The updater plug-in's settings from the application context, with a debug build's stand-ins.
UpdaterSettings updater_settings(const shell::ApplicationContext& context);

// Whether `url` may be fetched: https, or in debug builds http to this machine.
bool allowed_update_address(std::string_view url);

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
