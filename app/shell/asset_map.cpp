#include "app/shell/asset_map.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "core/support/log.hpp"

namespace corvalin::shell {

namespace {

constexpr std::string_view shell_target = "corvalin_desktop_lib::shell";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

const AssetEntry* EmbeddedAssetMap::find(std::string_view path) const {
  if (entries_.empty() || displacements_.empty()) return nullptr;
  const PathHashes hashes = path_hashes(hash_key_, path);
  const Displacement& d = displacements_[hashes.bucket % displacements_.size()];
  const AssetEntry& entry = entries_[slot_of(hashes, d, entries_.size())];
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
  for (const auto& [extension, type] : types)
    if (ends_with(path, extension)) return type;
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetMap& assets, std::string_view request_path) {
  std::string_view name = request_path;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  const std::string key = "/" + std::string(name);
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (auto bytes = assets.get(candidate)) return ServedAsset{candidate, std::move(*bytes), mime_type_for(candidate)};
  }
  log::debug(shell_target, "Asset `" + std::string(name) + "` not found; fallback to index.html");
  auto index = assets.get("/index.html");
  if (!index) return std::nullopt;
  return ServedAsset{"/index.html", std::move(*index), "text/html"};
}

}  // namespace corvalin::shell
