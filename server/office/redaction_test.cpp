#include "server/office/redaction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/unicode.h"

namespace server::office::runtime {
namespace {

using common::unicode::scalar_count;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Redact, ShortValuesStayLongOnesGoAndTheTextIsCut) {
  const std::vector<std::string> credentials = {"abc", "s3cr", "k3y-long-value", ""};
  EXPECT_EQ(redact("abc s3cr s3crs3cr k3y-long-value abcd", credentials),
            "abc [credential redacted] [credential redacted][credential redacted] [credential redacted] abcd");
  // Values are applied in order: a later value is looked for in the already cleaned text.
  EXPECT_EQ(redact("token-1234", std::vector<std::string>{"token-1234", "1234"}), "[credential redacted]");
  EXPECT_EQ(redact("token-1234", std::vector<std::string>{"1234", "token-1234"}), "token-[credential redacted]");
  const std::string long_text = repeat("\xe2\x82\xac", 70000);
  const std::string cut = redact(long_text, {});
  EXPECT_EQ(scalar_count(cut), 64000u);
  EXPECT_EQ(cut.size(), 192000u);
}

TEST(Redact, TheWholeFormKeepsEveryCharacter) {
  const std::vector<std::string> credentials = {"abc", "s3cr"};
  const std::string long_text = repeat("x", 69990) + " s3cr abc";
  const std::string whole = redact_whole(long_text, credentials);
  EXPECT_EQ(whole, repeat("x", 69990) + " [credential redacted] abc");
  EXPECT_EQ(redact(long_text, credentials), repeat("x", 64000));
}

// Every escape of `text` read once, as an unescape reads it: "\uXXXX" (a surrogate pair as one
// character, a lone surrogate as U+FFFD), the short escapes, and a backslash before anything else
// dropped.
std::string unescaped(std::string_view text) {
  auto hex = [&](std::size_t at) -> std::optional<char32_t> {
    if (at + 4 > text.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char e = text[++i];
    if (e == 'u') {
      if (auto unit = hex(i + 1)) {
        char32_t c = *unit;
        i += 4;
        if (c >= 0xD800 && c < 0xDC00 && i + 2 < text.size() && text[i + 1] == '\\' && text[i + 2] == 'u') {
          if (auto low = hex(i + 3); low && *low >= 0xDC00 && *low < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        common::unicode::append_utf8(out, c >= 0xD800 && c < 0xE000 ? U'\uFFFD' : c);
        continue;
      }
    }
    const std::string_view shorts = "b\bf\fn\nr\rt\t";
    const auto at = shorts.find(e);
    out += at != std::string_view::npos && at % 2 == 0 ? shorts[at + 1] : e;
  }
  return out;
}

// A value in every form a worker can write it in: as it is, with any of its characters as a JSON
// escape in either case (a pair beyond U+FFFF), as a short escape, with the escape itself escaped
// (a JSON text inside a JSON string), as a key, in a text that is not JSON. What is kept holds
// none of them in any reading (raw, and up to three unescapes), and a text that read as JSON still
// reads as JSON: an occurrence that began inside an escape takes the escape with it.
TEST(Redact, EveryEscapedFormOfAValueGoesAndTheTextStillReads) {
  const std::vector<std::string> credentials = {"owner-key-0123", "sk/provider-4567", "nkey-smile-\xf0\x9f\x98\x80-99",
                                                "0041-digits-key"};
  const std::string R = "[credential redacted]";
  struct Case {
    const char* label;
    std::string text;
    std::string kept;
  };
  const Case cases[] = {
      {"nothing to redact, escapes and spacing kept", "```json\n{\"summary\": \"line\\none \\\"q\\\" \\u00e9\"}\n```",
       "```json\n{\"summary\": \"line\\none \\\"q\\\" \\u00e9\"}\n```"},
      {"as it is", R"({"summary": "key owner-key-0123"})", R"({"summary": "key )" + R + R"("})"},
      {"one escape", R"({"summary": "key ow\u006eer-key-0123"})", R"({"summary": "key )" + R + R"("})"},
      {"every character, in capitals",
       R"({"summary": "\u006F\u0077\u006E\u0065\u0072\u002D\u006B\u0065\u0079\u002D\u0030\u0031\u0032\u0033!"})",
       R"({"summary": ")" + R + R"(!"})"},
      {"hex digits of mixed case", R"(ow\u006Eer-key-0123)", R},
      {"a solidus as \\/", R"({"summary": "sk\/provider-4567"})", R"({"summary": ")" + R + R"("})"},
      {"in a key", R"({"sk\/provider-456\u0037": 1, "n": 123456789012345678901234567890})",
       R"({")" + R + R"(": 1, "n": 123456789012345678901234567890})"},
      {"a JSON text in a string", R"({"summary": "{\"note\": \"ow\\u006eer-key-0123\"}"})",
       R"({"summary": "{\"note\": \")" + R + R"(\"}"})"},
      {"a backslash written as an escape", R"({"summary": "ow\u005cu006eer-key-0123"})",
       R"({"summary": ")" + R + R"("})"},
      {"an escape three readings deep", R"({"s": "ow\\\\u006eer-key-0123"})", R"({"s": ")" + R + R"("})"},
      {"the first character escaped, its digits escaped again",
       R"({"s": "\\u\u0030\u0030\u0036\u0066wner-key-0123"})", R"({"s": ")" + R + R"("})"},
      {"among other escapes", R"({"s": "\u00e9\n\t\"\u006fwner-key-0123\u00e9"})",
       R"({"s": "\u00e9\n\t\")" + R + R"(\u00e9"})"},
      {"a character beyond U+FFFF as a pair", R"({"s": "nkey-smile-\ud83d\uDE00-99"})", R"({"s": ")" + R + R"("})"},
      {"beside a lone surrogate", R"({"summary": "ow\u006eer-key-0123", "x": "\ud800"})",
       R"({"summary": ")" + R + R"(", "x": "\ud800"})"},
      {"beginning in a short escape", R"({"s": "line\nkey-smile-)" "\xf0\x9f\x98\x80" R"(-99"})",
       R"({"s": "line)" + R + R"("})"},
      {"beginning in the digits of an escape", R"({"s": "\u0041-digits-key"})", R"({"s": ")" + R + R"("})"},
      {"not JSON", R"(prose with owner-key-0123 and ow\u006eer-key-0123 and sk\/provider-4567)",
       "prose with " + R + " and " + R + " and " + R},
      {"a JSON error body", R"({"error":{"message":"bad key o\u0077ner-key-0123"}})",
       R"({"error":{"message":"bad key )" + R + R"("}})"},
  };
  for (const Case& c : cases) {
    const std::string kept = redact_whole(c.text, credentials);
    EXPECT_EQ(kept, c.kept) << c.label;
    std::string reading = kept;
    for (int round = 0; round < 4; ++round, reading = unescaped(reading)) {
      for (const std::string& value : credentials)
        EXPECT_EQ(reading.find(value), std::string::npos) << c.label << ", after " << round << " unescapes";
    }
    if (common::json::parse(c.text)) {
      EXPECT_TRUE(common::json::parse(kept)) << c.label << ": " << kept;
    }
  }
  // The cut form redacts the same way.
  EXPECT_EQ(redact(R"(a ow\u006eer-key-0123)", credentials), "a " + R);
}

