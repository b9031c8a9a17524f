/*
 * Tests the updater end to end: which endpoints and keys debug and release builds accept, and the
 * full check, download, verify and install path against the fake update host on loopback.
 * NetworkUpdate installs a 0.2.1 bundle in a sandbox and builds a debug updater that points at the
 * host's latest.json with the tests' key. It publishes packages together with a matching manifest.
 * Each test then compares the installed files, the error text or the host's request log, and every
 * refusal must leave the bundle exactly as it was.
 */
#include "app/update/updater.hpp"

#include <gtest/gtest.h>

#include "app/update/tests/update_fixtures.hpp"
#include "app/update/tests/update_host.hpp"
#include "support/runtime.hpp"

namespace corvalin::update {
namespace {

using namespace testing;

// Dereferences the parse without a check, so text must be a valid semantic version.
shell::SemanticVersion version(std::string_view text) { return *shell::parse_semantic_version(text); }

TEST(UpdaterSettingsCheck, ADebugBuildTakesATestHostAndKeyAReleaseBuildNever) {
  Sandbox sandbox;
  const std::string test = test_key().pubkey();
  const std::string other = new_key(sandbox.root()).pubkey();
  const std::string built_in_url = "https://updates.example/releases/latest-macos.json";
  const std::string local_url = "http://127.0.0.1:9/latest.json";
  const std::string tests_key_refused = "the update key 44F5A72E3E6EF129 is the tests' key, which release builds refuse";
  const std::string insecure(insecure_endpoint_text);
  struct Case {
    const char* name;
    bool debug;
    UpdaterSettings built_in;
    UpdateOverrides overrides;
    std::string error;          // empty: accepted
    std::string endpoint = {};  // the one endpoint accepted
  };
  // Each refusal text follows the order in which accept_update_settings checks: endpoints present,
  // every address allowed, key parses, and then the tests' key in release builds. With "AAAA" as
  // the built-in key, a release build ignores the variable's key and fails on parsing, while a
  // debug build takes the variable's key and succeeds.
  const Case cases[] = {
      {"no endpoint", true, {{}, other}, {}, std::string(no_endpoints_text)},
      {"plain http elsewhere", true, {{"http://updates.example/latest.json"}, other}, {}, insecure},
      {"another scheme", true, {{"ftp://updates.example/latest.json"}, other}, {}, insecure},
      {"a name that only starts like loopback", true, {{"http://127.evil.example/latest.json"}, other}, {}, insecure},
      {"a bad key", true, {{built_in_url}, "AAAA"}, {}, std::string(invalid_encoding_text)},
      {"release: the built-in settings", false, {{built_in_url}, other}, {}, "", built_in_url},
      {"release: loopback http", false, {{local_url}, other}, {}, insecure},
      {"release: the tests' key", false, {{built_in_url}, test}, {}, tests_key_refused},
      {"release: the variables are ignored", false, {{built_in_url}, other}, {local_url, test}, "", built_in_url},
      {"release: a test key through the variable is ignored", false, {{built_in_url}, "AAAA"}, {{}, test},
       std::string(invalid_encoding_text)},
      {"debug: loopback http and the tests' key", true, {{local_url}, test}, {}, "", local_url},
      {"debug: the variables replace both", true, {{built_in_url}, "AAAA"}, {local_url, test}, "", local_url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto accepted = accept_update_settings(c.built_in, c.overrides, c.debug);
    if (!c.error.empty()) {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error(), c.error);
      continue;
    }
    ASSERT_TRUE(accepted) << accepted.error();
    // An accepted case has exactly one endpoint, either the built-in one or the variable's.
    EXPECT_EQ(accepted->endpoints, std::vector<std::string>{c.endpoint});
  }
  // The updater applies the rule with the flag it is given.
  EXPECT_TRUE(build_updater({{local_url}, test}, {.running = version("0.2.1"), .debug_build = true}));
  // Loopback http with the tests' key: the release build fails on the address check, which comes
  // before the key check, so the error is the insecure text.
  const auto release = build_updater({{local_url}, test}, {.running = version("0.2.1"), .debug_build = false});
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), insecure);
}

