#include "common/png.h"

#include "tests/support/png_fixture.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using common::png::valid_png;
using qm_testing::encode_png;

// Offsets inside a PNG written by libspng: signature (8), IHDR length, type, 13 data bytes, CRC.
constexpr std::size_t ihdr_data = 16;
constexpr std::size_t ihdr_crc = ihdr_data + 13;

TEST(ValidPng, AcceptsWellFormedImagesOfEveryLayout) {
  EXPECT_TRUE(valid_png(encode_png(1, 1)));
  EXPECT_TRUE(valid_png(encode_png(37, 11, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16)));
  EXPECT_TRUE(valid_png(encode_png(13, 5, SPNG_COLOR_TYPE_GRAYSCALE, 1)));
  EXPECT_TRUE(valid_png(encode_png(9, 9, SPNG_COLOR_TYPE_INDEXED, 2)));
  EXPECT_TRUE(valid_png(encode_png(33, 17, SPNG_COLOR_TYPE_TRUECOLOR, 8, SPNG_INTERLACE_ADAM7)));
}

TEST(ValidPng, RefusesBrokenInput) {
  const std::string good = encode_png(20, 10);
  ASSERT_TRUE(valid_png(good));

  EXPECT_FALSE(valid_png(""));
  EXPECT_FALSE(valid_png(good.substr(0, 7)));
  EXPECT_FALSE(valid_png(good.substr(0, 8)));
  EXPECT_FALSE(valid_png(good.substr(0, 8) + "garbage that is not a chunk stream"));
  std::string bad_signature = good;
  bad_signature[1] = 'p';
  EXPECT_FALSE(valid_png(bad_signature));

  std::string bad_header_crc = good;
  bad_header_crc[ihdr_crc] ^= 0x01;
  EXPECT_FALSE(valid_png(bad_header_crc));

  // The last byte of the IDAT chunk's CRC sits just before IEND's 12 bytes.
  std::string bad_data_crc = good;
  bad_data_crc[good.size() - 13] ^= 0x40;
  EXPECT_FALSE(valid_png(bad_data_crc));

  // Image data cut short: the frame cannot decode completely.
  EXPECT_FALSE(valid_png(good.substr(0, good.size() - 20)));
}

TEST(ValidPng, RefusesAncillaryChunkWithBadChecksum) {
  std::string good = encode_png(4, 4);
  // Insert a tEXt chunk with a wrong CRC right after IHDR.
  const std::string text_data = "Comment\0hello";
  std::string chunk;
  const std::uint32_t length = static_cast<std::uint32_t>(text_data.size());
  chunk.push_back(static_cast<char>(length >> 24));
  chunk.push_back(static_cast<char>(length >> 16));
  chunk.push_back(static_cast<char>(length >> 8));
  chunk.push_back(static_cast<char>(length));
  chunk += "tEXt" + text_data + std::string("\0\0\0\0", 4);
  good.insert(ihdr_crc + 4, chunk);
  EXPECT_FALSE(valid_png(good));
}

TEST(ValidPng, PixelLimit) {
  // A zero dimension is refused; the header itself is rejected by the decoder too.
  std::string zero_wide = encode_png(1, 10);
  zero_wide[ihdr_data + 3] = 0;
  EXPECT_FALSE(valid_png(zero_wide));

  // 4001 × 4000 = 16,004,000 pixels is over the limit even though it would decode.
  EXPECT_FALSE(valid_png(encode_png(4001, 4000, SPNG_COLOR_TYPE_GRAYSCALE, 1)));
  EXPECT_TRUE(valid_png(encode_png(4000, 4000, SPNG_COLOR_TYPE_GRAYSCALE, 1)));
}

// Independent check: pngcheck and our decoder agree on a corpus of damaged files.
TEST(ValidPng, AgreesWithPngcheckOnDamagedFiles) {
  if (!std::filesystem::exists("/usr/bin/pngcheck")) GTEST_SKIP() << "pngcheck is not installed";
  const std::string good = encode_png(24, 12, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, SPNG_INTERLACE_ADAM7);
  std::vector<std::pair<std::string, std::string>> corpus = {{"intact", good}};
  for (std::size_t at : {std::size_t{12}, ihdr_data + 2, ihdr_crc, good.size() - 20, good.size() - 13}) {
    std::string damaged = good;
    damaged[at] ^= 0x21;
    corpus.emplace_back("flip@" + std::to_string(at), damaged);
  }
  for (std::size_t keep : {std::size_t{20}, std::size_t{40}, good.size() / 2}) {
    corpus.emplace_back("cut@" + std::to_string(keep), good.substr(0, keep));
  }
  const auto dir = std::filesystem::temp_directory_path() / ("qm-png-corpus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : corpus) {
    const auto path = dir / (name + ".png");
    std::ofstream(path, std::ios::binary) << bytes;
    const std::string command = "/usr/bin/pngcheck -q '" + path.string() + "' >/dev/null 2>&1";
    const bool pngcheck_ok = std::system(command.c_str()) == 0;
    EXPECT_EQ(valid_png(bytes), pngcheck_ok) << name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
