#pragma once

// Turns a provider choice (an absolute path or a bare command name such as "codex" or "claude")
// into one verified executable file. Only a fixed, documented list of folders is searched, never a
// shell; a package launcher script gives way to the native executable inside its package.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::executable_discovery {

/// What the first bytes of a file say it is.
enum class HeaderKind {
  arm64,      // thin 64-bit Mach-O for 64-bit Arm, or universal with only that recognised slice
  x86_64,     // thin 64-bit Mach-O for x86-64, or universal with only that recognised slice
  universal,  // universal image with both a 64-bit Arm and an x86-64 slice
  script,     // starts with "#!"
  other,
};

/// How many leading bytes `format` looks at.
inline constexpr std::size_t kHeaderBytes = 520;
/// The Arm platform word and target triple of the providers' npm packages.
inline constexpr std::string_view kPlatformWord = "darwin-arm64";
inline constexpr std::string_view kTargetTriple = "aarch64-apple-darwin";

/// The canonical path of a regular file with an execute bit, or why not.
std::expected<std::filesystem::path, std::string> checked(const std::filesystem::path& path);

/// An absolute path is checked as it is; a bare name is looked up in `folders` (at most the first
/// 128), the first checked match wins.
std::expected<std::filesystem::path, std::string> resolve(std::string_view name,
                                                          const std::vector<std::filesystem::path>& folders);

/// The provider search folders: the user's tool folders and the system ones, the installed Node
/// versions (greatest name first), then the first 64 absolute PATH entries; no folder twice.
std::vector<std::filesystem::path> mac_directories(const std::filesystem::path& home,
                                                   const std::optional<std::string>& path_value);

/// The executable to run for a provider name or path, from HOME and PATH: the native executable
/// in the provider's package when there is one, otherwise the resolved file.
std::expected<std::filesystem::path, std::string> mac_provider(std::string_view name);

/// The native executable for `name` ("codex" or "claude"): the resolved file itself when it is
/// native, otherwise the first native candidate in its npm package layout; nothing if none.
std::optional<std::filesystem::path> mac_native_provider(std::string_view name,
                                                         const std::filesystem::path& resolved);

/// Classifies the first bytes of a file (up to 520).
HeaderKind format(std::string_view bytes);

/// True for a 64-bit ELF executable or shared object for this machine's processor, in its byte
/// order.
bool is_host_elf(std::string_view bytes);

/// A native executable of this machine: a 64-bit Arm Mach-O or universal image; on a non-Mac
/// host also an ELF executable of the host's processor, so that real programs can run here.
bool is_native_executable(std::string_view bytes);

}  // namespace common::executable_discovery
