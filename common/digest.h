#pragma once

#include <string>
#include <string_view>

namespace common::digest {

/// The SHA-256 digest of `data` as 64 lowercase hexadecimal digits. Chat media ids, role snapshots
/// and profile authority checks all name content this way, so equal bytes always give equal text.
std::string sha256_hex(std::string_view data);

/// True when `text` is exactly 64 lowercase hexadecimal digits, the form `sha256_hex` produces.
bool is_sha256_hex(std::string_view text);

}  // namespace common::digest
