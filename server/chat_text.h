#pragma once

#include <string>
#include <string_view>

// Text rules the chat hub applies to names, captions and file names it receives.
namespace server::chat_text {

/// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

/// True when `text` holds nothing but Unicode white space (the White_Space property); the empty
/// text counts as blank. Only meaningful for valid UTF-8.
bool is_blank(std::string_view text);

/// True when `text` holds a control character: U+0000 to U+001F or U+007F to U+009F.
bool has_control_character(std::string_view text);

/// `text` with ASCII letters A to Z turned into a to z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

/// True when `a` and `b` are equal with ASCII letters compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace server::chat_text
