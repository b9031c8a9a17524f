/*
 * Checks the hashing, hex, UUID, random-byte and base64 helpers against fixed vectors and round
 * trips. The base64 decoders must also refuse every non-canonical spelling.
 */
#include "support/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace corvalin::support {
namespace {

// Copies the characters into Bytes, so the byte overloads can be compared with the string
// overloads on the same input.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Ids, Sha256Vectors) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {.input = "", .hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {.input = "abc", .hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {.input = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       .hex = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The string overload, the Bytes overload and `hex_lower` of the raw digest must all give the
    // same hex. `short_id` is the first 12 hex characters.
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(sha256_hex(bytes_of(c.input)), c.hex);
    EXPECT_EQ(hex_lower(sha256(c.input)), c.hex);
    EXPECT_EQ(short_id(c.input), c.hex.substr(0, 12));
  }
  EXPECT_EQ(short_id("abc"), "ba7816bf8f01");
}

TEST(Ids, HexLower) {
  // Each byte becomes two lowercase digits with a leading zero, for example 0x0f becomes "0f".
  // Empty input gives an empty string.
  const Bytes data{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(data), "000fa5ff");
  EXPECT_EQ(hex_lower(Bytes{}), "");
}

TEST(Ids, UuidV4HasCanonicalFormAndVersionBits) {
  // The pattern requires the digit 4 at the start of the third group and one of 8, 9, a or b at
  // the start of the fourth. 200 draws must all be distinct.
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string uuid = uuid_v4();
    ASSERT_TRUE(std::regex_match(uuid, canonical)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, RandomBytes) {
  EXPECT_TRUE(random_bytes(0).empty());
  Bytes a = random_bytes(32);
  Bytes b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws that are equal would point to a fixed or repeating source.
  EXPECT_NE(a, b);
}

TEST(Ids, Base64RoundTripsRfc4648Vectors) {
  struct Case {
    std::string plain;
    std::string standard;
    std::string url;
  };
  const Case cases[] = {
      {.plain = "", .standard = "", .url = ""},
      {.plain = "f", .standard = "Zg==", .url = "Zg"},
      {.plain = "fo", .standard = "Zm8=", .url = "Zm8"},
      {.plain = "foo", .standard = "Zm9v", .url = "Zm9v"},
      {.plain = "foob", .standard = "Zm9vYg==", .url = "Zm9vYg"},
      {.plain = "fooba", .standard = "Zm9vYmE=", .url = "Zm9vYmE"},
      {.plain = "foobar", .standard = "Zm9vYmFy", .url = "Zm9vYmFy"},
      {.plain = "\xfb\xff\xbf", .standard = "+/+/", .url = "-_-_"},
  };
  // The url form drops the padding and uses `-` and `_` where the standard form has `+` and `/`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    Bytes plain = bytes_of(c.plain);
    EXPECT_EQ(base64_encode(plain), c.standard);
    EXPECT_EQ(base64url_encode(plain), c.url);
    EXPECT_EQ(base64_decode(c.standard), plain);
    EXPECT_EQ(base64url_decode(c.url), plain);
  }
  // Sizes 31, 32 and 33 leave remainders 1, 2 and 0 when divided by 3, which covers each padding
  // length.
  for (std::size_t size : {1u, 2u, 3u, 31u, 32u, 33u, 256u}) {
    SCOPED_TRACE(size);
    Bytes data = random_bytes(size);
    EXPECT_EQ(base64_decode(base64_encode(data)), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
  }
}

TEST(Ids, Base64DecodeRejectsNonCanonicalInput) {
  struct Case {
    std::string text;
    std::string why;
  };
  const Case standard[] = {
      {.text = "Zg", .why = "padding missing"},
      {.text = "Zg=", .why = "padding short"},
      {.text = "Zg===", .why = "padding long"},
      {.text = "Z===", .why = "lone symbol"},
      {.text = "Zh==", .why = "non-zero trailing bits"},
      {.text = "Zm9=", .why = "non-zero trailing bits"},
      {.text = "Zm=v", .why = "padding inside"},
      {.text = "====", .why = "padding only"},
      {.text = "Zm9v YmFy", .why = "space"},
      {.text = "Zm9v\nYmFy", .why = "line break"},
      {.text = "Zm9vYmFy\n", .why = "trailing line break"},
      {.text = "Zm9-", .why = "url alphabet"},
      {.text = "Zm9_", .why = "url alphabet"},
      {.text = "Zm9*", .why = "bad character"},
      {.text = std::string("Zm9\0", 4), .why = "nul"},
  };
  // The standard decoder needs exact padding and zero unused bits in the last symbol. It allows no
  // white space, no url alphabet and no NUL.
  for (const auto& c : standard) {
    SCOPED_TRACE(c.why + ": " + c.text);
    EXPECT_EQ(base64_decode(c.text), std::nullopt);
  }
  const Case url[] = {
      {.text = "Zg==", .why = "padding"},
      {.text = "Zm8=", .why = "padding"},
      {.text = "Z", .why = "lone symbol"},
      {.text = "Zh", .why = "non-zero trailing bits"},
      {.text = "Zm9", .why = "non-zero trailing bits"},
      {.text = "+/+/", .why = "standard alphabet"},
      {.text = "Zm9v Yg", .why = "space"},
  };
  // The url decoder refuses any padding and the standard alphabet. It applies the same
  // trailing-bit rule to unpadded input.
  for (const auto& c : url) {
    SCOPED_TRACE(c.why + ": " + c.text);
    EXPECT_EQ(base64url_decode(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace corvalin::support
