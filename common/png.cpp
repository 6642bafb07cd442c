#include "common/png.h"

#include <spng.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace common::png {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The decoder may keep at most this much for one chunk and for all cached ancillary chunks.
constexpr std::size_t kDecoderMemoryLimit = 64u * 1024 * 1024;

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

}  // namespace

bool valid_png(std::string_view bytes) {
  if (bytes.size() < sizeof kSignature) return false;
  for (std::size_t i = 0; i < sizeof kSignature; ++i) {
    if (static_cast<unsigned char>(bytes[i]) != kSignature[i]) return false;
  }

  std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(0));
  if (!ctx) return false;
  if (spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR) != 0) return false;
  if (spng_set_chunk_limits(ctx.get(), kDecoderMemoryLimit, kDecoderMemoryLimit) != 0) return false;
  if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return false;

  spng_ihdr header{};
  if (spng_get_ihdr(ctx.get(), &header) != 0) return false;

  // The library computes the output size with overflow checks (rows of sub-byte pixels rounded
  // up to whole bytes) and refuses a size it cannot represent.
  std::size_t output_size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &output_size) != 0) return false;

  const std::uint64_t pixels = std::uint64_t{header.width} * std::uint64_t{header.height};
  if (header.width == 0 || header.height == 0 || pixels > kMaxPixels) return false;

  std::vector<unsigned char> output;
  try {
    output.assign(output_size, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (spng_decode_image(ctx.get(), output.data(), output.size(), SPNG_FMT_PNG, 0) != 0) return false;
  // The frame decoder stops at the end of the compressed stream; read the remaining chunks up to
  // IEND so that the checksums of the last image data chunk and of the trailing chunks count too.
  return spng_decode_chunks(ctx.get()) == 0;
}

}  // namespace common::png
