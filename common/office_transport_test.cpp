/*
 * Checks the hex conversion on zero bytes, bytes above 0x7F, empty input and all 256 byte values.
 */
#include "common/office_transport.h"

#include <gtest/gtest.h>

namespace {

TEST(Hex, TwoLowercaseDigitsPerByteHighNibbleFirst) {
  using common::office_transport::hex;
  // The explicit length keeps the leading zero byte, which would otherwise end the text.
  EXPECT_EQ(hex(std::string_view("\x00\x0f\xff", 3)), "000fff");
  EXPECT_EQ(hex(""), "");
  EXPECT_EQ(hex("\x12\xab\x80\x7f"), "12ab807f");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string text = hex(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(508), "feff");
}

}  // namespace