// An installed bundle, the fake host and the updater between them.
class NetworkUpdate : public ::testing::Test {
 protected:
  // The installed bundle starts as version 0.2.1 with a placeholder program, older than every
  // release published here.
  NetworkUpdate() {
    sandbox_.write("Installed/Corvalin/corvalin", "old program");
    sandbox_.write("Installed/Corvalin/version", "0.2.1\n");
  }

  InstalledBundle bundle() const { return {sandbox_.root() / "Installed" / "Corvalin"}; }

  // A snapshot of every path under Installed together with each regular file's content, compared
  // before and after to show that nothing changed.
  std::string installed() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox_.root() / "Installed"))
      all += entry.path().string() + "=" + (entry.is_regular_file() ? Sandbox::read(entry.path()) : "") + "\n";
    return all;
  }

  // Builds a debug updater so the host's loopback http is allowed. max_download becomes the
  // download client's body limit, 64 << 20 by default, and installed_bundle always returns the
  // sandbox bundle.
  std::shared_ptr<Updater> updater(std::size_t max_download = 64 << 20) {
    desktop::HttpSettings http = desktop::update_http_settings;
    http.max_body_bytes = max_download;
    const InstalledBundle installed = bundle();
    auto built = build_updater({{host_.url("latest.json")}, test_key().pubkey()},
                               {.running = version("0.2.1"),
                                .debug_build = true,
                                .platform = {"linux-x86_64", "bundle"},
                                .http = http,
                                .installed_bundle = [installed] { return Result<InstalledBundle, std::string>(installed); }});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    // Returns null when building fails, after the expectation has recorded the error.
    return built ? *built : nullptr;
  }

  // Publishes `package` as release `release` with `signature` (by default the tests' key's).
  void publish(const std::string& release, const std::string& package, std::optional<std::string> signature = {}) {
    host_.put("package.tar.gz", package);
    const std::string sig = signature ? *signature : sign(test_key(), sandbox_, package);
    // The manifest names one platform, linux-x86_64, which matches the updater's platform; the
    // signature is base64, so it needs no JSON escaping.
    host_.put("latest.json", R"({"version":")" + release + R"(","notes":"Notes","platforms":{"linux-x86_64":{"url":")" +
                                 host_.url("package.tar.gz") + R"(","signature":")" + sig + R"("}}})");
  }

  // Any non-success becomes an error text: the check's own, "no update" when the manifest offers
  // nothing newer, or the install's.
  Result<void, std::string> check_and_install(Updater& updater) {
    auto found = runtime_.block_on(updater.check());
    if (!found) return make_unexpected(found.error());
    if (!*found) return make_unexpected(std::string("no update"));
    return runtime_.block_on(updater.download_and_install(std::move(**found)));
  }

  // runtime_ is declared last, so it is destroyed first, before host_ and sandbox_.
  Sandbox sandbox_;
  UpdateHost host_;
  support::Runtime runtime_{2};
};

TEST_F(NetworkUpdate, InstallsASignedNewerPackage) {
  publish("0.3.0", make_tar_gz(bundle_entries("Corvalin", "0.3.0", "new program")));
  const auto done = check_and_install(*updater());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(Sandbox::read(bundle().executable()), "new program");
  EXPECT_EQ(Sandbox::read(bundle().folder / "version"), "0.3.0\n");
  // The host logs each request's path and accept header; the expected log is the manifest and then
  // the package, in that order.
  EXPECT_EQ(host_.requests(), "/latest.json application/json\n/package.tar.gz application/octet-stream\n");
}

