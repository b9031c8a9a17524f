#pragma once

// Checking a minisign signature with libsodium: an Ed25519 signature made either over the
// BLAKE2b-512 hash of the file ("ED", prehashed) or over the file itself ("Ed", legacy), by the
// key whose id the signature names, and the global signature over the signature and its trusted
// comment. Nothing else is accepted.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace corvalin::update {

inline constexpr std::string_view invalid_encoding_text = "Invalid encoding in minisign data";
inline constexpr std::string_view different_key_text =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view verification_failed_text = "The signature verification failed";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as the updater's settings carry it: the standard base64 of the public-key file's text
// (an untrusted-comment line, then the key line). Errors: invalid_encoding_text.
[[nodiscard]] Result<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// The key id as minisign prints it (upper-case hexadecimal, most significant byte first).
std::string key_id_text(const KeyId& id);

// Checks `data`, the exact bytes as downloaded, against the signature as a release manifest
// carries it: the standard base64 of the signature file's text. Errors: the three texts above.
[[nodiscard]] Result<void, std::string> verify_signature(const PublicKey& key, std::string_view base64_signature,
                                                         std::span<const std::uint8_t> data);

}  // namespace corvalin::update
