#pragma once

// Text helpers shared by every record rule: how long a text is, where it may be cut, what counts
// as white space or as a control character, and full lowercasing.
//
// Texts are UTF-8. "Characters" are Unicode scalar values. Functions that take a text that may not
// be valid UTF-8 say what they do with ill-formed bytes; the rules that count characters check
// validity first (records read from JSON or TOML are always valid).

#include <cstddef>
#include <string>
#include <string_view>

namespace common::unicode {

/// One decoded scalar value and the number of bytes it took. Ill-formed input decodes as
/// U+FFFD covering one maximal ill-formed subpart (the lengths WHATWG and ICU use), so a
/// loop over `decode` always advances and replaces the same bytes that `to_valid_utf8` does.
struct Decoded {
  char32_t scalar;
  std::size_t length;  ///< at least 1 while bytes remain
  bool valid;          ///< false when `scalar` stands in for ill-formed bytes
};

/// Decodes the scalar value at byte `offset` of `text`; `offset` must be below `text.size()`.
Decoded decode(std::string_view text, std::size_t offset);

/// Appends the UTF-8 form of `scalar` (which must be a scalar value) to `out`.
void append_utf8(std::string& out, char32_t scalar);

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

/// `text` with every maximal ill-formed subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

/// Number of scalar values in `text` (an ill-formed subpart counts as one, like its U+FFFD).
std::size_t scalar_count(std::string_view text);

/// The longest prefix of `text` holding at most `count` scalar values; never splits a sequence.
std::string_view cut(std::string_view text, std::size_t count);

/// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t c);

/// `text` without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

/// True when nothing is left of `text` once trimmed of White_Space.
bool is_blank(std::string_view text);

/// A control character: U+0000 to U+001F or U+007F to U+009F (general category Cc). Format
/// characters (Cf) such as U+200B or U+FEFF are not control characters here.
bool is_control(char32_t c);

/// True when some scalar value of `text` is a control character.
bool has_control(std::string_view text);

/// `text` with its control characters dropped (ill-formed bytes become U+FFFD).
std::string without_controls(std::string_view text);

/// Full Unicode lowercasing with the root locale (so "İ" becomes "i̇" and "ẞ" becomes "ß").
/// Ill-formed bytes become U+FFFD first.
std::string to_lower(std::string_view text);

/// ASCII-only lowercasing: bytes A–Z become a–z, every other byte is kept.
std::string ascii_lower(std::string_view text);

/// Whether two texts are equal once bytes A–Z are taken as a–z (every other byte compares as
/// itself, so "É" never equals "é").
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace common::unicode
