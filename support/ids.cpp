/*
 * Provides SHA-256 digests and their hex forms, secure random bytes, version 4 UUIDs, and strict
 * base64 and base64url codecs. Hashing and randomness call OpenSSL and end the process through
 * CORVALIN_CHECK when it fails, so callers never get a partial result. Both base64 variants share
 * one encoder and one decoder, steered by an Alphabet that also says whether padding is written
 * and required.
 */
#include "support/ids.hpp"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/check.hpp"

namespace corvalin::support {

namespace {

// Twelve hex characters keep the first 48 bits of the digest.
constexpr std::size_t short_id_chars = 12;

// OpenSSL's base64 decoder skips white space and accepts non-canonical input, so both alphabets
// are encoded and decoded here, strictly.
struct Alphabet {
  std::string_view symbols;  // 64 symbols
  bool padded;
};

constexpr Alphabet standard_alphabet{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
constexpr Alphabet url_alphabet{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false};

std::string encode(std::span<const std::uint8_t> data, const Alphabet& alphabet) {
  std::string out;
  // Each started group of three bytes yields at most four symbols, so one reservation covers the
  // whole output.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet.symbols[(group >> shift) & 0x3F];
  }
  std::size_t rest = data.size() - i;
  // One or two trailing bytes give two or three symbols; for example "Ma" (0x4D 0x61) makes group
  // 0x4D6100, read as 19, 22 and 4, so "TWE", plus one "=" when padded.
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    out += alphabet.symbols[(group >> 18) & 0x3F];
    out += alphabet.symbols[(group >> 12) & 0x3F];
    if (rest == 2) out += alphabet.symbols[(group >> 6) & 0x3F];
    if (alphabet.padded) out.append(3 - rest, '=');
  }
  return out;
}

int symbol_value(char c, const Alphabet& alphabet) {
  auto pos = alphabet.symbols.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::optional<Bytes> decode(std::string_view text, const Alphabet& alphabet) {
  if (alphabet.padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" and only at the very end.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
    // After stripping, the last group must hold two symbols with two "=" or three with one; any
    // "=" earlier in the text is not in the alphabet and fails in the loop below.
    if (padding > 0 && text.size() % 4 + padding != 4) return std::nullopt;
  }
  // A lone symbol after the last full group cannot hold a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Bits collect six at a time and a byte leaves once eight are held: for "TWE" the group is 1238
  // after twelve bits, emits 1238 >> 4 = 0x4D and keeps 6, then 388 emits 0x61 and keeps 0.
  std::uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    int value = symbol_value(c, alphabet);
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(group >> bits));
      group &= (1u << bits) - 1;
    }
  }
  // Canonical form: the bits left over after the last byte are zero.
  if (group != 0) return std::nullopt;
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  int ok = EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // A failed digest ends the process instead of returning a zeroed hash.
  CORVALIN_CHECK(ok == 1 && length == digest.size(), "SHA-256 digest failed");
  return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string sha256_hex(std::string_view text) { return hex_lower(sha256(text)); }

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_lower(sha256(data)); }

std::string short_id(std::string_view id) { return sha256_hex(id).substr(0, short_id_chars); }

std::string hex_lower(std::span<const std::uint8_t> data) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

std::string uuid_v4() {
  Bytes bytes = random_bytes(16);
  // Forces the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, leaving 122
  // random bits.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hex_lower(bytes);
  // The 32 hex digits are split 8-4-4-4-12 into the 36-character canonical form.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int length, so larger requests are filled in slices of at most INT_MAX;
    // a count of zero returns an empty vector without calling it.
    int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    CORVALIN_CHECK(RAND_bytes(out.data() + done, chunk) == 1, "the secure random source failed");
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, standard_alphabet); }

std::optional<Bytes> base64_decode(std::string_view text) { return decode(text, standard_alphabet); }

std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, url_alphabet); }

std::optional<Bytes> base64url_decode(std::string_view text) { return decode(text, url_alphabet); }

}  // namespace corvalin::support
