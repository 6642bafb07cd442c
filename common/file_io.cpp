#include "common/file_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace common {

std::string IoError::message() const { return std::strerror(code); }

}  // namespace common

namespace common::file_io {

namespace {

class RealFileSystem final : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  ssize_t writev(int fd, const struct iovec* pieces, int count) override { return ::writev(fd, pieces, count); }
  int fsync(int fd) override { return ::fsync(fd); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fstat(int fd, struct stat* info) override { return ::fstat(fd, info); }
  int stat(const char* path, struct stat* info) override { return ::stat(path, info); }
  int close(int fd) override { return ::close(fd); }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int link(const char* from, const char* to) override { return ::link(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
};

std::unexpected<IoError> failure(IoError::Step step, int code = errno) { return std::unexpected(IoError{code, step}); }

// Closes a descriptor that was written to through `files`: a failing close can mean lost data.
std::expected<void, IoError> close_written(UniqueFd& fd, FileSystem& files) {
  if (files.close(fd.release()) != 0 && errno != EINTR) return failure(IoError::Step::write);
  return {};
}

// The descriptor is closed through `files` on every path, so a fake sees each close.
struct Closer {
  FileSystem& files;
  UniqueFd& fd;
  ~Closer() {
    if (fd) files.close(fd.release());
  }
};

std::filesystem::path unique_temporary(const std::filesystem::path& path) {
  static std::atomic<unsigned long long> counter{0};
  return path.parent_path() / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), ++counter);
}

// Writes, syncs and closes a fresh owner-only file at `path` opened with `flags`.
std::expected<void, IoError> write_synced(const std::filesystem::path& path, int flags,
                                          std::span<const std::string_view> bytes, FileSystem& files) {
  UniqueFd fd(files.open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failure(IoError::Step::write);
  Closer closer{files, fd};
  // A file of that name left by an earlier run may have been created with wider permissions.
  if (files.fchmod(fd.get(), 0600) != 0) return failure(IoError::Step::write);
  if (auto written = write_all(fd.get(), bytes, files); !written) return written;
  if (files.fsync(fd.get()) != 0) return failure(IoError::Step::write);
  return close_written(fd, files);
}

// Whether the folder's file system has more than twice `length` bytes free (false when that
// cannot be told).
bool room_for(const std::filesystem::path& folder, std::size_t length, FileSystem& files) {
  struct statvfs info{};
  if (files.statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return false;
  const auto free = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
  return free / 2 > length;
}

// Links (or, without hard links, copies) the current content of `path` under `staged`, the name
// it has until it replaces `backup`. A backup that cannot be replaced by a file (a folder) fails
// here, before the target changes.
std::expected<void, IoError> stage_backup(const std::filesystem::path& path, const std::filesystem::path& backup,
                                          const std::filesystem::path& staged, FileSystem& files) {
  struct stat kept{};
  if (files.stat(backup.c_str(), &kept) == 0 && S_ISDIR(kept.st_mode)) return failure(IoError::Step::backup, EISDIR);
  // Whatever is left at this name (a rewrite cut short) is only another name of some version.
  files.unlink(staged.c_str());
  if (files.link(path.c_str(), staged.c_str()) == 0) return {};
  auto current = read_file(path, static_cast<std::size_t>(-1), files);
  if (!current) return failure(IoError::Step::backup, current.error().code);
  const std::string_view whole(*current);
  if (auto copied = write_synced(staged, O_EXCL, std::span(&whole, 1), files); !copied) {
    return failure(IoError::Step::backup, copied.error().code);
  }
  return {};
}

}  // namespace

int FileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

ssize_t FileSystem::writev(int fd, const struct iovec* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    if (pieces[i].iov_len > 0) return write(fd, pieces[i].iov_base, pieces[i].iov_len);
  }
  return 0;
}

int FileSystem::statvfs(const char* path, struct statvfs* info) { return ::statvfs(path, info); }

Reclaimer::~Reclaimer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Reclaimer::take(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(path));
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
}

void Reclaimer::settle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.empty() && !removing_; });
}

bool Reclaimer::holding() {
  std::lock_guard lock(mutex_);
  return !waiting_.empty() || removing_;
}

void Reclaimer::run() {
  // Named so that a profile tells its work from the writer's.
  pthread_setname_np(pthread_self(), "reclaimer");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    const auto path = std::move(waiting_.front());
    waiting_.pop_front();
    removing_ = true;
    lock.unlock();
    // The file's last name: its blocks are given back here. A failure leaves it for the next
    // replacement, which removes a file left at that name before it links one there.
    ::unlink(path.c_str());
    lock.lock();
    removing_ = false;
    changed_.notify_all();
  }
}

