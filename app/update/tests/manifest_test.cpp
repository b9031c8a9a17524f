/*
 * Checks read_manifest against a running version of 0.2.1 and platform keys for linux-x86_64 with
 * bundle kind "bundle". Each table row is one call, named by SCOPED_TRACE. One table covers what
 * is offered and from which entry, one covers notes, and one covers the exact error texts.
 */
#include "app/update/manifest.hpp"

#include <gtest/gtest.h>

namespace corvalin::update {
namespace {

// With these keys, "linux-x86_64-bundle" is looked up first and "linux-x86_64" second.
const PlatformKeys platform{"linux-x86_64", "bundle"};

// The parse result is dereferenced unchecked, so only valid version texts are passed here.
shell::SemanticVersion version(std::string_view text) { return *shell::parse_semantic_version(text); }

TEST(Manifest, OffersOnlyAHigherVersionForThisPlatform) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::optional<std::string> url;  // of the release offered; none: no update
  };
  // "0.10.0" is offered because its parts compare as numbers (10 > 2), not as text. In "kind
  // first" both keys exist and the one with the bundle kind wins.
  const Case cases[] = {
      {"204", 204, "", std::nullopt},
      {"the same version", 200, R"({"version":"0.2.1","url":"https://h/p","signature":"s"})", std::nullopt},
      {"an older version", 200, R"({"version":"0.1.9","url":"https://h/p","signature":"s"})", std::nullopt},
      {"a pre-release of the running version", 200, R"({"version":"0.2.1-rc.1","url":"https://h/p","signature":"s"})",
       std::nullopt},
      {"numeric, not textual", 200, R"({"version":"0.10.0","url":"https://h/p","signature":"s"})", "https://h/p"},
      {"\"name\" for the version", 200, R"({"name":"0.2.2","url":"https://h/n","signature":"s"})", "https://h/n"},
      {"kind first", 200,
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"},"linux-x86_64-bundle":{"url":"https://h/b","signature":"s"}}})",
       "https://h/b"},
      {"then the target", 200, R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}})",
       "https://h/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto release = read_manifest(c.status, c.body, version("0.2.1"), platform);
    ASSERT_TRUE(release) << release.error();
    // Whether a release is offered must match whether a url is expected; the url then shows which
    // entry was chosen.
    ASSERT_EQ(release->has_value(), c.url.has_value());
    if (c.url) {
      EXPECT_EQ((*release)->url, *c.url);
    }
  }
}

TEST(Manifest, KeepsNotesWhenThereAreAny) {
  const auto with = read_manifest(200, R"({"version":"1.4.0","notes":"Faster","url":"https://h/p","signature":"s"})",
                                  version("0.2.1"), platform);
  ASSERT_TRUE(with && *with);
  EXPECT_EQ((*with)->notes, "Faster");
  EXPECT_EQ(shell::to_string((*with)->version), "1.4.0");
  const auto without = read_manifest(200, R"({"version":"1.4.0","url":"https://h/p","signature":"s"})", version("0.2.1"), platform);
  ASSERT_TRUE(without && *without);
  // A manifest without "notes" gives an empty optional, not an empty string.
  EXPECT_EQ((*without)->notes, std::nullopt);
}

TEST(Manifest, AnswersTheUpdatersTexts) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string error;  // the whole text, or its beginning when it ends in "..."
  };
  // "1.2" lacks a patch number and is refused while parsing. The "no url" and "no signature" rows
  // use 0.3.0, so they get past the version comparison and reach those checks.
  const Case cases[] = {
      {"a 404", 404, "", "Could not fetch a valid release JSON from the remote"},
      {"not JSON", 200, "<html>", "failed to deserialize update response: ..."},
      {"no version", 200, R"({"url":"https://h/p","signature":"s"})", "failed to deserialize update response: missing field `version`"},
      {"a bad version", 200, R"({"version":"1.2","url":"https://h/p","signature":"s"})", "failed to deserialize update response: ..."},
      {"another platform only", 200, R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"url":"https://h/p","signature":"s"}}})",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"no url", 200, R"({"version":"0.3.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {"no signature", 200, R"({"version":"0.3.0","url":"https://h/p"})", "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto release = read_manifest(c.status, c.body, version("0.2.1"), platform);
    ASSERT_FALSE(release);
    // A trailing "..." marks texts that end with a library message, so only the fixed beginning is
    // compared.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(release.error().starts_with(c.error.substr(0, c.error.size() - 3))) << release.error();
    } else {
      EXPECT_EQ(release.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvalin::update
