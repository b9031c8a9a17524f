#pragma once

// Identifiers, hashing and encodings shared across modules.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin::support {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view text);

// Lower-case hexadecimal SHA-256 of the text's bytes (64 characters).
std::string sha256_hex(std::string_view text);
std::string sha256_hex(std::span<const std::uint8_t> data);

// The log-safe form of an identifier: the first 12 characters of sha256_hex.
std::string short_id(std::string_view id);

// Lower-case hexadecimal of arbitrary bytes.
std::string hex_lower(std::span<const std::uint8_t> data);

// A random (version 4) UUID in its canonical lower-case text form.
std::string uuid_v4();

// Bytes from the operating system's cryptographically secure source.
Bytes random_bytes(std::size_t count);

// RFC 4648 base64 with "+" and "/" and "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: canonical padding required, no white space; nothing on any fault.
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 base64url ("-" and "_") without padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace corvalin::support
