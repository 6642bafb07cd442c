#pragma once

#include <string_view>

namespace common::png {

/// The largest image `valid_png` accepts: width × height must not exceed this many pixels.
inline constexpr unsigned long long kMaxPixels = 16'000'000;

/// True when `bytes` are an acceptable PNG image: the PNG signature, a header that decodes with
/// every chunk checksum up to IEND verified and the decoder's memory limit in force, non-zero dimensions of
/// at most `kMaxPixels`, and a first frame (interlaced or not) that decodes completely without
/// any sample transformation. Every problem gives false; nothing is written anywhere.
///
/// Decoding allocates the whole output frame (up to 128 MB for the largest 16-bit RGBA image), so
/// callers on an I/O thread should run it on a blocking pool.
bool valid_png(std::string_view bytes);

}  // namespace common::png
