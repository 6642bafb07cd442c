/*
 * Checks and folds text byte by byte, without locale. Three of the checks walk the text through
 * next_scalar and differ in what a decoding failure means: valid_utf8 and is_blank answer false,
 * while has_control_character steps over one byte and goes on. The ASCII functions need no
 * decoding, because every byte of a multi-byte UTF-8 sequence is 0x80 or above and cannot equal a
 * letter.
 */
#include "server/chat_text.h"

#include <cstdint>
#include <optional>

namespace server::chat_text {
namespace {

// Decodes the scalar value starting at `at` and advances past it; nothing for invalid UTF-8.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
  // Where char is signed, a byte such as 0xc3 would be negative and pass the `< 0x80` test as
  // ASCII.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this many bytes; c0 af decodes to 0x2f, below 0x80, and is
  // refused as overlong.
  char32_t minimum = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: c3 a9 gives (0x03 << 6) | 0x29 = 0xe9.
    value = (value << 6) | (next & 0x3f);
  }
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  // `at` moves only on success, so a caller that continues after a failure must advance it itself
  // or loop forever.
  at += length;
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!next_scalar(text, at)) return false;
  }
  return true;
}

bool is_blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = next_scalar(text, at);
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Resuming one byte after the failure still finds a control character behind a broken lead
    // byte, as in c3 0a.
    const std::size_t start = at;
    const auto c = next_scalar(text, at);
    if (!c) {
      at = start + 1;  // not a scalar, so not a control character either
      continue;
    }
    if (*c <= 0x1f || (*c >= 0x7f && *c <= 0x9f)) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace server::chat_text
