#include "server/workspace.h"

#include <cerrno>

namespace server {

namespace {

// Far above what the history caps let a workspace grow to; only guards against reading
// something that is not a workspace at all (a device, a runaway file) into memory.
constexpr std::size_t kMaxWorkspaceBytes = std::size_t{8} << 30;

}  // namespace

std::filesystem::path workspace_temp_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("tmp");
}

std::filesystem::path workspace_backup_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.bak");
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
  const common::file_io::ReplaceOptions options{workspace_temp_path(path), workspace_backup_path(path), true};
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

}  // namespace server
