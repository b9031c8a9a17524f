/*
 * Generates secrets as 64 hex digits from 32 random bytes and compares them with OpenSSL's
 * constant-time CRYPTO_memcmp.
 */
#include "core/server/secret.hpp"

#include <openssl/crypto.h>

#include "support/ids.hpp"

namespace corvalin::server {

namespace {
constexpr std::size_t secret_bytes = 32;
}  // namespace

std::string new_secret() { return support::hex_lower(support::random_bytes(secret_bytes)); }

bool same_secret(std::string_view expected, std::string_view presented) {
  // The length check returns early, so only inputs of equal length reach the timed comparison.
  return !expected.empty() && expected.size() == presented.size() &&
         CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace corvalin::server
