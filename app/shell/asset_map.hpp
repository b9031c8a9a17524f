#pragma once

// The settings page's files, compiled into the executable by the build (embed/embed_assets.cpp):
// one brotli stream per path, a perfect-hash index over the paths, the content-security hash of
// the global script, and the page bridge's script text. Nothing here reads from disk. The table
// is immutable static data: every method may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/perfect_hash.hpp"

namespace corvalin::shell {

struct AssetEntry {
  std::string_view path;                      // begins with "/"
  std::span<const unsigned char> compressed;  // one complete brotli stream
  std::size_t plain_size;
};

class EmbeddedAssetMap {
 public:
  constexpr EmbeddedAssetMap(std::span<const AssetEntry> entries, std::uint64_t hash_key,
                             std::span<const Displacement> displacements, std::span<const std::string_view> global_hashes,
                             std::string_view bridge_script)
      : entries_(entries), hash_key_(hash_key), displacements_(displacements), global_hashes_(global_hashes),
        bridge_script_(bridge_script) {}

  // Called once when the application starts; there is nothing to prepare.
  void setup() const {}

  // The entry whose path equals `path` exactly, found through the index; else nothing.
  const AssetEntry* find(std::string_view path) const;

  // The file's bytes, decompressed; nothing when no entry has exactly this path.
  std::optional<std::string> get(std::string_view path) const;

  // Every entry in table order, its bytes still compressed.
  std::span<const AssetEntry> entries() const { return entries_; }

  // The content-security hashes of a page: the global script's, then the page's own (none).
  std::vector<std::string_view> csp_hashes(std::string_view html_path) const;

  // The page bridge's script, without its per-launch key (see bridge.hpp).
  std::string_view bridge_script() const { return bridge_script_; }

 private:
  std::span<const AssetEntry> entries_;
  std::uint64_t hash_key_;
  std::span<const Displacement> displacements_;
  std::span<const std::string_view> global_hashes_;
  std::string_view bridge_script_;
};

// The whole brotli stream decompressed, or nothing when it is not one complete valid stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t expected_size);

// What the web view is answered for one request of the app's scheme.
struct ServedAsset {
  std::string path;  // the entry served
  std::string bytes;
  std::string_view mime_type;
};

// The framework's resolution of a requested URL path (its %XX escapes decoded): without its
// leading "/" (empty means
// "index.html"), tried as itself, with ".html", and with "/index.html"; otherwise index.html
// with a DEBUG record. Nothing only when the table has no index.html either.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetMap& assets, std::string_view request_path);

// The media type that a path's extension names ("application/octet-stream" for others).
std::string_view mime_type_for(std::string_view path);

// The page's files, as the build embedded them.
extern const EmbeddedAssetMap embedded_assets;

}  // namespace corvalin::shell
