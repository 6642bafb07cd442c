/*
 * Checks the hand-written UTF-8 and character tables against ICU, and the text helpers against
 * small tables of inputs and expected results. The property and round-trip tests loop over code
 * points and stop at the first mismatch, while the table tests use EXPECT and report each failing
 * row. PrintToString shows raw bytes readably in those reports.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

namespace u = common::unicode;

namespace {

std::string utf8(char32_t c) {
  std::string s;
  u::append_utf8(s, c);
  return s;
}

// Surrogates are not scalar values: append_utf8 would write three bytes for one that decode then
// rejects, so the loops skip them.
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

// The hand-written tables must agree with ICU's property data on every code point.
TEST(UnicodeProperties, WhiteSpaceAndControlAgreeWithIcuOnEveryCodePoint) {
  int white = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_surrogate(c)) continue;
    const bool icu_white = u_isUWhiteSpace(static_cast<UChar32>(c));
    ASSERT_EQ(u::is_white_space(c), icu_white) << std::hex << static_cast<unsigned>(c);
    // Counts ICU's answers, so the total checked after the loop pins the size of the property
    // itself and not just the agreement.
    white += icu_white;
    const bool icu_control = u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
    ASSERT_EQ(u::is_control(c), icu_control) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(white, 25);
  EXPECT_FALSE(u::is_control(0x200B));  // zero width space is a format character, not a control
  EXPECT_FALSE(u::is_control(0xFEFF));
}

TEST(UnicodeUtf8, EncodeDecodeRoundTripsEveryScalarValue) {
  // Visits each code point below 0x30000 and samples every 97th above it. As 97 is not a multiple
  // of 64, the last byte changes from one step to the next.
  for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x30000 ? 1 : 97)) {
    if (is_surrogate(c)) continue;
    const std::string s = utf8(c);
    const u::Decoded d = u::decode(s, 0);
    ASSERT_TRUE(d.valid);
    ASSERT_EQ(d.scalar, c);
    // The length must cover the whole string, which shows that decode consumed exactly what
    // append_utf8 wrote.
    ASSERT_EQ(d.length, s.size());
  }
}

// Ill-formed input: each maximal subpart becomes one U+FFFD, exactly as ICU converts it.
TEST(UnicodeUtf8, IllFormedBytesAreReplacedLikeIcu) {
  // ED A0 80 gives three replacements, because A0 is outside ED's second-byte range and each byte
  // then fails alone. F0 9F 98 gives one, because it is a correct start cut short.
  const std::vector<std::string> cases = {
      "\x80",         "\xC0\xAF",         "\xC1\xBF",     "\xE0\x80\x80", "\xE0\xA0",
      "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5",   "\xFF\xFE",
      "a\xE2\x82",    "\xE2\x82z",        "\xF0\x9F\x98",  "ok\xC3",       "\xC3\xA9\xA9",
  };
  for (const std::string& c : cases) {
    std::string icu;
    icu::UnicodeString::fromUTF8(c).toUTF8String(icu);
    EXPECT_EQ(u::to_valid_utf8(c), icu) << testing::PrintToString(c);
    EXPECT_FALSE(u::valid_utf8(c)) << testing::PrintToString(c);
    // Both sides agree only if each ill-formed subpart counts as one, like the U+FFFD that ICU put
    // in its place.
    EXPECT_EQ(u::scalar_count(c), u::scalar_count(icu)) << testing::PrintToString(c);
  }
  // The last three bytes are U+FFFF, a noncharacter but still a scalar value, so the text is
  // well-formed.
  EXPECT_TRUE(u::valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80 \xEF\xBF\xBF"));
  EXPECT_TRUE(u::valid_utf8(""));
}

TEST(UnicodeCount, CountsAndCutsByScalarValue) {
  // The characters take 1, 2, 3 and 4 bytes, so each cut below ends at a different byte offset: 1,
  // 3, 6 and 10.
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(u::scalar_count(mixed), 4u);
  EXPECT_EQ(u::cut(mixed, 0), "");
  EXPECT_EQ(u::cut(mixed, 1), "a");
  EXPECT_EQ(u::cut(mixed, 2), "a\xC3\xA9");
  EXPECT_EQ(u::cut(mixed, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(u::cut(mixed, 4), mixed);
  EXPECT_EQ(u::cut(mixed, 100), mixed);
  // 64 four-byte characters are 64 characters but 256 bytes.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_EQ(u::scalar_count(wide), 64u);
  // cut returns a view into the temporary string, which lives only until this comparison is done;
  // storing the view would leave it dangling.
  EXPECT_EQ(u::cut(wide + "x", 64), wide);
}

TEST(UnicodeTrim, TrimsWhiteSpacePropertyOnly) {
  struct Case {
    std::string in, trimmed;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},          // NEL, NBSP, ideographic space
      {"\xE2\x80\xA8\xE2\x80\x8Ax\xE2\x81\x9F", "x"},  // line separator, hair space, MMSP
      {"\x1Cx\x1F", "\x1Cx\x1F"},                      // information separators are not White_Space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not either
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {" \xFF ", "\xFF"},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u::trim(c.in), c.trimmed) << testing::PrintToString(c.in);
    EXPECT_EQ(u::is_blank(c.in), c.trimmed.empty()) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(u::trim_start("  a  "), "a  ");
  EXPECT_EQ(u::trim_end("  a  "), "  a");
}

TEST(UnicodeControl, FindsAndDropsC0DeleteAndC1) {
  EXPECT_FALSE(u::has_control("plain text \xE2\x80\x8B"));
  // The explicit length is needed because a plain literal would end at the NUL.
  EXPECT_TRUE(u::has_control(std::string("a\0b", 3)));
  EXPECT_TRUE(u::has_control("tab\there"));
  EXPECT_TRUE(u::has_control("del\x7F"));
  EXPECT_TRUE(u::has_control("c1 \xC2\x9F"));
  // U+00A0 is the first code point past the C1 range, and U+009F above is the last one inside it.
  EXPECT_FALSE(u::has_control("nbsp \xC2\xA0"));
  // The literal is split because "\x85c" would read the c as another hex digit.
  EXPECT_EQ(u::without_controls("a\tb\x7F\xC2\x85" "c\n"), "abc");
  EXPECT_EQ(u::without_controls("x\xFFy"), "x\xEF\xBF\xBDy");
}

TEST(UnicodeLower, FullLowercaseWithRootLocale) {
  struct Case {
    std::string in, lower;
  };
  const std::vector<Case> cases = {
      {"C:/Program Files/APP.EXE", "c:/program files/app.exe"},
      {"\xC4\xB0", "i\xCC\x87"},                      // İ lowercases to i + combining dot (full mapping)
      {"\xE1\xBA\x9E", "\xC3\x9F"},                   // ẞ → ß
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},       // ΑΣ → ας (final sigma)
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},     // ÉTÉ → été
      {"I", "i"},                                     // root locale: no Turkish dotless i
      {"\xD0\x96", "\xD0\xB6"},                       // Ж → ж
  };
  for (const Case& c : cases) EXPECT_EQ(u::to_lower(c.in), c.lower) << c.in;
  EXPECT_EQ(u::ascii_lower("ABC\xC3\x89"), "abc\xC3\x89");
}

TEST(Unicode, AsciiCaseInsensitiveEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Lead", "lead", true},      {"QA-1", "qa-1", true},   {"", "", true},
      {"lead", "leader", false},   {"lead", "lea", false},   {"\xC3\x89", "\xC3\xA9", false},  // É, é
      {"[", "{", false},           {"@", "`", false},        // neighbours of A and Z differ by 32 too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped call checks that the order of the arguments does not matter.
    EXPECT_EQ(u::ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}
