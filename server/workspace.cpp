#include "server/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace server {

namespace {

std::string system_text(int error) { return std::strerror(error); }

// Creates `dir` and its missing parents, each 0700. Returns 0 or the errno of the failure.
int create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (int err = create_private_dirs(dir.parent_path())) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Writes all of `bytes` to `fd`; returns 0 or errno.
int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes a new private file with `bytes` and syncs it; returns 0 or errno.
int write_synced_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int err = 0;
  // An older file of that name may have been created with wider permissions.
  if (::fchmod(fd, 0600) != 0) err = errno;
  if (!err) err = write_all(fd, bytes);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

// Copies `from` to `to` (0600); returns 0 or errno.
int copy_private_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::string bytes;
  char chunk[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(in);
  if (err) return err;
  return write_synced_file(to, bytes);
}

// Makes `backup` hold the current content of `path`. A hard link shares the old file's data
// without copying it, and the rename that follows gives `path` a new file, so the link keeps
// exactly the previous version. File systems without hard links get a copy.
int back_up(const std::filesystem::path& path, const std::filesystem::path& backup) {
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    // Not removable as a file (a folder, say): the copy below reports the real failure.
  }
  if (::link(path.c_str(), backup.c_str()) == 0) return 0;
  return copy_private_file(path, backup);
}

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path workspace_temp_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("tmp");
}

std::filesystem::path workspace_backup_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.bak");
}

std::expected<Store, std::string> load_workspace(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Store{};
    return std::unexpected(system_text(errno));
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(system_text(err));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto store = read_store(bytes);
  if (!store) {
    return std::unexpected("Could not read " + path.string() + ": " + store.error() +
                           ". Restore its backup before starting.");
  }
  return store;
}

std::expected<void, std::string> write_workspace(const std::filesystem::path& path, std::string_view bytes) {
  auto dir = path.parent_path();
  if (int err = create_private_dirs(dir)) return std::unexpected(system_text(err));
  auto temp = workspace_temp_path(path);
  if (int err = write_synced_file(temp, bytes)) {
    return std::unexpected("Could not save task/history data: " + system_text(err));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (int err = back_up(path, workspace_backup_path(path))) {
      return std::unexpected("Could not back up task/history data: " + system_text(err));
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected("Could not commit task/history data: " + system_text(errno));
  }
  // Without this the rename may not survive a power loss.
  sync_directory(dir);
  return {};
}

}  // namespace server
