#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace common::managed_connections {

/// A random identifier: `prefix`, "-" and 32 lowercase hexadecimal digits made from 16 bytes of
/// the system's secure random source ("tools-…" for tool-server tokens, "tab-…", "image-…"). The
/// prefix must be 1 to 20 ASCII letters, digits or "-".
std::expected<std::string, std::string> new_id(std::string_view prefix);

}  // namespace common::managed_connections
