#pragma once

// Test-only PNG maker: encodes a gradient image with libspng's encoder.

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace qm_testing {

// Encodes `pixels` with the encoder `ctx` (set up to encode to a buffer) and frees it; the PNG's
// bytes, or nothing when the encoder refuses.
inline std::string finish_png(spng_ctx* ctx, std::vector<unsigned char>& pixels) {
  std::string png;
  if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    int error = 0;
    std::size_t length = 0;
    void* buffer = spng_get_png_buffer(ctx, &length, &error);
    if (buffer) png.assign(static_cast<char*>(buffer), length);
    std::free(buffer);
  }
  spng_ctx_free(ctx);
  return png;
}

inline std::string encode_png(std::uint32_t width, std::uint32_t height,
                              std::uint8_t color_type = SPNG_COLOR_TYPE_TRUECOLOR, std::uint8_t bit_depth = 8,
                              std::uint8_t interlace = SPNG_INTERLACE_NONE) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = bit_depth;
  ihdr.color_type = color_type;
  ihdr.interlace_method = interlace;
  spng_set_ihdr(ctx, &ihdr);
  if (color_type == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    plte.n_entries = 4;
    plte.entries[1] = {255, 255, 255, 0};
    spng_set_plte(ctx, &plte);
  }
  const unsigned channels = color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                            : color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                            : color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                            : 1;
  const std::size_t row = (std::size_t{width} * channels * bit_depth + 7) / 8;
  std::vector<unsigned char> pixels(row * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7 / (row ? row : 1));
  if (color_type == SPNG_COLOR_TYPE_INDEXED) {
    for (auto& p : pixels) p &= 0x55;  // palette indexes below 4 only
  }
  return finish_png(ctx, pixels);
}

/// A PNG of random pixels (hard to compress), encoded fast: 8-bit truecolor, with alpha when asked.
inline std::string noise_png(std::uint32_t width, std::uint32_t height, bool alpha = false,
                             std::uint32_t seed = 1) {
  const unsigned channels = alpha ? 4 : 3;
  std::vector<unsigned char> pixels(std::size_t{width} * height * channels);
  std::mt19937 random(seed);
  for (auto& p : pixels) p = static_cast<unsigned char>(random());
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  return finish_png(ctx, pixels);
}

}  // namespace qm_testing
