/*
 * Checks the embedded asset tables against the folders they were built from, and checks how
 * serve_asset resolves requests. The round-trip test walks each folder's regular files as
 * "/"-rooted generic paths and requires the table to hold exactly that set, byte for byte. find
 * and get are exact string lookups. serve_asset adds index resolution, percent-decoding and a
 * logged fallback to /index.html. brotli_decompress must refuse damaged, truncated or wrongly
 * sized streams.
 */
#include "app/shell/asset_map.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "support/log.hpp"

namespace corvalin::shell {
extern const EmbeddedAssetMap fixture_assets;
}

namespace corvalin::shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored on disk, so the comparison is exact.
std::string read_disk(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture folder and the settings page the program embeds.
TEST(EmbeddedAssets, EveryFileOfTheFolderRoundTripsByteForByte) {
  const std::pair<const EmbeddedAssetMap*, fs::path> tables[] = {{&fixture_assets, FIXTURE_SITE},
                                                                  {&embedded_assets, PAGE_FOLDER}};
  for (const auto& [table, folder] : tables) {
    SCOPED_TRACE(folder);
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      // For example, <folder>/docs/index.html becomes "/docs/index.html", the form the table is
      // keyed by.
      const std::string path = "/" + fs::relative(entry.path(), folder).generic_string();
      on_disk.insert(path);
      SCOPED_TRACE(path);
      const auto bytes = table->get(path);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, read_disk(entry.path()));
    }
    std::set<std::string> in_table;
    for (const AssetEntry& entry : table->entries()) in_table.insert(std::string(entry.path));
    // Comparing whole sets also catches entries in the table that have no file on disk.
    EXPECT_EQ(in_table, on_disk);
    EXPECT_TRUE(in_table.contains("/index.html"));
  }
}

TEST(EmbeddedAssets, LookupIsExactAndNeverASecondCandidate) {
  // Each is a near miss of a real entry: no leading slash, a case change, a shorter extension, a
  // trailing slash, a folder, an empty path, an extension in another case, and a trailing newline.
  for (const std::string_view path : {"index.html", "/INDEX.html", "/index.htm", "/index.html/", "/assets", "",
                                      "/mobile images/shot 1.PNG", "/logo.svg\n"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fixture_assets.find(path), nullptr);
    EXPECT_FALSE(fixture_assets.get(path).has_value());
  }
}

TEST(EmbeddedAssets, IterationYieldsTheStoredCompressedStreams) {
  for (const AssetEntry& entry : fixture_assets.entries()) {
    SCOPED_TRACE(entry.path);
    const auto plain = brotli_decompress(entry.compressed, entry.plain_size);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), entry.plain_size);
  }
}

TEST(EmbeddedAssets, DamagedOrShortStreamsAreRefused) {
  const AssetEntry* index = fixture_assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  std::vector<unsigned char> damaged(index->compressed.begin(), index->compressed.end());
  // Flipping one middle byte and passing only the first half gives a stream that is both damaged
  // and cut short. The next check passes the intact stream with a size one byte too small.
  damaged[damaged.size() / 2] ^= 0xff;
  EXPECT_FALSE(brotli_decompress(std::span(damaged).first(damaged.size() / 2), index->plain_size).has_value());
  EXPECT_FALSE(brotli_decompress(index->compressed, index->plain_size - 1).has_value());
}

TEST(EmbeddedAssets, GlobalScriptHashIsAContentSecuritySource) {
  const auto hashes = fixture_assets.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // 53 characters is "'sha256-" (8), plus 44 base64 characters for a 32-byte digest, plus the
  // closing quote (1).
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_TRUE(hashes[0].starts_with("'sha256-"));
  EXPECT_TRUE(hashes[0].ends_with("='"));
}

TEST(ServeAsset, RequestsResolveAsTheFrameworkTriesThem) {
  struct Case {
    std::string_view request;
    std::string_view served;
    std::string_view mime;
    bool fallback;
  };
  // "/" and "" map to /index.html, "/index" gains .html, and a folder maps to its index.html.
  // Percent escapes are decoded before lookup. A case change, or a malformed escape such as a
  // trailing "%" or "%2", falls back to /index.html and logs it.
  const Case cases[] = {
      {.request = "/", .served = "/index.html", .mime = "text/html", .fallback = false},
      {.request = "", .served = "/index.html", .mime = "text/html", .fallback = false},
      {.request = "/index", .served = "/index.html", .mime = "text/html", .fallback = false},
      {.request = "/docs", .served = "/docs/index.html", .mime = "text/html", .fallback = false},
      {.request = "/assets/app.js", .served = "/assets/app.js", .mime = "text/javascript", .fallback = false},
      {.request = "/assets/style.css", .served = "/assets/style.css", .mime = "text/css", .fallback = false},
      {.request = "/logo.svg", .served = "/logo.svg", .mime = "image/svg+xml", .fallback = false},
      {.request = "/mobile images/shot 1.png", .served = "/mobile images/shot 1.png", .mime = "image/png", .fallback = false},
      {.request = "/empty.txt", .served = "/empty.txt", .mime = "text/plain", .fallback = false},
      {.request = "/mobile%20images/shot%201.png", .served = "/mobile images/shot 1.png", .mime = "image/png", .fallback = false},
      {.request = "/%6cogo.svg", .served = "/logo.svg", .mime = "image/svg+xml", .fallback = false},
      {.request = "/settings/pairing", .served = "/index.html", .mime = "text/html", .fallback = true},
      {.request = "/Logo.svg", .served = "/index.html", .mime = "text/html", .fallback = true},
      {.request = "/logo.svg%", .served = "/index.html", .mime = "text/html", .fallback = true},
      {.request = "/logo%2", .served = "/index.html", .mime = "text/html", .fallback = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    log::ScopedCapture capture;
    // The level is raised so the debug-level fallback message reaches the capture.
    log::set_max_level(log::Level::Debug);
    const auto served = serve_asset(fixture_assets, c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.served);
    EXPECT_EQ(served->mime_type, c.mime);
    EXPECT_EQ(served->bytes, *fixture_assets.get(c.served));
    // The logged name drops one leading slash, so "/Logo.svg" is logged as "Logo.svg".
    const std::string name(c.request.substr(c.request.starts_with('/') ? 1 : 0));
    EXPECT_EQ(capture->contains("Asset `" + name + "` not found; fallback to index.html"), c.fallback);
  }
}

}  // namespace
}  // namespace corvalin::shell
