/*
 * Pins the text rules at their edges, mostly with hex escapes, so that the exact bytes under test
 * do not depend on how the source is encoded.
 */
#include "server/chat_text.h"

#include <gtest/gtest.h>

namespace {

using namespace server::chat_text;

TEST(ChatText, Utf8Validity) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain ascii"));
  // Covers a two-byte and a four-byte sequence among ASCII.
  EXPECT_TRUE(valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(valid_utf8("\xc3"));              // cut short
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xff"));
}

TEST(ChatText, BlankMeansOnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
  EXPECT_TRUE(is_blank("\xc2\xa0\xe3\x80\x80\xe2\x80\xa8"));  // NBSP, ideographic space, line separator
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // zero width space is not White_Space
}

TEST(ChatText, ControlCharacters) {
  EXPECT_FALSE(has_control_character("chart.png"));
  EXPECT_TRUE(has_control_character("a\tb"));
  // The explicit length keeps the NUL inside the view; built from the pointer alone it would end
  // after "a".
  EXPECT_TRUE(has_control_character(std::string_view("a\0b", 3)));
  EXPECT_TRUE(has_control_character("a\x7f"));
  EXPECT_TRUE(has_control_character("a\xc2\x9b[31m"));  // U+009B, the C1 control sequence introducer
  // U+00A0 is the first value past the control range that ends at U+009F.
  EXPECT_FALSE(has_control_character("\xc2\xa0"));
}

TEST(ChatText, AsciiCaseRules) {
  EXPECT_EQ(ascii_lower("SCREENSHOT Taken \xc3\x89"), "screenshot taken \xc3\x89");
  EXPECT_TRUE(ascii_iequal("QA", "qa"));
  EXPECT_FALSE(ascii_iequal("qa", "qa "));
  // The two differ only in case, but outside ASCII, so they stay unequal.
  EXPECT_FALSE(ascii_iequal("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
