#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using common::base64::decode;
using common::base64::encode;

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain), coded);
    ASSERT_TRUE(decode(coded).has_value()) << coded;
    EXPECT_EQ(*decode(coded), plain);
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::mt19937 rng(7);
  for (std::size_t length = 0; length < 300; ++length) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const auto back = decode(encode(bytes));
    ASSERT_TRUE(back.has_value()) << length;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  const char* refused[] = {
      "Zg",          // missing padding
      "Zg=",         // short padding
      "Zh==",        // non-zero trailing bits after one byte
      "Zm9=",        // non-zero trailing bits after two bytes
      "Zm9v\n",      // line break
      "Zm9v Zm9v",   // white space inside
      " Zm9v",       // leading white space
      "Zm-v",        // URL-safe alphabet
      "Zm_v",        // URL-safe alphabet
      "Z===",        // too much padding
      "====",        // padding only
      "Zg==Zm9v",    // padding in the middle
      "Zm=v",        // padding inside a group
      "Zm9v=",       // length not a multiple of four
      "Zm9\xc3\xa9", // non-ASCII
      "Zm9\0"        // embedded NUL below
  };
  for (const char* text : refused) EXPECT_FALSE(decode(text).has_value()) << text;
  EXPECT_FALSE(decode(std::string_view("Zm9\0", 4)).has_value());
}

}  // namespace
