/*
 * Makes the data directory, opens the lock file inside it and locks that file, in this order
 * because each step needs the one before. The descriptor then belongs to the returned object,
 * whose destructor closes it.
 */
#include "server/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_io.h"

namespace server {

std::expected<DataDirLock, std::string> DataDirLock::acquire(const std::filesystem::path& data_dir) {
  const std::string shown = data_dir.string();
  if (auto made = common::file_io::create_private_folders(data_dir); !made) {
    return std::unexpected("Could not create the data directory " + shown + ": " + made.error().message());
  }
  const auto path = data_dir / kLockFileName;
  // O_NOFOLLOW: a symbolic link planted at the lock's name is refused rather than followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected("Could not open the lock file " + path.string() + ": " + std::strerror(errno));
  }
  int locked;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK; only a call interrupted
    // by a signal is repeated.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first, since `close` may overwrite `errno`.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected("Another server uses the data directory " + shown +
                             ". Stop it or give this one another --data-dir.");
    }
    return std::unexpected("Could not lock the data directory " + shown + ": " + std::strerror(error));
  }
  return DataDirLock(fd);
}

DataDirLock::~DataDirLock() {
  // A moved-from object holds -1, so only the last owner closes the descriptor.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace server
