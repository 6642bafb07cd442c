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

/// Replaces the workspace file with `bytes`: writes and syncs a fresh "workspace.tmp", links the
/// current version as "workspace.json.bak.tmp", renames the new file into place, renames the link
/// over "workspace.json.bak" and syncs the folder. No file that ever was "workspace.json" is
/// written into again, so a reader (a backup tool, `cp`) always reads one whole version, and the
/// backup exists at every instant once there was a previous version. The older backup that the
/// link replaces is first linked as "workspace.json.bak.old", so that the rename frees nothing,
/// and `workspace_reclaimer()` removes that name (freeing its blocks) once the rewrite has
/// returned: the caller never waits for the blocks to be given back. Files are created 0600 and
/// missing folders 0700: the workspace holds direct messages.
/// `files` is the file layer's system (a fake in tests).
std::expected<void, std::string> write_workspace(const std::filesystem::path& path, std::string_view bytes,
                                                 common::file_io::FileSystem& files = common::file_io::system_files());
/// The same with the content given as pieces (gathered writes).
std::expected<void, std::string> write_workspace(const std::filesystem::path& path,
                                                 std::span<const std::string_view> pieces,
                                                 common::file_io::FileSystem& files = common::file_io::system_files());

/// Puts the files beside a workspace that loaded back in order after a rewrite was cut short
/// (the process killed): removes a left-over "workspace.tmp" and "workspace.json.bak.old" (an
/// older backup set aside, never read); a left-over "workspace.json.bak.tmp" that is the
/// workspace's own content (the rewrite never took place) is removed, one that holds
/// another whole version (the rewrite took place, the backup was not yet renamed) becomes the
/// backup; and a missing backup is made from the workspace, so that there is one again. Best
/// effort: a failure here leaves the files as they are and the next rewrite makes the backup.
/// Does nothing when there is no workspace file.
void repair_workspace_files(const std::filesystem::path& path,
                            common::file_io::FileSystem& files = common::file_io::system_files());

/// Removes the older backups the workspace rewrites set aside, on a thread of its own; one for
/// the process, started by the first rewrite that sets one aside.
common::file_io::Reclaimer& workspace_reclaimer();

/// The temporary and backup names beside a workspace path, the name the backup's new link has
/// until it replaces the backup, and the name the older backup has from then until it is removed.
std::filesystem::path workspace_temp_path(const std::filesystem::path& path);
std::filesystem::path workspace_backup_path(const std::filesystem::path& path);
std::filesystem::path workspace_backup_temp_path(const std::filesystem::path& path);
std::filesystem::path workspace_backup_aside_path(const std::filesystem::path& path);

}  // namespace server
