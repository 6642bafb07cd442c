/*
 * Brings a PNG under the chat image limit, shrinking it only as far as needed. A file already
 * small enough is returned byte for byte after a check of its header dimensions. A larger one is
 * decoded once to packed 8-bit pixels, then encoded at full size and at successively smaller sizes
 * until a result fits or the attempts run out. The smaller sizes are resampled from those first
 * decoded pixels, so losses do not add up from one attempt to the next. Failures, including
 * exhausted memory in the pixel buffers, come back as text.
 */
#include "client/screenshot/attachment_image.h"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace client::attachment_image {
namespace {

// The PNG signature (8 bytes) plus a complete IHDR chunk (25 bytes). It also keeps the header
// reads in fit(), which end at byte 23, inside the input.
constexpr std::size_t shortest_input = 33;

// Frees the context on every early return; unique_ptr does not call it for a null pointer.
struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// Does no bounds check: the caller must guarantee four bytes from offset. The cast keeps bytes of
// 0x80 and above from being sign-extended into the result. For example, 00 00 07 80 gives 1920.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

std::string library_error(int code) { return spng_strerror(code); }

// The decoded first frame, 8 bits per sample, in one of the four layouts.
struct Image {
  // Rows are packed without padding, so the length is width * height * channels; decode() verifies
  // this before returning.
  std::vector<unsigned char> pixels;
  Size size;
  unsigned channels = 0;  // 1 grey, 2 grey with alpha, 3 RGB, 4 RGBA
};

std::uint8_t color_type_of(unsigned channels) {
  switch (channels) {
    case 1: return SPNG_COLOR_TYPE_GRAYSCALE;
    case 2: return SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    case 3: return SPNG_COLOR_TYPE_TRUECOLOR;
    default: return SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  }
}

// Decodes with the output format that keeps the image's layout at 8 bits. The library widens low
// bit depths and applies transparency itself; for the two cases it cannot turn into 8-bit grey
// layouts directly (16-bit grey, grey with alpha) we take its native samples and keep the high
// byte of each 16-bit one.
std::expected<Image, std::string> decode(std::string_view png) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(library_error(SPNG_EMEM));
  // Limits what the library spends on chunks, not the pixel buffer, which is checked separately
  // below.
  if (int rc = spng_set_chunk_limits(ctx.get(), decoder_memory_limit, decoder_memory_limit); rc != 0) {
    return std::unexpected(library_error(rc));
  }
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size()); rc != 0) {
    return std::unexpected(library_error(rc));
  }
  spng_ihdr header{};
  if (int rc = spng_get_ihdr(ctx.get(), &header); rc != 0) return std::unexpected(library_error(rc));

  spng_trns trns{};
  // Any non-zero result counts as no transparency, and the chosen layout then gains no alpha
  // channel.
  const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;
  const bool sixteen = header.bit_depth == 16;

  int format = SPNG_FMT_PNG;
  int flags = 0;
  unsigned channels = 0;
  bool take_high_bytes = false;
  // Format, flags and channels must agree in every branch, because the length check at the end
  // multiplies by channels.
  switch (header.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (has_trns) {
        channels = 2;
        format = sixteen ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
        flags = SPNG_DECODE_TRNS;
        take_high_bytes = sixteen;
      } else {
        channels = 1;
        format = sixteen ? SPNG_FMT_PNG : SPNG_FMT_G8;
        take_high_bytes = sixteen;
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      channels = 2;
      format = SPNG_FMT_PNG;
      take_high_bytes = sixteen;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
    // The output has no palette, so indexed images are expanded to RGB, or to RGBA when palette
    // entries carry transparency.
    case SPNG_COLOR_TYPE_INDEXED:
      channels = has_trns ? 4 : 3;
      format = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
      flags = has_trns ? SPNG_DECODE_TRNS : 0;
      break;
    default:
      channels = 4;
      format = SPNG_FMT_RGBA8;
      break;
  }

  std::size_t decoded_size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), format, &decoded_size); rc != 0) {
    return std::unexpected(library_error(rc));
  }
  // Two raw bytes become one kept byte: a 16-bit grey image of 1000 x 500 decodes to 1,000,000
  // bytes and keeps 500,000. The limit applies to the kept bytes.
  const std::size_t kept_size = take_high_bytes ? decoded_size / 2 : decoded_size;
  if (kept_size > decoder_memory_limit) return std::unexpected(library_error(SPNG_EOVERFLOW));

  Image image;
  image.size = {header.width, header.height};
  image.channels = channels;
  try {
    std::vector<unsigned char> raw(decoded_size);
    if (int rc = spng_decode_image(ctx.get(), raw.data(), raw.size(), format, flags); rc != 0) {
      return std::unexpected(library_error(rc));
    }
    if (!take_high_bytes) {
      image.pixels = std::move(raw);
    } else {
      // 16-bit samples come in host order; the high byte is what an 8-bit reduction keeps.
      image.pixels.resize(kept_size);
      // Truncates rather than rounds, so 0x12FF becomes 0x12. memcpy avoids reading a 16-bit value
      // through a byte pointer.
      for (std::size_t i = 0; i < kept_size; ++i) {
        std::uint16_t sample;
        std::memcpy(&sample, raw.data() + 2 * i, 2);
        image.pixels[i] = static_cast<unsigned char>(sample >> 8);
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(library_error(SPNG_EMEM));
  }
  // The cast makes the product a size_t calculation. resample() indexes the pixels without checks
  // and relies on this length.
  const std::size_t expected = std::size_t{image.size.width} * image.size.height * channels;
  if (image.pixels.size() != expected) return std::unexpected(library_error(SPNG_EFMT));
  return image;
}

// Bilinear resampling with pixel centres at half-integers, each channel on its own (alpha too,
// without premultiplication), rounded half away from zero and capped at 255.
std::vector<unsigned char> resample(const Image& source, Size target) {
  const std::size_t W = source.size.width, H = source.size.height;
  const std::size_t w = target.width, h = target.height;
  const std::size_t n = source.channels;

  struct Tap {
    std::size_t first, second;
    double weight;
  };
  // Works out, once per axis, the two source positions and the blend weight for each target
  // position. From 5 to 4, target 0 lies at 0.5 * 1.25 - 0.5 = 0.125, so it blends sources 0 and 1
  // with weight 0.125; target 3 lies at 3.875 and blends 3 and 4. The source length must not be
  // zero, or from - 1 would wrap.
  const auto taps = [](std::size_t from, std::size_t to) {
    std::vector<Tap> out(to);
    for (std::size_t i = 0; i < to; ++i) {
      const double s = std::max((static_cast<double>(i) + 0.5) * static_cast<double>(from) / static_cast<double>(to) - 0.5, 0.0);
      const auto first = static_cast<std::size_t>(std::floor(s));
      // The second index is held at the last sample; with a length of 1 both indices are 0.
      out[i] = {first, std::min(first + 1, from - 1), s - static_cast<double>(first)};
    }
    return out;
  };
  const std::vector<Tap> columns = taps(W, w);
  const std::vector<Tap> rows = taps(H, h);

  std::vector<unsigned char> out(w * h * n);
  const std::size_t source_stride = W * n;
  unsigned char* dest = out.data();
  for (std::size_t y = 0; y < h; ++y) {
    const Tap& row = rows[y];
    const unsigned char* top = source.pixels.data() + row.first * source_stride;
    const unsigned char* bottom = source.pixels.data() + row.second * source_stride;
    const double fy = row.weight;
    for (std::size_t x = 0; x < w; ++x) {
      const Tap& column = columns[x];
      const double fx = column.weight;
      const std::size_t left = column.first * n, right = column.second * n;
      for (std::size_t c = 0; c < n; ++c) {
        // Blends along x in both rows, then between the rows. With 100 and 200 in both rows and fx
        // = 0.125, the value is 112.5 and is stored as 113.
        const double value = (1 - fy) * ((1 - fx) * top[left + c] + fx * top[right + c]) +
                             fy * ((1 - fx) * bottom[left + c] + fx * bottom[right + c]);
        *dest++ = static_cast<unsigned char>(std::min(std::round(value), 255.0));
      }
    }
  }
  return out;
}

// Collects the encoder's output and stops it as soon as the file is over the limit: such an
// encoding is thrown away anyway, so finishing it would only cost time.
struct Sink {
  std::string bytes;
  bool over_limit = false;
};

int collect(spng_ctx*, void* user, void* data, std::size_t length) {
  auto* sink = static_cast<Sink*>(user);
  // Tested before appending, so the buffer never passes the limit; a file of exactly the limit is
  // accepted, as in fit().
  if (sink->bytes.size() + length > chat_image_limit) {
    sink->over_limit = true;
    return SPNG_IO_ERROR;
  }
  sink->bytes.append(static_cast<const char*>(data), length);
  return 0;
}

// Writes the pixels as an 8-bit, non-interlaced PNG with deflate level 9 and adaptive filtering;
// nothing but IHDR, IDAT and IEND. Nothing when the file would exceed the chat image limit.
std::expected<std::optional<std::string>, std::string> encode(const unsigned char* pixels, std::size_t length,
                                                              Size size, unsigned channels) {
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(library_error(SPNG_EMEM));
  Sink sink;
  if (int rc = spng_set_png_stream(ctx.get(), collect, &sink); rc != 0) return std::unexpected(library_error(rc));
  if (int rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 9); rc != 0) {
    return std::unexpected(library_error(rc));
  }
  if (int rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL); rc != 0) {
    return std::unexpected(library_error(rc));
  }
  // Zero initialisation also sets the interlace method to none.
  spng_ihdr header{};
  header.width = size.width;
  header.height = size.height;
  header.bit_depth = 8;
  header.color_type = color_type_of(channels);
  if (int rc = spng_set_ihdr(ctx.get(), &header); rc != 0) return std::unexpected(library_error(rc));
  const int rc = spng_encode_image(ctx.get(), pixels, length, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  // Must come before the rc test: stopping the sink makes the encoder fail too, and that case
  // means "too large", not an error.
  if (sink.over_limit) return std::optional<std::string>();
  if (rc != 0) return std::unexpected(library_error(rc));
  return std::optional<std::string>(std::move(sink.bytes));
}

}  // namespace

