/*
 * Checks `fit` and `reduce` against PNGs built in memory, from bare headers to large noise
 * pictures. A test fills a `Picture`, `encode` turns it into a file through libspng, `fit`
 * processes that file, and `header_of`, `chunk_types` and `samples_of` read the result back
 * independently of the code under test. Noise hardly compresses, so the pixel counts decide
 * whether an input exceeds the chat limit and at which reduction step it fits. The random seeds
 * are fixed, which keeps those outcomes the same from run to run.
 */
#include "client/screenshot/attachment_image.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace client::attachment_image {
namespace {

// A PNG of the given pixels (packed rows, 16-bit samples in host order as the encoder takes them),
// written fast (no compression effort) so that noise stays as large as it is.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::uint8_t color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  std::uint8_t bit_depth = 8;
  std::vector<unsigned char> rows;  // without filter bytes
  // Used with the indexed colour type; `encode` writes a palette chunk when this is not empty.
  std::vector<spng_plte_entry> palette;
  std::optional<spng_trns> trns;
};

// Runs libspng as an encoder into its own memory buffer and copies the result into a string. The
// header has to be set first, since libspng checks the palette and the transparency against it,
// and a palette must precede the transparency of an indexed image.
std::string encode(const Picture& p) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE);
  spng_ihdr ihdr{};
  ihdr.width = p.width;
  ihdr.height = p.height;
  ihdr.bit_depth = p.bit_depth;
  ihdr.color_type = p.color_type;
  spng_set_ihdr(ctx, &ihdr);
  if (!p.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(p.palette.size());
    for (std::size_t i = 0; i < p.palette.size(); ++i) plte.entries[i] = p.palette[i];
    spng_set_plte(ctx, &plte);
  }
  if (p.trns) {
    // libspng takes a pointer to non-const, while `p` is const, so a local copy is handed over.
    spng_trns trns = *p.trns;
    spng_set_trns(ctx, &trns);
  }
  std::string png;
  const int rc = spng_encode_image(ctx, p.rows.data(), p.rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string.
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  int error = 0;
  std::size_t length = 0;
  // Taking the buffer passes its ownership to the caller, so it is released with `free` separately
  // from the context. On failure it is null and the returned string stays empty.
  void* buffer = spng_get_png_buffer(ctx, &length, &error);
  if (buffer) png.assign(static_cast<char*>(buffer), length);
  std::free(buffer);
  spng_ctx_free(ctx);
  return png;
}

// The standard fixes the output sequence of `mt19937` for a given seed, so the bytes are the same
// on each platform. Each byte is the low eight bits of one draw.
std::vector<unsigned char> noise(std::size_t count, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(count);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

struct Header {
  std::uint32_t width, height;
  int bit_depth, color_type;
};

// Reads a big-endian 32-bit number, the byte order of PNG integers: 00 00 10 00 gives 4096. The
// caller guarantees four bytes from `at`.
std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The offsets follow from the fixed start of a PNG: 8 signature bytes, 4 length bytes and 4 type
// bytes put the width at 16, the height at 20, the bit depth at 24 and the colour type at 25. The
// input must hold at least 26 bytes.
Header header_of(std::string_view png) {
  return {be32(png, 16), be32(png, 20), static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25])};
}

// The chunk kinds in file order, a run of IDAT chunks counted once.
std::vector<std::string> chunk_types(std::string_view png) {
  std::vector<std::string> types;
  // Starts behind the 8-byte signature. A chunk takes its data length plus 12 bytes for the
  // length, type and checksum fields, so that sum leads to the next chunk.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    std::string type(png.substr(at + 4, 4));
    // Skips an entry only when it and the one before are both IDAT; a repeated chunk of another
    // kind would still show up twice and fail the comparison.
    if (types.empty() || types.back() != type || type != "IDAT") types.push_back(std::move(type));
    at += 12 + length;
  }
  return types;
}

// The stored samples of an 8-bit PNG, as the file holds them.
std::vector<unsigned char> samples_of(std::string_view png) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  std::size_t size = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size);
  std::vector<unsigned char> out(size);
  EXPECT_EQ(spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_PNG, 0), 0);
  spng_ctx_free(ctx);
  return out;
}

