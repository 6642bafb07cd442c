/*
 * Checks new_id() by the shape of its result, by comparing two calls and by its refusal of
 * malformed prefixes, since the random digits cannot be predicted.
 */
#include "common/managed_connections.h"

#include <gtest/gtest.h>

namespace {

using common::managed_connections::new_id;

TEST(NewId, PrefixHyphenAnd32LowercaseHexDigits) {
  for (std::string_view prefix : {"tools", "tab", "image", "a", "A-9-b", "abcdefghijklmnopqrst"}) {
    auto id = new_id(prefix);
    ASSERT_TRUE(id) << prefix << ": " << id.error();
    // The 33 is the hyphen plus 32 digits, so "tab" gives 36 characters.
    ASSERT_EQ(id->size(), prefix.size() + 33) << *id;
    EXPECT_TRUE(id->starts_with(std::string(prefix) + "-")) << *id;
    EXPECT_EQ(id->substr(prefix.size() + 1).find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  }
}

TEST(NewId, TwoCallsDiffer) {
  auto first = new_id("tools"), second = new_id("tools");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST(NewId, RefusesBadPrefixes) {
  // The second prefix has 21 letters, one past the limit. The explicit length 3 keeps the embedded
  // NUL, which would otherwise end the text at "a", a valid prefix.
  for (std::string_view prefix : std::initializer_list<std::string_view>{"", "abcdefghijklmnopqrstu", "tool_s", "tools/x", "t\xc3\xa9", "a b", "x.y",
                                  std::string_view("a\0b", 3)}) {
    auto id = new_id(prefix);
    ASSERT_FALSE(id) << prefix;
    EXPECT_EQ(id.error(), "Invalid identity prefix");
  }
}

}  // namespace
