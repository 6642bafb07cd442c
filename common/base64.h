#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::base64 {

/// Standard base64 (RFC 4648 alphabet with "+" and "/") with "=" padding to a multiple of four.
std::string encode(std::string_view bytes);

/// Strict standard base64: the RFC 4648 alphabet with "+" and "/", canonical "=" padding (the
/// length is a multiple of four), no white space or line breaks, and zero bits after the last
/// encoded byte. Anything else gives nothing, so one payload has exactly one accepted text.
std::optional<std::string> decode(std::string_view text);

}  // namespace common::base64
