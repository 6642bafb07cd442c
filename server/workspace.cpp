#include "server/workspace.h"

#include <sys/stat.h>

#include <cerrno>

namespace server {

namespace {

// Far above what the history caps let a workspace grow to; only guards against reading
// something that is not a workspace at all (a device, a runaway file) into memory.
constexpr std::size_t kMaxWorkspaceBytes = std::size_t{8} << 30;

}  // namespace

common::file_io::Reclaimer& workspace_reclaimer() {
  // Never destroyed: a rewrite may still hand it a file while the process ends (start-up removes
  // what it had no time to).
  static auto* reclaimer = new common::file_io::Reclaimer();
  return *reclaimer;
}

std::filesystem::path workspace_temp_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("tmp");
}

std::filesystem::path workspace_backup_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.bak");
}

std::filesystem::path workspace_backup_temp_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.bak.tmp");
}

std::filesystem::path workspace_backup_aside_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.bak.old");
}

std::expected<Store, std::string> load_workspace(const std::filesystem::path& path) {
  auto bytes = common::file_io::read_file(path, kMaxWorkspaceBytes);
  if (!bytes) {
    if (bytes.error().code == ENOENT) return Store{};
    return std::unexpected(bytes.error().message());
  }
  auto store = read_store(*bytes);
  if (!store) {
    return std::unexpected("Could not read " + path.string() + ": " + store.error() +
                           ". Restore its backup before starting.");
  }
  return store;
}

std::expected<void, std::string> write_workspace(const std::filesystem::path& path, std::string_view bytes,
                                                 common::file_io::FileSystem& files) {
  return write_workspace(path, std::span(&bytes, 1), files);
}

std::expected<void, std::string> write_workspace(const std::filesystem::path& path,
                                                 std::span<const std::string_view> pieces,
                                                 common::file_io::FileSystem& files) {
  const common::file_io::ReplaceOptions options{workspace_temp_path(path), workspace_backup_path(path),
                                                workspace_backup_temp_path(path), workspace_backup_aside_path(path),
                                                &workspace_reclaimer()};
  auto replaced = common::file_io::replace_file(path, pieces, options, files);
  if (replaced) return {};
  const auto& error = replaced.error();
  switch (error.step) {
    case common::IoError::Step::folder:
    case common::IoError::Step::read:
      return std::unexpected(error.message());
    case common::IoError::Step::write:
      return std::unexpected("Could not save task/history data: " + error.message());
    case common::IoError::Step::backup:
      return std::unexpected("Could not back up task/history data: " + error.message());
    case common::IoError::Step::commit:
      return std::unexpected("Could not commit task/history data: " + error.message());
  }
  return std::unexpected(error.message());
}

void repair_workspace_files(const std::filesystem::path& path, common::file_io::FileSystem& files) {
  struct stat current{};
  if (files.stat(path.c_str(), &current) != 0) return;
  // The rename that would have made it the workspace never happened.
  files.unlink(workspace_temp_path(path).c_str());
  // An older backup set aside, or another name of the backup: never a version start-up needs.
  files.unlink(workspace_backup_aside_path(path).c_str());
  const auto backup = workspace_backup_path(path);
  const auto staged = workspace_backup_temp_path(path);
  bool renamed = false;
  if (struct stat link{}; files.stat(staged.c_str(), &link) == 0) {
    // Another name of the workspace, or a copy of it: the rewrite stopped before its rename.
    // Different whole content: the rewrite took place and this is the version before it.
    bool previous = false;
    if (S_ISREG(link.st_mode) && (link.st_dev != current.st_dev || link.st_ino != current.st_ino)) {
      auto staged_bytes = common::file_io::read_file(staged, kMaxWorkspaceBytes, files);
      auto current_bytes = common::file_io::read_file(path, kMaxWorkspaceBytes, files);
      previous = staged_bytes && current_bytes && *staged_bytes != *current_bytes && read_store(*staged_bytes);
    }
    renamed = previous && files.rename(staged.c_str(), backup.c_str()) == 0;
    if (!renamed) files.unlink(staged.c_str());
  }
  if (struct stat kept{}; !renamed && files.stat(backup.c_str(), &kept) != 0 && errno == ENOENT) {
    // No backup at all (killed under an older release, or never rewritten since the first
    // start): the workspace, which just loaded, is the best one there is.
    bool staged_now = files.link(path.c_str(), staged.c_str()) == 0;
    if (!staged_now) {
      auto bytes = common::file_io::read_file(path, kMaxWorkspaceBytes, files);
      staged_now = bytes && common::file_io::create_private_file(staged, *bytes, files);
    }
    renamed = staged_now && files.rename(staged.c_str(), backup.c_str()) == 0;
    if (staged_now && !renamed) files.unlink(staged.c_str());
  }
  if (renamed) common::file_io::sync_folder(path.parent_path(), files);
}

}  // namespace server