// Only the bytes 16-23 matter before decoding: a signature-less file with those fields set.
std::string fake_with_size(std::size_t length, std::uint32_t width, std::uint32_t height) {
  std::string bytes(length, 'x');
  // Writes both numbers most significant byte first: the shift runs 24, 16, 8, 0. `length` must be
  // at least 24 for the writes to stay inside the string.
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    bytes[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  return bytes;
}

// Covers the checks made before any decoding. Since the fake files carry no signature, an input
// that comes back unchanged proves that the decoder was not run on it.
TEST(AttachmentImageFit, RefusesOrKeepsBeforeDecoding) {
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> error;  // none: returned unchanged
  };
  // 33 bytes is the shortest start of a PNG that holds the signature (8) and the whole IHDR chunk
  // (25). 4096 × 4096 is exactly 16,777,216 pixels, and 1 × 16,777,217 is one more. The product of
  // two 0xFFFFFFFF sides would wrap to 1 in 32 bits and pass, but still fits in 64 bits. One byte
  // over the chat limit is what first brings in the decoder, whose own message is then expected.
  const std::vector<Case> cases = {
      {"32 bytes", fake_with_size(32, 10, 10).substr(0, 32), "Capture produced an invalid PNG."},
      {"33 bytes with a size", fake_with_size(33, 10, 10), std::nullopt},
      {"zero width", fake_with_size(100, 0, 10), "The captured image exceeds its pixel bounds."},
      {"zero height", fake_with_size(100, 10, 0), "The captured image exceeds its pixel bounds."},
      {"exactly the pixel bound", fake_with_size(100, 4096, 4096), std::nullopt},
      {"one pixel more", fake_with_size(100, 1, 16'777'217), "The captured image exceeds its pixel bounds."},
      {"overflowing product", fake_with_size(100, 0xFFFFFFFF, 0xFFFFFFFF), "The captured image exceeds its pixel bounds."},
      {"at the chat limit, not a PNG", fake_with_size(chat_image_limit, 100, 100), std::nullopt},
      {"over the limit, not a PNG", fake_with_size(chat_image_limit + 1, 100, 100), "invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fitted = fit(c.input);
    if (c.error) {
      ASSERT_FALSE(fitted.has_value());
      EXPECT_EQ(fitted.error(), *c.error);
    } else {
      ASSERT_TRUE(fitted.has_value()) << fitted.error();
      EXPECT_EQ(fitted->png, c.input);
      EXPECT_FALSE(fitted->resized_to.has_value());
    }
  }
}

// Rounding down happens at each step and carries over: 512 gives 409 (from 409.6), and 409 gives
// 327 (from 327.2). A height of 1 would become 0 and is held at 1.
TEST(AttachmentImageFit, StepsAreFourFifthsOfThePreviousTarget) {
  std::vector<std::uint32_t> widths;
  Size size{1000, 1};
  for (int i = 0; i < 6; ++i, size = reduce(size)) {
    widths.push_back(size.width);
    EXPECT_EQ(size.height, 1u);
  }
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{1000, 800, 640, 512, 409, 327}));
  EXPECT_EQ(reduce({2, 5}), (Size{1, 4}));
  // Four times 0xFFFFFFFF is 17,179,869,180, which needs more than 32 bits; a fifth of it is
  // 3,435,973,836.
  EXPECT_EQ(reduce({0xFFFFFFFF, 3}), (Size{3435973836u, 2}));
}

