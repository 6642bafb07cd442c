// The workspace file "workspace.json": loading it at start-up and rewriting it whole, safely.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "server/store.h"

namespace server {

/// Loads the store. A missing file gives an empty store; another read error gives the system's
/// text; an undecodable file gives "Could not read <path>: <error>. Restore its backup before
/// starting.".
std::expected<Store, std::string> load_workspace(const std::filesystem::path& path);

/// Replaces the workspace file with `bytes`: writes and syncs "workspace.tmp", keeps the previous
/// version as "workspace.json.bak", renames the new file into place and syncs the folder. Files
/// are created 0600 and missing folders 0700: the workspace holds direct messages.
/// `files` is the file layer's system (a fake in tests).
std::expected<void, std::string> write_workspace(const std::filesystem::path& path, std::string_view bytes,
                                                 common::file_io::FileSystem& files = common::file_io::system_files());
/// The same with the content given as pieces (gathered writes). Both reuse the file of the backup
/// they replace for the new version (see `ReplaceOptions::reuse_backup`): a rewrite frees and
/// allocates nothing.
std::expected<void, std::string> write_workspace(const std::filesystem::path& path,
                                                 std::span<const std::string_view> pieces,
                                                 common::file_io::FileSystem& files = common::file_io::system_files());

/// The temporary and backup names beside a workspace path.
std::filesystem::path workspace_temp_path(const std::filesystem::path& path);
std::filesystem::path workspace_backup_path(const std::filesystem::path& path);

}  // namespace server
