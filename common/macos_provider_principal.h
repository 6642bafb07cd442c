#pragma once

// The verified user whose home folder anchors the provider sandbox. The home comes from the user
// database, never from the HOME variable, and only a normal user (not root, effective and real
// user the same) is accepted.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::macos_provider_principal {

/// The provider capacity folder, relative to the user's home; provider images live in its
/// subfolder "images".
inline constexpr std::string_view kCapacityFolder =
    "Library/Application Support/Quillmarsh/NativeProviderCapacity/MacNoForkV1";

/// The effective user's home folder from the user database.
std::expected<std::filesystem::path, std::string> home();

/// The effective user's account name.
std::expected<std::string, std::string> user_name();

/// `home` joined with the provider capacity folder.
std::expected<std::filesystem::path, std::string> base();

}  // namespace common::macos_provider_principal
