/*
 * Checks the minisign reader against keys and signatures made by the minisign program. The tests'
 * key parses to a fixed id, and signatures of the exact package bytes verify in both the prehashed
 * and the legacy form. Each kind of tampering or malformed input is refused with its own error
 * text. Signatures are handled as the manifest carries them, as the base64 of the whole four-line
 * signature file, so the helpers decode it, edit one line and encode it again.
 */
#include "app/update/minisign.hpp"

#include <gtest/gtest.h>

#include "app/update/tests/update_fixtures.hpp"

namespace corvalin::update {
namespace {

using namespace testing;

TEST(Minisign, TheTestKeysIdIsTheOneReleaseBuildsRefuse) {
  const auto key = parse_public_key(test_key().pubkey());
  ASSERT_TRUE(key) << key.error();
  // The id text must match the one accept_update_settings names when a release build refuses this
  // key.
  EXPECT_EQ(key_id_text(key->key_id), "44F5A72E3E6EF129");
}

TEST(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheExactBytes) {
  Sandbox sandbox;
  const auto key = parse_public_key(test_key().pubkey());
  ASSERT_TRUE(key);
  const std::string package = make_tar_gz(bundle_entries("Corvalin", "0.3.0"));
  // The same package is signed twice, once in each form, and each signature must verify against
  // the unchanged bytes.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto verified = verify_signature(*key, sign(test_key(), sandbox, package, legacy), bytes_of(package));
    EXPECT_TRUE(verified) << verified.error();
  }
}

// Replaces the text of one line (0-based) of a signature file given in base64.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  const auto bytes = from_base64(signature);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\n', start);
    lines.push_back(bytes.substr(start, end - start));
    // With no newline left, end is npos, so the last piece runs to the end and start jumps past
    // it. A trailing newline therefore adds no empty line: "a\nb\n" splits into two lines.
    start = end == std::string::npos ? bytes.size() : end + 1;
  }
  lines.at(index) = line;
  std::string text;
  for (const auto& each : lines) text += each + "\n";
  return to_base64(text);
}

TEST(Minisign, RefusesEveryOtherSignature) {
  Sandbox sandbox;
  const auto key = parse_public_key(test_key().pubkey());
  ASSERT_TRUE(key);
  const std::string package = make_tar_gz(bundle_entries("Corvalin", "0.3.0"));
  const std::string good = sign(test_key(), sandbox, package);
  const auto lines = from_base64(good);
  // Takes the text between the first and second newline, which is the base64 signature line; the
  // next line decodes it into raw signature bytes.
  const auto second_line = lines.substr(lines.find('\n') + 1, lines.find('\n', lines.find('\n') + 1) - lines.find('\n') - 1);
  auto signature = from_base64(second_line);
  std::string changed = package;
  // Flips the lowest bit of the middle byte, so only the content differs from what was signed.
  changed[changed.size() / 2] ^= 0x01;
  std::string wrong_algorithm = signature;
  // Replaces the second byte of the algorithm tag at the front of the signature, so it names no
  // minisign algorithm; the test expects an encoding error here, not a failed check.
  wrong_algorithm[1] = 'X';

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string_view error;
  };
  // Line indices follow the signature file: 1 is the signature, 2 the trusted comment and 3 the
  // global signature over both. "three lines" keeps everything up to the newline before the last
  // line, so the global signature is dropped.
  const Case cases[] = {
      {"another key", sign(new_key(sandbox.root()), sandbox, package), package, different_key_text},
      {"one changed byte", good, changed, verification_failed_text},
      {"not base64", "not base64!", package, invalid_encoding_text},
      {"three lines", to_base64(lines.substr(0, lines.rfind('\n', lines.size() - 2) + 1)), package, invalid_encoding_text},
      {"a wrong algorithm", with_line(good, 1, to_base64(wrong_algorithm)), package, invalid_encoding_text},
      {"a changed trusted comment", with_line(good, 2, "trusted comment: another release"), package,
       verification_failed_text},
      {"a bad global signature", with_line(good, 3, to_base64(std::string(64, 'x'))), package, verification_failed_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify_signature(*key, c.signature, bytes_of(c.data));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.error);
  }
}

TEST(Minisign, ReadsOnlyAWholeKeyFile) {
  const std::string file = Sandbox::read(test_key().pub);
  // The three inputs are text that is not base64, the key file without its comment line, and a
  // two-line file whose key line is only four base64 characters, far too short for a key.
  for (const std::string& bad : {std::string("not base64"), to_base64(file.substr(file.find('\n') + 1)), to_base64("untrusted comment: x\nRWQ=\n")}) {
    SCOPED_TRACE(bad);
    const auto key = parse_public_key(bad);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), invalid_encoding_text);
  }
}

}  // namespace
}  // namespace corvalin::update