// Generated forms: each character of a value written as itself or as an escape, the escape's
// backslash and letters written again the same way, up to three readings deep, between other
// escapes of a JSON string. Nothing of the value is left for any reading, and the JSON still reads.
TEST(Redact, GeneratedEscapedFormsAreAllFound) {
  std::mt19937 random(54);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::function<std::string(char32_t, int)> write = [&](char32_t c, int readings) -> std::string {
    std::string literal;
    common::unicode::append_utf8(literal, c);
    if (readings == 0 || pick(3) == 0) return literal;
    std::string out = write(U'\\', readings - 1);
    if (c == '/' && pick(2) == 0) return out + write(U'/', readings - 1);
    char digits[5];
    std::snprintf(digits, sizeof digits, pick(2) ? "%04x" : "%04X", static_cast<unsigned>(c));
    out += write(U'u', readings - 1);
    for (const char d : std::string_view(digits, 4)) out += write(static_cast<unsigned char>(d), readings - 1);
    return out;
  };
  const std::string alphabet = "abcdefXYZ0189-_/.";
  const char* others[] = {"\\n", "\\\"", "\\u00e9", "\\\\", "\\t", "x", " "};
  for (int round = 0; round < 300; ++round) {
    std::string value;
    for (int i = 0, n = 6 + pick(10); i < n; ++i)
      value += alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
    const int readings = 1 + pick(3);
    std::string text = "{\"s\": \"";
    for (int i = pick(4); i > 0; --i) text += others[pick(7)];
    // A value written in a JSON string of depth `readings`: every backslash of it is doubled as
    // often as the string is read before the value is, so each reading peels one level.
    std::string form;
    for (const char c : value) form += write(static_cast<unsigned char>(c), readings);
    text += form;
    for (int i = pick(4); i > 0; --i) text += others[pick(7)];
    text += "\"}";
    const std::vector<std::string> credentials = {value};
    const std::string kept = redact_whole(text, credentials);
    std::string reading = kept;
    for (int round_read = 0; round_read < 4; ++round_read, reading = unescaped(reading))
      ASSERT_EQ(reading.find(value), std::string::npos) << text << " -> " << kept;
    if (common::json::parse(text)) {
      EXPECT_TRUE(common::json::parse(kept)) << text << " -> " << kept;
    }
  }
}

TEST(Storable, TextsFromOutsideBecomeValidUtf8WithoutNul) {
  EXPECT_EQ(storable("plain \xe2\x82\xac text"), "plain \xe2\x82\xac text");
  EXPECT_EQ(storable(std::string("a\0b\xff", 4)), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(storable(std::string("\0", 1)), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace server::office::runtime
