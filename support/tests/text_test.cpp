/*
 * Table-driven tests of the UTF-8 helpers: each test fills an array of cases and loops over them
 * under SCOPED_TRACE, so a failure names the case that broke. Validation and lossy decoding pin
 * down strict decoding and how many U+FFFD replace each invalid run; control replacement checks
 * both what is replaced and what must stay. Several loops also check a second property of the
 * output, such as validity or an unchanged character count, so a change to decoding shows in more
 * than one test.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace corvalin::support {
namespace {

// Each invalid case breaks one rule in decode_at: a byte that is no lead (0xC0, 0xFE, a lone
// 0x80), a second byte outside the lead's narrowed range (0xE0 needs at least 0xA0, 0xF0 at least
// 0x90, 0xED at most 0x9F, 0xF4 at most 0x8F), or input ending mid-sequence.
TEST(Text, ValidUtf8IsStrict) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string why;
  };
  // Validity is about encoding only, so U+FFFF and U+10FFFF pass here even though
  // replace_control_characters replaces them as noncharacters.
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

// The number of U+FFFD follows decode_at's length for an invalid step, which is the bytes accepted
// before the failing one. In the worked example, E1 80 accepts 80 and then fails on C2, giving one
// replacement for two bytes; C2 then fails on 'b', giving another. For the surrogate, A0 is above
// ED's limit of 0x9F, so ED fails alone and A0 and 80 are each replaced on their own, giving
// three.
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
    // U+FFFD and every kept step are complete valid sequences, so the lossy output must pass
    // strict validation.
    EXPECT_TRUE(is_valid_utf8(lossy));
  }
}

// Every replaced character becomes one U+FFFD whatever its byte length. The neighbour cases sit
// just outside a replaced range to pin its bounds, and U+200D, U+FE0E and U+FE0F stay because
// is_unsafe_to_show exempts them before asking ICU's properties.
TEST(Text, ControlBidirectionalAndInvisibleCharactersAreReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string expected;
    std::string why;
  };
  const Case cases[] = {
      {.text = "Pixel 9 \xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", .expected = "Pixel 9 \xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", .why = "kept"},
      {.text = std::string("a\0b", 3), .expected = "a" + r + "b", .why = "NUL"},
      {.text = "a\tb\nc\rd\x1B[31m", .expected = "a" + r + "b" + r + "c" + r + "d" + r + "[31m", .why = "C0"},
      {.text = "\x1F \x20", .expected = r + "  ", .why = "C0's last; space is not one"},
      {.text = "a\x7F", .expected = "a" + r, .why = "DEL"},
      {.text = "\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0", .expected = r + r + r + "\xC2\xA0", .why = "C1; U+00A0 stays"},
      {.text = "evil\xE2\x80\xAEgpj.exe", .expected = "evil" + r + "gpj.exe", .why = "U+202E"},
      {.text = "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", .expected = r + r + r + r, .why = "U+202A-U+202D"},
      {.text = "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", .expected = r + r + r + r, .why = "U+2066-U+2069"},
      {.text = "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", .expected = r + r + r, .why = "U+200E, U+200F, U+061C"},
      {.text = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xE2\x80\xAF", .expected = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xE2\x80\xAF", .why = "U+200D in an emoji, U+202F stay"},
      {.text = "a\xFF", .expected = "a" + r, .why = "invalid UTF-8"},
      {.text = "a\xE2\x80\xA8" "b\xE2\x80\xA9", .expected = "a" + r + "b" + r, .why = "U+2028, U+2029"},
      {.text = "\xE2\x80\x8B\xE2\x80\x8C\xE2\x81\xA0\xE2\x81\xAF\xEF\xBB\xBF", .expected = r + r + r + r + r,
       .why = "U+200B, U+200C, U+2060, U+206F, U+FEFF"},
      {.text = "\xE3\x85\xA4\xEF\xBE\xA0\xE1\x85\x9F\xE1\x85\xA0", .expected = r + r + r + r,
       .why = "Hangul fillers U+3164, U+FFA0, U+115F, U+1160"},
      {.text = "\xF3\xA0\x80\x81\xF3\xA0\x81\xA1\xF3\xA0\xBF\xBF", .expected = r + r + r, .why = "tags U+E0001, U+E0061, U+E0FFF"},
      {.text = "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x98\xBA\xEF\xB8\x8E\xE2\x80\x8D",
       .expected = "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x98\xBA\xEF\xB8\x8E\xE2\x80\x8D", .why = "U+FE0F, U+FE0E, U+200D stay"},
      {.text = "\xE2\x80\x8A\xE2\x81\x9F\xE3\x85\xA3\xEF\xBE\x9F", .expected = "\xE2\x80\x8A\xE2\x81\x9F\xE3\x85\xA3\xEF\xBE\x9F",
       .why = "neighbours U+200A, U+205F, U+3163, U+FF9F stay"},
      {.text = "so\xC2\xAD" "ft\xCD\x8F\xE1\xA0\x8E\xEF\xB8\x80", .expected = "so" + r + "ft" + r + r + r,
       .why = "U+00AD, U+034F, U+180E, U+FE00"},
      {.text = "\xEF\xBF\xB9\xEF\xBF\xBA\xEF\xBF\xBB", .expected = r + r + r, .why = "annotation marks U+FFF9-U+FFFB"},
      {.text = "\xF0\x9D\x85\xB3\xF0\x9D\x85\xBA", .expected = r + r, .why = "musical formatting U+1D173, U+1D17A"},
      {.text = "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xEF\xB7\xAF\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF",
       .expected = r + r + r + r + r + r, .why = "noncharacters U+FFFE, U+FFFF, U+FDD0, U+FDEF, U+1FFFE, U+10FFFF"},
      {.text = "\xC2\xAC\xCD\x8E\xEF\xBF\xBC\xEF\xB7\x8F\xEF\xB7\xB0\xF0\x9D\x85\xB2\xF0\x9D\x85\xBB",
       .expected = "\xC2\xAC\xCD\x8E\xEF\xBF\xBC\xEF\xB7\x8F\xEF\xB7\xB0\xF0\x9D\x85\xB2\xF0\x9D\x85\xBB",
       .why = "neighbours U+00AC, U+034E, U+FFFC, U+FDCF, U+FDF0, U+1D172, U+1D17B stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string replaced = replace_control_characters(c.text);
    EXPECT_EQ(replaced, c.expected);
    // Holds because replace_where swaps one decoded step for one U+FFFD; char_count counts invalid
    // steps too, so "a\xFF" counts 2 both before and after.
    EXPECT_EQ(char_count(replaced), char_count(c.text));
  }
}

// trim skips white-space steps from the front, then keeps the end of the last non-white step, so
// multi-byte spaces such as U+3000 go whole. An invalid byte decodes to -1, which is_white_space
// rejects, so 0xFF stays between the trimmed spaces.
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

// case_map passes ICU the root locale, so mappings are full but not language-specific: one letter
// may become two, as the SS and FI upper cases show. If ICU reports a failure, the input comes
// back unchanged.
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

// Both helpers walk decode_at steps, so the four-byte emoji counts as one and a combining mark as
// one more. truncate_chars stops after max_chars steps or at the end, so keeping 5 of "abc"
// returns all three and keeping 0 returns an empty view.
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
