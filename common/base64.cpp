/*
 * Converts between bytes and base64 text, three bytes to four digits of six bits each. Both
 * directions share one alphabet: encode indexes it directly, and decode uses a reverse table built
 * from it at compile time. decode checks a group before it appends that group's bytes, and a bad
 * later group discards the bytes gathered so far.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace common::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A digit value is at most 63, so 0xff stands out by its two top bits, which decode tests with
// 0xc0.
constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = invalid;
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}

constexpr std::array<std::uint8_t, 256> values = make_values();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // char may be signed: without the step through unsigned char, 0xff would widen to 0xffffffff and
  // spoil the other bytes of n.
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    text.push_back(kAlphabet[(n >> 18) & 63]);
    text.push_back(kAlphabet[(n >> 12) & 63]);
    text.push_back(kAlphabet[(n >> 6) & 63]);
    text.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = byte(i) << 16;
    text.push_back(kAlphabet[(n >> 18) & 63]);
    text.push_back(kAlphabet[(n >> 12) & 63]);
    text.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
    text.push_back(kAlphabet[(n >> 18) & 63]);
    text.push_back(kAlphabet[(n >> 12) & 63]);
    text.push_back(kAlphabet[(n >> 6) & 63]);
    text.push_back('=');
  }
  return text;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  if (text.empty()) return bytes;
  std::size_t padding = 0;
  // The length is a non-zero multiple of four by now, so size() - 2 is in range.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  bytes.reserve(text.size() / 4 * 3);
  const std::size_t full_end = text.size() - (padding ? 4 : 0);
  const auto value = [&](std::size_t at) { return values[static_cast<unsigned char>(text[at])]; };
  for (std::size_t i = 0; i < full_end; i += 4) {
    const std::uint8_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    // One OR finds a bad digit in any of the four places; '=' has no digit value, so padding
    // inside a full group fails here.
    if ((a | b | c | d) & 0xc0) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    bytes.push_back(static_cast<char>(n >> 16));
    bytes.push_back(static_cast<char>((n >> 8) & 0xff));
    bytes.push_back(static_cast<char>(n & 0xff));
  }
  if (padding) {
    const std::size_t i = full_end;
    const std::uint8_t a = value(i), b = value(i + 1);
    if ((a | b) & 0xc0) return std::nullopt;
    if (padding == 2) {
      // "xx==": one byte; the low four bits of the second digit must be zero.
      if (b & 0x0f) return std::nullopt;
      // "Zg==": a = 25 and b = 32 give 100 | 2 = 102, the byte 'f'.
      bytes.push_back(static_cast<char>((a << 2) | (b >> 4)));
    } else {
      // "xxx=": two bytes; the low two bits of the third digit must be zero.
      const std::uint8_t c = value(i + 2);
      // '8' is 60 and passes; '9' is 61, so "Zm9=" is refused.
      if ((c & 0xc0) || (c & 0x03)) return std::nullopt;
      const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
      bytes.push_back(static_cast<char>(n >> 16));
      bytes.push_back(static_cast<char>((n >> 8) & 0xff));
    }
  }
  return bytes;
}

}  // namespace common::base64
