#include "client/startup.h"

#include <gtest/gtest.h>

namespace {

TEST(QuotedError, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"\x01\x1b[0m\x7f", "\"\\u{1}\\u{1b}[0m\\u{7f}\""},
      {"next\u0085line \u00e9\u2013", "\"next\\u{85}line \u00e9\u2013\""},
      // Characters that do not print by themselves: no-break and other spaces, a zero-width
      // space, a soft hyphen, a line separator, a byte-order mark, private use; and a combining
      // accent. Printable text of any script stays as it is.
      {"a\u00a0b\u2003c", "\"a\\u{a0}b\\u{2003}c\""},
      {"x\u200by\u00adz\u2028w\ufeffv\ue000", "\"x\\u{200b}y\\u{ad}z\\u{2028}w\\u{feff}v\\u{e000}\""},
      {"e\u0301t\u00e9", "\"e\\u{301}t\u00e9\""},
      {"\u65e5\u672c \u0436 \U0001f600", "\"\u65e5\u672c \u0436 \U0001f600\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(client::quoted(c.text), c.quoted) << c.text;
}

TEST(RelayFlags, TableRows) {
  const auto& table = client::relay_flags();
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[0].flag, "--browser-tools");
  EXPECT_EQ(table[0].frame_limit, 131072u);
  EXPECT_EQ(table[1].address_variable, "QUILLMARSH_DESKTOP_ADDRESS");
  EXPECT_EQ(table[2].frame_limit, 5242880u);
  EXPECT_EQ(table[4].token_variable, "QUILLMARSH_TEAM_TOKEN");
  EXPECT_EQ(table[4].frame_limit, 2097152u);
}

}  // namespace
