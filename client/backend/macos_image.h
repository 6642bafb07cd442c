#pragma once

// The private provider image: a provider executable is never run from where it was found. Its
// bytes are copied through the pinned descriptor into an owner-only store, named by their
// SHA-256 ("<base>/images/<digest>.provider"), made read-only and marked immutable, with the
// quarantine attribute carried over; an image already there is verified in full and reused.
//
// On Linux the Mac file calls become: the quarantine attribute "user.com.apple.quarantine"; the
// user-immutable flag (which a normal user cannot set here) the attribute
// "user.quillmarsh.immutable" = "1", which like the flag stops accidental change and which the
// owner can clear, while the provider cannot (its mount of the folder is read-only); the
// exclusive rename renameat2 with RENAME_NOREPLACE; the full sync fsync of file and folder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "client/backend/pinned_provider.h"

namespace client::backend::macos_image {

/// The one sentence of every failure of the preparation itself.
inline constexpr std::string_view refusal =
    "The native Mac provider image could not be prepared safely. No model request was started.";
inline constexpr std::string_view npm_wrapper =
    "Mac agents require the provider's native Mac executable, rather than an npm script wrapper.";
/// The largest executable, in bytes.
inline constexpr std::uint64_t max_executable = 536870912;
/// The largest quarantine attribute value, in bytes.
inline constexpr std::size_t max_quarantine = 4096;
/// The attribute names on this system.
inline constexpr const char* quarantine_attribute = "user.com.apple.quarantine";
inline constexpr const char* immutable_attribute = "user.quillmarsh.immutable";

/// Copies (or reuses) the image of `source` and gives the image pinned. Blocking file work.
std::expected<PinnedProvider, std::string> prepare(PinnedProvider source);

/// The quarantine attribute of an open file: its bytes, nothing when it has none (also on a file
/// system without attributes), or the refusal.
std::expected<std::optional<std::string>, std::string> quarantine(int fd);

/// The refusal for an operating-system error, for a path holding a NUL byte, and for a fixed
/// condition: each drops its detail.
std::string refused(std::error_code error);
std::string refused(std::string_view path_with_nul);
std::string refused();

}  // namespace client::backend::macos_image
