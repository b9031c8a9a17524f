#include "support/text.hpp"

#include <gtest/gtest.h>

namespace corvalin::support {
namespace {

TEST(Text, ValidUtf8IsStrict) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string why;
  };
  const Case cases[] = {
      {.bytes = "", .valid = true, .why = "empty"},
      {.bytes = "plain ascii", .valid = true, .why = "ascii"},
      {.bytes = "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", .valid = true, .why = "two, three, four bytes"},
      {.bytes = "\xF4\x8F\xBF\xBF", .valid = true, .why = "U+10FFFF"},
      {.bytes = "\xEF\xBF\xBF", .valid = true, .why = "U+FFFF"},
      {.bytes = "\xC0\xAF", .valid = false, .why = "overlong two bytes"},
      {.bytes = "\xE0\x80\xAF", .valid = false, .why = "overlong three bytes"},
      {.bytes = "\xF0\x80\x80\xAF", .valid = false, .why = "overlong four bytes"},
      {.bytes = "\xED\xA0\x80", .valid = false, .why = "surrogate"},
      {.bytes = "\xF4\x90\x80\x80", .valid = false, .why = "above U+10FFFF"},
      {.bytes = "\xE2\x82", .valid = false, .why = "truncated"},
      {.bytes = "a\x80", .valid = false, .why = "lone continuation"},
      {.bytes = "\xFE", .valid = false, .why = "never a byte of UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Text, LossyReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string expected;
    std::string why;
  };
  const Case cases[] = {
      {.bytes = "valid \xE6\x97\xA5", .expected = "valid \xE6\x97\xA5", .why = "valid stays"},
      {.bytes = "Hello\xF0\x90\x80World", .expected = "Hello" + r + "World", .why = "truncated four bytes"},
      {.bytes = "\xC0\x80", .expected = r + r, .why = "overlong"},
      {.bytes = "\xED\xA0\x80", .expected = r + r + r, .why = "surrogate"},
      {.bytes = "\xF4\x90\x80\x80", .expected = r + r + r + r, .why = "above U+10FFFF"},
      {.bytes = "\xE2\x82", .expected = r, .why = "truncated at the end"},
      {.bytes = "\xE2\x82" "A", .expected = r + "A", .why = "cut by ascii"},
      {.bytes = "\xFF\xFE", .expected = r + r, .why = "invalid bytes"},
      {.bytes = "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       .expected = "a" + r + r + r + "b" + r + "c" + r + r + "d",
       .why = "Unicode's worked example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string lossy = utf8_lossy(c.bytes);
    EXPECT_EQ(lossy, c.expected);
    EXPECT_TRUE(is_valid_utf8(lossy));
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {.text = "", .expected = ""},
      {.text = " \t\r\n ", .expected = ""},
      {.text = " \t\n\r abc \r\n", .expected = "abc"},
      {.text = "a b", .expected = "a b"},
      {.text = "\xC2\xA0x y\xE2\x80\x83", .expected = "x y"},                    // U+00A0, U+2003
      {.text = "\xE3\x80\x80\xE4\xB8\xAD\xE3\x80\x80", .expected = "\xE4\xB8\xAD"},  // U+3000
      {.text = "\xC2\x85x\xE2\x80\xA8", .expected = "x"},                          // U+0085, U+2028
      {.text = "\xE2\x80\x8Bx", .expected = "\xE2\x80\x8Bx"},                      // U+200B is not white space
      {.text = " \xFF ", .expected = "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(c.text), c.expected);
  }
}

TEST(Text, FullCaseMapping) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {.text = "", .lower = "", .upper = ""},
      {.text = "Hello World", .lower = "hello world", .upper = "HELLO WORLD"},
      {.text = "stra\xC3\x9F" "e", .lower = "stra\xC3\x9F" "e", .upper = "STRASSE"},
      {.text = "\xC3\x9F", .lower = "\xC3\x9F", .upper = "SS"},
      {.text = "STRASSE", .lower = "strasse", .upper = "STRASSE"},
      {.text = "\xC3\x84\xC3\xB6\xC3\x9C", .lower = "\xC3\xA4\xC3\xB6\xC3\xBC", .upper = "\xC3\x84\xC3\x96\xC3\x9C"},
      // Greek final sigma; no Turkish rules for i.
      {.text = "\xCE\xA3\xCE\x91\xCE\xA3", .lower = "\xCF\x83\xCE\xB1\xCF\x82", .upper = "\xCE\xA3\xCE\x91\xCE\xA3"},
      {.text = "i", .lower = "i", .upper = "I"},
      {.text = "\xC4\xB0", .lower = "i\xCC\x87", .upper = "\xC4\xB0"},
      {.text = "\xEF\xAC\x81", .lower = "\xEF\xAC\x81", .upper = "FI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_lower(c.text), c.lower);
    EXPECT_EQ(to_upper(c.text), c.upper);
  }
}

TEST(Text, CountsAndTruncatesScalarValues) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t keep;
    std::string truncated;
  };
  const Case cases[] = {
      {.text = "", .count = 0, .keep = 3, .truncated = ""},
      {.text = "abc", .count = 3, .keep = 5, .truncated = "abc"},
      {.text = "abc", .count = 3, .keep = 0, .truncated = ""},
      {.text = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", .count = 3, .keep = 2, .truncated = "\xE6\x97\xA5\xE6\x9C\xAC"},
      {.text = "a\xF0\x9F\x98\x80" "b", .count = 3, .keep = 2, .truncated = "a\xF0\x9F\x98\x80"},
      {.text = "n\xCC\x83", .count = 2, .keep = 1, .truncated = "n"},  // a combining mark counts on its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(char_count(c.text), c.count);
    EXPECT_EQ(truncate_chars(c.text, c.keep), c.truncated);
  }
}

}  // namespace
}  // namespace corvalin::support
