/*
 * Parses minisign public keys and checks minisign signatures with libsodium. Both the key and the
 * signature arrive as base64 of a whole file. from_base64 decodes that outer layer, lines_of
 * splits the text into lines, and the key or signature lines are base64-decoded a second time.
 * parse_public_key yields the 8-byte id and 32-byte key; verify_signature matches that id against
 * the signature's id before checking the Ed25519 signature and then the global signature.
 */
#include "app/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace corvalin::update {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t signature_bytes = 64;

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Upper bound on the decoded size: 4 characters give at most 3 bytes, plus 3 spare; 88
  // characters give room for 69 bytes.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, and the decoder must stop exactly at the end of the text, so
  // trailing whitespace or junk makes decoding fail.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The text's lines without their line ends ("\n" or "\r\n"); a last line may lack its end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Because the loop stops once the text is empty, a final "\n" adds no empty line: "a\nb\n"
    // gives two lines, while "a\n\nb" gives three.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool sodium_ready() {
  // As a function-local static, sodium_init runs on the first call only. A failure is remembered,
  // and every later verification answers verification_failed_text.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<void, std::string> invalid() { return make_unexpected(std::string(invalid_encoding_text)); }

}  // namespace

Result<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  const auto file = from_base64(base64_file);
  if (!file) return make_unexpected(std::string(invalid_encoding_text));
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  // Exactly two lines are accepted; an extra blank line in the middle or at the end makes three
  // and is refused.
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return make_unexpected(std::string(invalid_encoding_text));
  const auto key = from_base64(lines[1]);
  // The key line decodes to 42 bytes: 2 algorithm bytes ("Ed"), then the 8-byte id at offset 2,
  // then the 32-byte key at offset 10.
  if (!key || key->size() != 2 + 8 + 32 || (*key)[0] != 'E' || (*key)[1] != 'd')
    return make_unexpected(std::string(invalid_encoding_text));
  PublicKey parsed;
  std::copy_n(key->begin() + 2, 8, parsed.key_id.begin());
  std::copy_n(key->begin() + 10, 32, parsed.key.begin());
  return parsed;
}

std::string key_id_text(const KeyId& id) {
  // Stored little-endian; printed as one 64-bit number.
  std::string text;
  // Bytes are taken from last to first, so id bytes 01 02 … 08 print as "0807060504030201".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", *byte);
    text += digits;
  }
  return text;
}

Result<void, std::string> verify_signature(const PublicKey& key, std::string_view base64_signature,
                                           std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return make_unexpected(std::string(verification_failed_text));
  const auto file = from_base64(base64_signature);
  if (!file) return invalid();
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  // The four lines are, in order: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return invalid();
  const auto signature = from_base64(lines[1]);
  const auto global_signature = from_base64(lines[3]);
  // The signature line must decode to 2 + 8 + 64 = 74 bytes, and the global signature line to
  // exactly 64.
  if (!signature || signature->size() != 2 + 8 + signature_bytes || !global_signature ||
      global_signature->size() != signature_bytes)
    return invalid();
  const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  const bool legacy = (*signature)[0] == 'E' && (*signature)[1] == 'd';
  if (!prehashed && !legacy) return invalid();
  // The id is compared before any cryptography, so a signature made with another key reports
  // different_key_text rather than a failed check.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2))
    return make_unexpected(std::string(different_key_text));

  const std::uint8_t* sig = signature->data() + 10;
  int checked = -1;
  if (prehashed) {
    // The hash uses BLAKE2b with no key at crypto_generichash_BYTES_MAX (64) bytes, and the
    // Ed25519 signature is checked over that hash instead of the data.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    crypto_generichash_update(&state, data.data(), data.size());
    crypto_generichash_final(&state, hash.data(), hash.size());
    checked = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(sig, data.data(), data.size(), key.key.data());
  }
  if (checked != 0) return make_unexpected(std::string(verification_failed_text));

  // The trusted comment is signed together with the signature it travels with.
  const std::string_view comment = lines[2].substr(trusted_prefix.size());
  // The signed message is the 64 signature bytes followed by the comment without its prefix.
  // Changing the trusted comment, or pairing it with another signature, fails this second check.
  std::vector<std::uint8_t> global(sig, sig + signature_bytes);
  global.insert(global.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global_signature->data(), global.data(), global.size(), key.key.data()) != 0)
    return make_unexpected(std::string(verification_failed_text));
  return {};
}

}  // namespace corvalin::update
