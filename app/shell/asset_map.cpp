/*
 * Serves the settings page's embedded files. A request path is percent-decoded, mapped to
 * candidate table paths, looked up through the perfect-hash index and brotli-decompressed, with
 * index.html as the fallback for a path that matches nothing. A lookup hashes the path to a
 * bucket, the bucket's displacement picks one slot, and that slot's own path is compared. The
 * table is only read, so calls share no changing state.
 */
#include "app/shell/asset_map.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "support/log.hpp"

namespace corvalin::shell {

namespace {

// Log target of the fallback's debug record.
constexpr std::string_view shell_target = "corvalin_desktop_lib::shell";

// A hex digit's value in either case; -1 tells percent_decode to copy the escape unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL path's %XX escapes as the bytes they stand for; anything else (a lone "%") stays as it is.
std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The escape needs two more characters after the "%": "%41" gives 'A' (4*16+1 = 65), while
    // "%2G" or a trailing "%4" is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

const AssetEntry* EmbeddedAssetMap::find(std::string_view path) const {
  // With an empty table or index the modulo below would divide by zero, so nothing is found.
  if (entries_.empty() || displacements_.empty()) return nullptr;
  const PathHashes hashes = path_hashes(hash_key_, path);
  const Displacement& d = displacements_[hashes.bucket % displacements_.size()];
  const AssetEntry& entry = entries_[slot_of(hashes, d, entries_.size())];
  // The index sends any string to some slot, so a path absent from the table still lands on an
  // entry; only an exact match counts.
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::string> EmbeddedAssetMap::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->compressed, entry->plain_size);
}

std::vector<std::string_view> EmbeddedAssetMap::csp_hashes(std::string_view) const {
  return {global_hashes_.begin(), global_hashes_.end()};
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t expected_size) {
  // The buffer is exactly the recorded plain size; a decode that fails or yields another length
  // gives nothing.
  std::string out(expected_size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != expected_size) return std::nullopt;
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".txt", "text/plain"},
      {".json", "application/json"},
  }};
  // The first suffix in table order wins, case-sensitively, so "A.HTML" gets
  // application/octet-stream.
  for (const auto& [extension, type] : types)
    if (ends_with(path, extension)) return type;
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetMap& assets, std::string_view request_path) {
  const std::string decoded = percent_decode(request_path);
  std::string_view name = decoded;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  const std::string key = "/" + std::string(name);
  // For "/docs" this tries "/docs", "/docs.html" and "/docs/index.html"; an empty or "/" path
  // tries "/index.html" first.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (auto bytes = assets.get(candidate)) return ServedAsset{candidate, std::move(*bytes), mime_type_for(candidate)};
  }
  log::debug(shell_target, "Asset `" + std::string(name) + "` not found; fallback to index.html");
  auto index = assets.get("/index.html");
  if (!index) return std::nullopt;
  return ServedAsset{"/index.html", std::move(*index), "text/html"};
}

}  // namespace corvalin::shell
