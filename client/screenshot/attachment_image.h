#pragma once

// Chat-sized copies of captured screenshots. Chat image attachments are limited to 3 MiB; a
// website capture or a desktop picture can be larger, so both pass through `fit`, which keeps a
// small enough PNG as it is and otherwise re-encodes it, shrinking it step by step until it fits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace client::attachment_image {

/// The chat image limit: inputs of at most this many bytes are kept, and a re-encoded image is
/// accepted once it is at most this long.
inline constexpr std::size_t chat_image_limit = 3'145'728;
/// The largest image (width × height) that `fit` looks at.
inline constexpr std::uint64_t pixel_bound = 16'777'216;
/// The decoded pixels may take at most this much memory: an RGBA image at the pixel bound fits
/// exactly.
inline constexpr std::size_t decoder_memory_limit = 67'108'864;
/// Encodings tried before giving up.
inline constexpr int attempts = 12;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Fitted {
  std::string png;  ///< the bytes to attach: a copy of the input when nothing had to change
  /// The size of the re-encoded image whenever the input was decoded and re-encoded (even at its
  /// own size); absent when the input was returned unchanged.
  std::optional<Size> resized_to;
};

/// One reduction step: each dimension d becomes max(⌊4·d/5⌋, 1), independently.
Size reduce(Size size);

/// Returns the PNG to attach for `png`. Pure and CPU-bound (up to twelve deflate runs at level
/// 9): call it on a blocking thread, never on an I/O thread. Errors are sentences, or the PNG
/// library's own text when the image cannot be decoded or encoded.
///
/// Inputs of at most `chat_image_limit` bytes come back unchanged once the header's width and
/// height (bytes 16–23) are non-zero and within `pixel_bound`; the signature is not checked here.
/// Larger ones are decoded to 8 bits per sample (palette expanded, transparency as alpha, 16-bit
/// reduced, low-bit grey widened) and written again at their own size, then at 4/5 of the previous
/// size, until one encoding fits. Each smaller attempt resamples the decoded original bilinearly.
/// The result holds only the IHDR, IDAT and IEND chunks.
std::expected<Fitted, std::string> fit(std::string_view png);

}  // namespace client::attachment_image