// Takes four fifths of each side, rounded down but at least 1, so 1921 x 3 becomes 1536 x 2. The
// 64-bit product prevents overflow for large sides.
Size reduce(Size size) {
  const auto step = [](std::uint32_t d) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{d} * 4 / 5), 1);
  };
  return {step(size.width), step(size.height)};
}

std::expected<Fitted, std::string> fit(std::string_view png) {
  if (png.size() < shortest_input) return std::unexpected("Capture produced an invalid PNG.");
  const std::uint32_t width = big_endian_at(png, 16);
  const std::uint32_t height = big_endian_at(png, 20);
  // Refuses oversized images before any decoding. The product needs 64 bits: 65536 x 65536 would
  // wrap to 0 in 32.
  if (width == 0 || height == 0 || std::uint64_t{width} * height > pixel_bound) {
    return std::unexpected("The captured image exceeds its pixel bounds.");
  }
  // An empty size in the result tells the caller that the image was not re-encoded.
  if (png.size() <= chat_image_limit) return Fitted{std::string(png), std::nullopt};

  auto image = decode(png);
  if (!image) return std::unexpected(std::move(image.error()));

  // The first attempt keeps the full size, since stronger compression and dropping extra chunks
  // may already be enough.
  Size target = image->size;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::expected<std::optional<std::string>, std::string> encoded;
    try {
      if (attempt == 0) {
        encoded = encode(image->pixels.data(), image->pixels.size(), target, image->channels);
      } else {
        const std::vector<unsigned char> pixels = resample(*image, target);
        encoded = encode(pixels.data(), pixels.size(), target, image->channels);
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(library_error(SPNG_EMEM));
    }
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    // An encoder error has ended the loop above; an empty optional only means too large, so the
    // next smaller size is tried.
    if (*encoded) return Fitted{std::move(**encoded), target};
    target = reduce(target);
  }
  return std::unexpected("Could not fit a PNG preview within the chat's 3 MB limit.");
}

}  // namespace client::attachment_image
