/*
 * Decodes UTF-8 by hand and builds the counting, cutting, trimming and filtering helpers on that
 * one decoder. decode takes the rule for the lead byte from lead_rule and checks the bytes after
 * it; ill-formed input still reports a length of at least 1, which is what keeps the loops that
 * add d.length moving. Only to_lower goes to ICU, and the ascii_ functions work on bytes without
 * decoding. Results of type string_view are slices of the caller's text and live only as long as
 * it does.
 */
#include "common/unicode.h"

#include <cstdint>
#include <cstring>

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace common::unicode {

namespace {

constexpr char32_t replacement = 0xFFFD;

// The accepted range of the second byte for each lead byte; later bytes are always 80–BF.
struct LeadRule {
  int length;
  unsigned char second_low;
  unsigned char second_high;
};

// The narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
// (F4). ED must be tested before the wider E1–EF range that contains it. Length 0 marks a byte
// that cannot start a multi-byte sequence.
LeadRule lead_rule(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

Decoded decode(std::string_view text, std::size_t offset) {
  const auto b0 = static_cast<unsigned char>(text[offset]);
  if (b0 < 0x80) return {b0, 1, true};
  const LeadRule rule = lead_rule(b0);
  if (rule.length == 0) return {replacement, 1, false};
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2
  // 82 AC the value goes 0x2, 0x82, 0x20AC.
  char32_t value = b0 & (0xFF >> (rule.length + 1));
  for (int i = 1; i < rule.length; ++i) {
    const std::size_t at = offset + static_cast<std::size_t>(i);
    if (at >= text.size()) return {replacement, static_cast<std::size_t>(i), false};
    const auto b = static_cast<unsigned char>(text[at]);
    const unsigned char low = i == 1 ? rule.second_low : 0x80;
    const unsigned char high = i == 1 ? rule.second_high : 0xBF;
    // The offending byte is left out of the length because it may start a character itself: E2 82
    // 'z' gives one replacement of length 2, then 'z'.
    if (b < low || b > high) return {replacement, static_cast<std::size_t>(i), false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, static_cast<std::size_t>(rule.length), true};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  // A replacement takes three bytes, so a lone bad byte grows the text by two; the 8 spare bytes
  // cover four of those before the string must grow.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      append_utf8(out, replacement);
    }
    i += d.length;
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time: each is one scalar value.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      // memcpy reads the eight bytes at any alignment. The mask then tests the top bit of each
      // byte, so byte order does not matter.
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        count += 8;
        continue;
      }
    }
    i += decode(text, i).length;
    ++count;
  }
  return count;
}

std::string_view cut(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // A count beyond the end returns the whole text, and an ill-formed subpart uses up one of the
  // count.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode(text, i).length;
  return text.substr(0, i);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // These 11 code points and the 14 cases above make up the 25.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    if (!d.valid || !is_white_space(d.scalar)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward and remember where the last non-white-space character ended, so ill-formed
  // bytes are judged exactly as a forward decode judges them.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    i += d.length;
    // For "a b  " end becomes 1, then 3, and the last two spaces leave it there. A text of white
    // space alone keeps end at 0.
    if (!d.valid || !is_white_space(d.scalar)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    // A lone byte 85 is ill-formed and is not the control U+0085, which is written C2 85.
    if (d.valid && is_control(d.scalar)) return true;
    i += d.length;
  }
  return false;
}

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (!d.valid) {
      append_utf8(out, replacement);
    } else if (!is_control(d.scalar)) {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(valid);
  // Works on the whole string because a mapping can depend on its neighbours, as with final sigma.
  // The root locale keeps the result independent of the machine's settings, and the byte length
  // may change.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences are 0x80 or higher and fall outside A–Z, so valid UTF-8 stays
    // valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace common::unicode
