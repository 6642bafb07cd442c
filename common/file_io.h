// The file layer: whole-file reads with a size limit, complete writes, private files and folders,
// appends, and the safe replacement of a file (fresh temporary file, sync, rename, folder sync,
// with an optional backup of the previous version, the older backup freed off the caller's
// thread). Every system call goes through a `FileSystem`, so tests can make one step fail, or a
// write stop half-way, exactly where they want.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"

namespace common {

/// A failed file operation: the system's error number and the step it failed in, so that callers
/// can build their own sentence ("Could not save …: " + `message()`).
struct IoError {
  enum class Step : std::uint8_t {
    read,    // opening or reading an existing file
    folder,  // creating a folder on the way
    write,   // creating, writing or syncing the new file
    backup,  // keeping the previous version
    commit,  // renaming the new file into place
  };
  int code = 0;  // an errno value
  Step step = Step::write;

  /// The system's text for `code`.
  std::string message() const;
};

}  // namespace common

namespace common::file_io {

/// The system calls of the file layer. Each behaves like the POSIX call of its name: -1 (or a
/// negative count) with `errno` set on failure.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  /// A gathered write. The default writes the first non-empty piece through `write`, so a
  /// system that only knows `write` (a fake) still sees every byte.
  virtual ssize_t writev(int fd, const struct iovec* pieces, int count);
  virtual int fsync(int fd) = 0;
  /// Sets a file's length; the default is the system's call.
  virtual int ftruncate(int fd, off_t length);
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fstat(int fd, struct stat* info) = 0;
  virtual int stat(const char* path, struct stat* info) = 0;
  virtual int close(int fd) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int link(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  /// The free space of the file system holding `path`; the default is the system's call.
  virtual int statvfs(const char* path, struct statvfs* info);
};

/// The real system, shared by the whole process.
FileSystem& system_files();

/// The whole content of the file at `path`. A file longer than `limit` bytes is refused with
/// EFBIG and nothing of it is kept; every failure has the step `read`.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t limit,
                                              FileSystem& files = system_files());

/// Writes all of `bytes` to `fd`, retrying short writes and interruptions; step `write`.
std::expected<void, IoError> write_all(int fd, std::string_view bytes, FileSystem& files = system_files());
/// The same for pieces written one after another, in gathered writes; step `write`.
std::expected<void, IoError> write_all(int fd, std::span<const std::string_view> pieces,
                                       FileSystem& files = system_files());

/// Creates `folder` and its missing parents, each owner-only (0700); folders that exist are left
/// as they are. A path that exists as something else fails with ENOTDIR. Step `folder`.
std::expected<void, IoError> create_private_folders(const std::filesystem::path& folder,
                                                    FileSystem& files = system_files());

/// Creates a new owner-only (0600) file at `path`, which must not exist yet (a symbolic link there
/// counts as existing and is never followed), writes `bytes` and syncs it. On failure the partial
/// file is removed. Step `write`.
std::expected<void, IoError> create_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                 FileSystem& files = system_files());

/// Appends `bytes` to the owner-only file at `path`, creating it 0600; a symbolic link at `path`
/// is refused (ELOOP). Step `write`.
std::expected<void, IoError> append_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                 FileSystem& files = system_files());

/// Syncs a folder, so that a rename inside it survives a power loss. Best effort: some file
/// systems cannot sync folders, and the rename it protects has already happened.
void sync_folder(const std::filesystem::path& folder, FileSystem& files = system_files());

/// Removes, on a thread of its own, the files a replacement set aside: another name of the older
/// backup, made so that the rename that replaces the backup does not take the file's last name.
/// Removing the last name of a large file gives its blocks back, which costs about as much as
/// writing it; a replacement that leaves that here never waits for it.
class Reclaimer {
 public:
  Reclaimer() = default;
  /// Removes what is still waiting and ends the thread.
  ~Reclaimer();
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  /// Removes the file at `path` on the reclaimer's thread (started by the first call), with the
  /// system's own call: no `FileSystem` is used from there.
  void take(std::filesystem::path path);
  /// Returns once every file taken so far is removed.
  void settle();
  /// Whether a file taken earlier is still there to be removed.
  bool holding();

 private:
  void run();
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::filesystem::path> waiting_;
  bool removing_ = false;  // the thread is removing one it took from `waiting_`
  bool stopping_ = false;
  std::thread thread_;
};

struct ReplaceOptions {
  /// The temporary file the new content is written to, in the same folder as the target. Absent:
  /// a name of its own for each call (".<name>.tmp-<process>-<n>"), so that concurrent writers of
  /// one target never share a temporary file.
  std::optional<std::filesystem::path> temporary = std::nullopt;
  /// Where the previous version is kept, when the target exists: a hard link to it (no copy of
  /// the data; the rename then gives the target a new file), or an owner-only copy on a file
  /// system without hard links. The link or copy is made under `backup_temporary` before the new
  /// version is renamed into place, and renamed over the backup after it, so that the backup
  /// exists at every instant once there was a previous version.
  std::optional<std::filesystem::path> backup = std::nullopt;
  /// The name the previous version's link or copy has until it replaces the backup, beside it.
  /// Absent: a name of its own for each call, like the temporary file's.
  std::optional<std::filesystem::path> backup_temporary = std::nullopt;
  /// The older backup's other name while it is being replaced, beside the backup, removed by
  /// `reclaim` once the replacement is done: with both set, the older backup is linked there
  /// just before the rename that replaces it, so that the rename frees none of its blocks. A
  /// file left at this name (a replacement cut short) is another name of an older backup and is
  /// removed. Without hard links the renames free the older versions as before.
  std::optional<std::filesystem::path> backup_aside = std::nullopt;
  /// Removes the older backup set aside once the replacement is done, off the caller's thread. When
  /// the folder's file system has less than twice the new content free, the replacement first
  /// waits until what it still holds is removed.
  Reclaimer* reclaim = nullptr;
};

/// Replaces the file at `path` with `bytes`: creates the missing folders (0700), writes and syncs
/// a new temporary file (0600, never through a symbolic link; a file left at that name is removed
/// first, never written into), links or copies the target under the backup's temporary name,
/// renames the temporary file into place, renames that link over the backup and syncs the folder.
/// No file that ever held a version of the target is written to, so a reader that opened the
/// target reads one whole version however many replacements follow. A failure before the target
/// is renamed leaves the target and the backup as they were and removes the temporary files; the
/// error's step says which stage failed. A backup rename that fails once the new version is in
/// place leaves the link at its temporary name (the next replacement removes it) and counts as
/// success: the target holds the new version. A failed link aside only means that the rename frees
/// the older backup itself.
std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                          const ReplaceOptions& options = {}, FileSystem& files = system_files());
/// The same with the new content given as pieces, written in order with gathered writes (no
/// buffer of the whole content is built).
std::expected<void, IoError> replace_file(const std::filesystem::path& path,
                                          std::span<const std::string_view> pieces,
                                          const ReplaceOptions& options = {}, FileSystem& files = system_files());

}  // namespace common::file_io