FileSystem& system_files() {
  static RealFileSystem real;
  return real;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t limit,
                                              FileSystem& files) {
  UniqueFd fd(files.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd) return failure(IoError::Step::read);
  Closer closer{files, fd};
  std::string bytes;
  struct stat info{};
  if (files.fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size > limit) return failure(IoError::Step::read, EFBIG);
    bytes.reserve(static_cast<std::size_t>(size));
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = files.read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(IoError::Step::read);
    }
    if (n == 0) break;
    // The size seen at the start is only a hint: the file may grow while it is read.
    if (static_cast<std::size_t>(n) > limit - bytes.size()) return failure(IoError::Step::read, EFBIG);
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes, FileSystem& files) {
  while (!bytes.empty()) {
    const ssize_t n = files.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(IoError::Step::write);
    }
    if (n == 0) return failure(IoError::Step::write, EIO);  // no progress: never loop forever
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::span<const std::string_view> pieces, FileSystem& files) {
  constexpr std::size_t kMaxPieces = 1024;  // IOV_MAX on Linux
  std::size_t next = 0;      // the first piece not yet written completely
  std::size_t written = 0;   // bytes of that piece already written
  std::vector<struct iovec> batch;
  batch.reserve(std::min(pieces.size(), kMaxPieces));
  while (next < pieces.size()) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < kMaxPieces; ++i) {
      const std::size_t skip = i == next ? written : 0;
      if (pieces[i].size() == skip) continue;
      batch.push_back({const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip});
    }
    if (batch.empty()) break;
    const ssize_t n = files.writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(IoError::Step::write);
    }
    if (n == 0) return failure(IoError::Step::write, EIO);  // no progress: never loop forever
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - written) {
      left -= pieces[next].size() - written;
      written = 0;
      ++next;
    }
    written += left;
  }
  return {};
}

std::expected<void, IoError> create_private_folders(const std::filesystem::path& folder, FileSystem& files) {
  if (folder.empty()) return {};
  struct stat info{};
  if (files.stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return failure(IoError::Step::folder, ENOTDIR);
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_private_folders(folder.parent_path(), files); !parent) return parent;
  }
  if (files.mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failure(IoError::Step::folder);
  return {};
}

std::expected<void, IoError> create_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                 FileSystem& files) {
  auto written = write_synced(path, O_EXCL, std::span(&bytes, 1), files);
  // EEXIST means somebody else's file is there: it is not ours to remove.
  if (!written && written.error().code != EEXIST) files.unlink(path.c_str());
  return written;
}

std::expected<void, IoError> append_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                 FileSystem& files) {
  UniqueFd fd(files.open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failure(IoError::Step::write);
  Closer closer{files, fd};
  if (auto written = write_all(fd.get(), bytes, files); !written) return written;
  return close_written(fd, files);
}

void sync_folder(const std::filesystem::path& folder, FileSystem& files) {
  UniqueFd fd(files.open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return;
  Closer closer{files, fd};
  files.fsync(fd.get());
}

std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                          const ReplaceOptions& options, FileSystem& files) {
  return replace_file(path, std::span(&bytes, 1), options, files);
}

std::expected<void, IoError> replace_file(const std::filesystem::path& path,
                                          std::span<const std::string_view> bytes, const ReplaceOptions& options,
                                          FileSystem& files) {
  const auto folder = path.parent_path();
  if (auto made = create_private_folders(folder, files); !made) return made;
  const auto temporary = options.temporary ? *options.temporary : unique_temporary(path);
  struct stat info{};
  const bool exists = files.stat(path.c_str(), &info) == 0;
  if (options.reclaim && options.reclaim->holding()) {
    // An older backup set aside takes disk space until it is removed; on a disk short of room
    // it goes before the new file takes more.
    std::size_t length = 0;
    for (const auto& piece : bytes) length += piece.size();
    if (!room_for(folder, length, files)) options.reclaim->settle();
  }
  // A fresh file every time: whatever is left at that name (by a run that was killed) is never
  // written into, as some reader may still have it open as an older version.
  files.unlink(temporary.c_str());
  if (auto written = write_synced(temporary, O_EXCL, bytes, files); !written) {
    files.unlink(temporary.c_str());
    return written;
  }
  // The previous version's new name. Not needed when the backup already is the target's file
  // (left so by an older release whose rename failed after the link).
  std::optional<std::filesystem::path> staged;
  if (options.backup && exists) {
    struct stat kept{};
    const bool same = files.stat(options.backup->c_str(), &kept) == 0 && kept.st_dev == info.st_dev &&
                      kept.st_ino == info.st_ino;
    if (!same) {
      staged = options.backup_temporary ? *options.backup_temporary : unique_temporary(*options.backup);
      if (auto kept_now = stage_backup(path, *options.backup, *staged, files); !kept_now) {
        files.unlink(temporary.c_str());
        files.unlink(staged->c_str());
        return kept_now;
      }
    }
  }
  // The older backup keeps a name after the rename below replaces it, so that the rename frees
  // nothing; the reclaimer removes that name once this replacement is done.
  std::optional<std::filesystem::path> aside;
  if (staged && options.backup_aside && options.reclaim) {
    // One set aside by the replacement before may still be waiting for its removal.
    if (options.reclaim->holding()) options.reclaim->settle();
    // Whatever is left at that name (a replacement cut short, a removal that failed) is an older
    // backup or another name of this one.
    files.unlink(options.backup_aside->c_str());
    struct stat older{};
    if (files.stat(options.backup->c_str(), &older) == 0 && S_ISREG(older.st_mode) && older.st_nlink == 1 &&
        files.link(options.backup->c_str(), options.backup_aside->c_str()) == 0) {
      aside = options.backup_aside;
    }
  }
  if (files.rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    files.unlink(temporary.c_str());
    if (staged) files.unlink(staged->c_str());
    if (aside) files.unlink(aside->c_str());  // the backup still has its own name: nothing is freed
    return failure(IoError::Step::commit, code);
  }
  // Until this rename the backup is the version before the previous one: older, still whole.
  if (staged) (void)files.rename(staged->c_str(), options.backup->c_str());
  // Without this the renames may not survive a power loss.
  sync_folder(folder, files);
  if (aside) options.reclaim->take(*aside);
  return {};
}

}  // namespace common::file_io
