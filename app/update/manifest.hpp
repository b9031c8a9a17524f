#pragma once

// The release manifest the update host serves, read into the release it offers this machine: its
// version (higher than the running one, else there is no update), its notes, and the package
// address and signature for this platform.

#include <optional>
#include <string>
#include <string_view>

#include "app/shell/context.hpp"
#include "support/result.hpp"

namespace corvalin::update {

inline constexpr std::string_view no_release_json_text = "Could not fetch a valid release JSON from the remote";

struct Release {
  shell::SemanticVersion version;
  std::optional<std::string> notes;  // none: the release has no notes
  std::string url;                   // the package
  std::string signature;             // base64 of the package's minisign signature file
};

// The platform entry's keys: `target` ("os-arch") followed by "-" and the bundle kind, then
// `target` alone.
struct PlatformKeys {
  std::string target;
  std::string bundle_kind;
};

// The update host's answer (status and body) read against the running version: a newer release,
// none (204, or a version not higher than the running one), or the updater's error text.
[[nodiscard]] Result<std::optional<Release>, std::string> read_manifest(long status, std::string_view body,
                                                                        const shell::SemanticVersion& running,
                                                                        const PlatformKeys& platform);

}  // namespace corvalin::update
