#pragma once

#include <cstdint>
#include <string_view>

namespace common::validation {

/// The default port of the local chat server.
std::uint16_t local_server_port();

/// True when `text` is well-formed UTF-8: shortest forms only, no surrogate code points, nothing
/// above U+10FFFF.
bool is_utf8(std::string_view text);

}  // namespace common::validation
