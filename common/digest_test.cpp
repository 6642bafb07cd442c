/*
 * Compares SHA-256 hex digests with fixed answers, then tries the digest-format test on near
 * misses made from a real digest.
 */
#include "common/digest.h"

#include <gtest/gtest.h>

namespace {

TEST(Digest, KnownVectors) {
  // FIPS 180-2 vectors, plus one input longer than a SHA-256 block.
  EXPECT_EQ(common::digest::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(common::digest::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(common::digest::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Both sides pass an explicit length of 2, so the digest must cover the NUL and the x after it;
  // without the length the input would end at the NUL and be empty.
  EXPECT_EQ(common::digest::sha256_hex(std::string_view("\0x", 2)),
            common::digest::sha256_hex(std::string("\0x", 2)));
}

TEST(Digest, RecognisesOnlyLowercaseHex) {
  const std::string good = common::digest::sha256_hex("abc");
  EXPECT_TRUE(common::digest::is_sha256_hex(good));
  std::string upper = good;
  // The digest of "abc" starts with 'b', so this changes only the case and the length stays 64.
  upper[0] = 'B';
  EXPECT_FALSE(common::digest::is_sha256_hex(upper));
  EXPECT_FALSE(common::digest::is_sha256_hex(good.substr(1)));
  EXPECT_FALSE(common::digest::is_sha256_hex(good + "0"));
  std::string letter_g = good;
  letter_g[5] = 'g';
  EXPECT_FALSE(common::digest::is_sha256_hex(letter_g));
}

}  // namespace