// Heights go 6000, 4800, 3840, 3072, 2457, 1965. Raw pixels take 4,019,652 bytes at 409 × 2457 and
// 2,570,220 at 327 × 1965, on either side of the 3,145,728 limit.
TEST(AttachmentImageFit, ShrinksNoiseUntilItFitsWithOnlyTheCoreChunks) {
  // 1000 × 6000 RGBA noise: 409 × 2457 is still too large, 327 × 1965 fits. Heights taken from
  // the input's size instead of the previous target would give 1966.
  Picture p{1000, 6000, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, noise(1000u * 6000 * 4), {}, {}};
  const std::string png = encode(p);
  auto fitted = fit(png);
  ASSERT_TRUE(fitted.has_value()) << fitted.error();
  ASSERT_TRUE(fitted->resized_to.has_value());
  EXPECT_EQ(*fitted->resized_to, (Size{327, 1965}));
  EXPECT_LE(fitted->png.size(), chat_image_limit);
  const Header h = header_of(fitted->png);
  EXPECT_EQ(h.width, 327u);
  EXPECT_EQ(h.height, 1965u);
  EXPECT_EQ(h.bit_depth, 8);
  EXPECT_EQ(h.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(chunk_types(fitted->png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

// The width is held at 1 while the height shrinks on its own. The pixels take 4,000,000 bytes,
// then 3,200,000 at 800,000 rows, which is still over the limit, then 2,560,000 at 640,000 rows.
TEST(AttachmentImageFit, OnePixelWideKeepsItsWidth) {
  Picture p{1, 1'000'000, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, noise(4'000'000), {}, {}};
  auto fitted = fit(encode(p));
  ASSERT_TRUE(fitted.has_value()) << fitted.error();
  EXPECT_EQ(fitted->resized_to, (Size{1, 640'000}));
}

// Twelve attempts are the original size plus eleven reductions. The last has about 859,000 × 4 =
// 3.44 million bytes of pixels, above the limit of 3,145,728.
TEST(AttachmentImageFit, NoiseThatNeverFitsGivesUp) {
  // One pixel wide, so every step keeps four noise bytes per row: even the eleventh reduction
  // (about 859,000 rows) stays above 3 MiB.
  Picture p{1, 10'000'000, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, noise(40'000'000), {}, {}};
  auto fitted = fit(encode(p));
  ASSERT_FALSE(fitted.has_value());
  EXPECT_EQ(fitted.error(), "Could not fit a PNG preview within the chat's 3 MB limit.");
}

TEST(AttachmentImageFit, RgbaAtThePixelBoundIsDecoded) {
  // 4096 × 4096 RGBA needs exactly the 64 MiB that the decoder may use.
  std::vector<unsigned char> rows(std::size_t{4096} * 4096 * 4, 0);
  // 200 rows of noise are 3,276,800 bytes, just enough to push the file over the chat limit, while
  // the zero rows below compress to little. At 3276 × 3276 the noise covers about 160 rows, or
  // roughly 2.1 million bytes, and fits.
  const auto top = noise(std::size_t{4096} * 200 * 4);
  std::copy(top.begin(), top.end(), rows.begin());
  Picture p{4096, 4096, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, std::move(rows), {}, {}};
  const std::string png = encode(p);
  ASSERT_GT(png.size(), chat_image_limit);
  auto fitted = fit(png);
  ASSERT_TRUE(fitted.has_value()) << fitted.error();
  EXPECT_EQ(fitted->resized_to, (Size{3276, 3276}));
}

std::vector<unsigned char> sixteen_bit_noise(std::size_t samples) { return noise(samples * 2, 11); }

// Sample `i` of 16-bit rows in host order.
unsigned sample16(const std::vector<unsigned char>& rows, std::size_t i) {
  std::uint16_t value;
  std::memcpy(&value, rows.data() + 2 * i, 2);
  return value;
}

// Runs each source layout through a decode and re-encode and checks the resulting colour type,
// then the sample values where the picture keeps its own size. Each input is over the chat limit,
// but the 16-bit ones halve when reduced to 8 bits: the RGB case goes from 3,840,000 bytes to
// 1,920,000 and needs no resize.
TEST(AttachmentImageFit, DecodesEveryLayoutToEightBits) {
  struct Case {
    const char* what;
    Picture picture;
    int color_type;  // of the result, always 8 bits
  };
  std::vector<spng_plte_entry> palette(256);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    // The three channels follow different rules, so the 256 entries are distinct colours; `i * 7`
    // wraps modulo 256, as 37 gives 259 and is stored as 3.
    palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i * 7), 255};
  }
  spng_trns palette_trns{};
  // Only entry 0 is listed as transparent. PNG treats palette entries beyond the transparency list
  // as opaque.
  palette_trns.n_type3_entries = 1;
  palette_trns.type3_alpha[0] = 0;
  spng_trns grey_trns{};
  grey_trns.gray = 0x1234;

  std::vector<Case> cases;
  cases.push_back({"16-bit RGB", {800, 800, SPNG_COLOR_TYPE_TRUECOLOR, 16, sixteen_bit_noise(800 * 800 * 3), {}, {}},
                   SPNG_COLOR_TYPE_TRUECOLOR});
  cases.push_back({"16-bit grey with alpha",
                   {1000, 800, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, sixteen_bit_noise(1000 * 800 * 2), {}, {}},
                   SPNG_COLOR_TYPE_GRAYSCALE_ALPHA});
  cases.push_back({"16-bit grey with transparency",
                   {1300, 1300, SPNG_COLOR_TYPE_GRAYSCALE, 16, sixteen_bit_noise(1300 * 1300), {}, grey_trns},
                   SPNG_COLOR_TYPE_GRAYSCALE_ALPHA});
  cases.push_back({"palette", {1900, 1800, SPNG_COLOR_TYPE_INDEXED, 8, noise(1900 * 1800), palette, {}},
                   SPNG_COLOR_TYPE_TRUECOLOR});
  cases.push_back({"palette with transparency",
                   {1900, 1800, SPNG_COLOR_TYPE_INDEXED, 8, noise(1900 * 1800), palette, palette_trns},
                   SPNG_COLOR_TYPE_TRUECOLOR_ALPHA});
  cases.push_back({"2-bit grey", {4096, 3200, SPNG_COLOR_TYPE_GRAYSCALE, 2, noise(1024 * 3200), {}, {}},
                   SPNG_COLOR_TYPE_GRAYSCALE});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string png = encode(c.picture);
    // A file within the limit would come back unchanged, and the conversion checks below would
    // have nothing to look at.
    ASSERT_GT(png.size(), chat_image_limit);
    auto fitted = fit(png);
    ASSERT_TRUE(fitted.has_value()) << fitted.error();
    ASSERT_TRUE(fitted->resized_to.has_value());
    const Header h = header_of(fitted->png);
    EXPECT_EQ(h.bit_depth, 8);
    EXPECT_EQ(h.color_type, c.color_type);
    EXPECT_EQ(chunk_types(fitted->png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    const std::vector<unsigned char> out = samples_of(fitted->png);

    // Of the cases above, only the 16-bit RGB one passes this condition. The source has two bytes
    // per sample and the result one, hence half the length.
    if (c.picture.bit_depth == 16 && c.color_type != SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) {
      // Re-encoded at its own size, each sample is the high byte of the 16-bit one.
      EXPECT_EQ(*fitted->resized_to, (Size{c.picture.width, c.picture.height}));
      ASSERT_EQ(out.size(), c.picture.rows.size() / 2);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], sample16(c.picture.rows, i) >> 8) << i;
    }
    if (c.picture.bit_depth == 16 && c.picture.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) {
      EXPECT_EQ(*fitted->resized_to, (Size{c.picture.width, c.picture.height}));
      ASSERT_EQ(out.size(), c.picture.rows.size() / 2);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], sample16(c.picture.rows, i) >> 8) << i;
    }
    if (c.picture.trns && c.picture.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
      // Grey with a transparent value: alpha 0 exactly where the sample equals it.
      EXPECT_EQ(*fitted->resized_to, (Size{c.picture.width, c.picture.height}));
      ASSERT_EQ(out.size(), std::size_t{c.picture.width} * c.picture.height * 2);
      // The result interleaves grey and alpha, so pixel i sits at 2·i and 2·i + 1. The match has
      // to be made on all 16 bits: 0x1235 shares the high byte 0x12 with 0x1234 but must stay
      // opaque.
      for (std::size_t i = 0; i < out.size() / 2; ++i) {
        const unsigned sample = sample16(c.picture.rows, i);
        ASSERT_EQ(out[2 * i], sample >> 8) << i;
        ASSERT_EQ(out[2 * i + 1], sample == 0x1234 ? 0 : 255) << i;
      }
    }
    // Two-bit values 0 to 3 widen to 0, 85, 170 and 255. The size is not asserted here, so the
    // test looks at the largest sample instead of comparing positions.
    if (c.picture.bit_depth == 2) {
      // Widened to the full range, not kept as 0..3.
      EXPECT_GT(*std::max_element(out.begin(), out.end()), 200);
    }
  }
}

// Flipping bits in the middle of the file hits the pixel data and leaves the header intact, so the
// input passes the early checks and fails while decoding. The last expectation tells that error
// apart from the one for running out of attempts.
TEST(AttachmentImageFit, BrokenImageDataGivesTheDecodersText) {
  Picture p{1100, 1000, SPNG_COLOR_TYPE_TRUECOLOR, 8, noise(3'300'000), {}, {}};
  std::string png = encode(p);
  ASSERT_GT(png.size(), chat_image_limit);
  png[png.size() / 2] ^= 0x55;  // the image data's checksum no longer matches
  auto fitted = fit(png);
  ASSERT_FALSE(fitted.has_value());
  EXPECT_FALSE(fitted.error().empty());
  EXPECT_NE(fitted.error(), "Could not fit a PNG preview within the chat's 3 MB limit.");
}

}  // namespace
}  // namespace client::attachment_image
