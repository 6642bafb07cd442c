// Cost of fitting the worst desktop picture for chat: a 4096 × 4096 RGBA noise PNG (the pixel
// bound), which needs several shrinking steps before it fits under 3 MiB. The baseline is what
// the same work costs with libpng alone: one decode, then one encode (deflate level 9, adaptive
// filters) at each size that `fit` tries, each written out whole. libpng is linked into this
// benchmark only.
//
//   build/release/bench/png_fit [--benchmark_filter=REGEX ...]
//     (no variables)

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/screenshot/attachment_image.h"
#include "tests/support/png_fixture.h"

namespace {

namespace ai = client::attachment_image;
constexpr std::uint32_t side = 4096;


const std::string& input() {
  static const std::string png = qm_testing::noise_png(side, side, true, 3);
  return png;
}

struct Reader {
  const std::string* bytes;
  std::size_t at = 0;
};

void read_data(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (reader->at + length > reader->bytes->size()) png_error(png, "short read");
  std::memcpy(out, reader->bytes->data() + reader->at, length);
  reader->at += length;
}

void write_data(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

std::vector<unsigned char> libpng_decode(const std::string& bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng decode failed");
  Reader reader{&bytes};
  png_set_read_fn(png, &reader, read_data);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_read_update_info(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  std::vector<unsigned char> pixels(stride * height);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + y * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return pixels;
}

std::string libpng_encode(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng encode failed");
  png_set_write_fn(png, &out, write_data, nullptr);
  png_set_compression_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, pixels + std::size_t{y} * width * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The sizes `fit` encodes at, from the input's own size to the one that fitted.
std::vector<ai::Size> attempted_sizes() {
  auto fitted = ai::fit(input());
  if (!fitted || !fitted->resized_to) throw std::runtime_error("the noise picture did not fit");
  std::vector<ai::Size> sizes{{side, side}};
  while (!(sizes.back() == *fitted->resized_to)) sizes.push_back(ai::reduce(sizes.back()));
  return sizes;
}

void FitNoise4096Rgba(benchmark::State& state) {
  const std::string& png = input();
  for (auto _ : state) {
    auto fitted = ai::fit(png);
    if (!fitted) state.SkipWithError(fitted.error().c_str());
    benchmark::DoNotOptimize(fitted);
  }
}
BENCHMARK(FitNoise4096Rgba)->Unit(benchmark::kMillisecond)->Iterations(1);

void LibpngDecodeAndEncodes(benchmark::State& state) {
  const std::string& png = input();
  const std::vector<ai::Size> sizes = attempted_sizes();
  for (auto _ : state) {
    const std::vector<unsigned char> pixels = libpng_decode(png);
    for (const ai::Size& size : sizes) {
      std::string encoded = libpng_encode(pixels.data(), size.width, size.height);
      benchmark::DoNotOptimize(encoded);
    }
  }
  state.counters["encodes"] = static_cast<double>(sizes.size());
}
BENCHMARK(LibpngDecodeAndEncodes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