TEST_F(NetworkUpdate, EndsEveryRefusalWithTheBundleUntouched) {
  Sandbox keys;
  const Key other = new_key(keys.root());
  const std::string good = make_tar_gz(bundle_entries("Corvalin", "0.3.0", "new program"));
  std::string changed = good;
  // Flips one bit of the middle byte, while the signature below is made over the unchanged
  // package.
  changed[changed.size() / 2] ^= 0x20;
  auto traversal = bundle_entries("Corvalin", "0.3.0");
  // An entry whose path climbs two folders above the bundle folder.
  traversal.push_back({"Corvalin/../../escaped", Entry::Kind::File, "x"});
  auto link_out = bundle_entries("Corvalin", "0.3.0");
  // A symlink inside the bundle whose target climbs three folders up.
  link_out.push_back({"Corvalin/home", Entry::Kind::Link, "", "../../.."});
  struct Case {
    const char* name;
    std::string package;
    std::optional<std::string> signature;  // of `package` by the tests' key when none
    std::size_t max_download = 64 << 20;
    std::string error;
  };
  // A case with no signature gets the tests' key's signature of its own package, so only the
  // listed fault remains. The oversized case sets a 64-byte download limit, which the test expects
  // good to exceed.
  const Case cases[] = {
      {"another key", good, sign(other, keys, good), 64 << 20, std::string(different_key_text)},
      {"one changed byte", changed, sign(test_key(), keys, good), 64 << 20, std::string(verification_failed_text)},
      {"a bad signature encoding", good, "bm90IGEgc2lnbmF0dXJl", 64 << 20, std::string(invalid_encoding_text)},
      {"path traversal", make_tar_gz(traversal), std::nullopt, 64 << 20,
       "the update package has an entry outside its folder: Corvalin/../../escaped"},
      {"a link out of the bundle", make_tar_gz(link_out), std::nullopt, 64 << 20,
       "the update package holds a link that leaves the bundle: Corvalin/home"},
      {"an older inner version", make_tar_gz(bundle_entries("Corvalin", "0.2.0")), std::nullopt, 64 << 20,
       "the update package holds version 0.2.0, not the release's 0.3.0"},
      {"an oversized package", good, std::nullopt, 64, "the update package is larger than 64 bytes"},
  };
  const std::string before = installed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass replaces the host's manifest and package and builds a fresh updater with the
    // case's limit.
    publish("0.3.0", c.package, c.signature);
    const auto done = check_and_install(*updater(c.max_download));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(installed(), before);
    // Checks that the place in the sandbox root where the traversal entry could have landed stays
    // empty.
    EXPECT_FALSE(fs::exists(sandbox_.root() / "escaped"));
  }
}

TEST_F(NetworkUpdate, AnswersTheHostsFailures) {
  // A manifest with url and signature at the top level rather than under platforms. The test
  // expects it to reach the download, which the host answers with 404 for the missing file.
  host_.put("latest.json", R"({"version":"0.3.0","url":")" + host_.url("missing.tar.gz") + R"(","signature":"c2ln"})");
  const auto missing = check_and_install(*updater());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");

  // Plain http to a host that is not loopback is refused before any download, even in a debug
  // build.
  host_.put("latest.json", R"({"version":"0.3.0","url":"http://updates.example/p.tar.gz","signature":"c2ln"})");
  const auto insecure = check_and_install(*updater());
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error(), "the update package's address must use https");

  // No installed_bundle is given, and check never asks for one.
  auto elsewhere = build_updater({{host_.url("nothing.json")}, test_key().pubkey()},
                                 {.running = version("0.2.1"), .debug_build = true});
  ASSERT_TRUE(elsewhere);
  const auto no_manifest = runtime_.block_on((*elsewhere)->check());
  ASSERT_FALSE(no_manifest);
  // A manifest address for which the host has no file ends the check with the no-release text.
  EXPECT_EQ(no_manifest.error(), no_release_json_text);
}

}  // namespace
}  // namespace corvalin::update
