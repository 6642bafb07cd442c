// The lock that lets one server at a time use a data directory: an exclusive `flock` on a file
// inside it, held for the life of the process and released by the system when the process ends,
// however it ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace server {

/// The lock file's name inside the data directory.
inline constexpr const char* kLockFileName = "server.lock";

class DataDirLock {
 public:
  /// Creates the data directory (0700) when it is missing and takes the lock without waiting.
  /// Another process holding it gives "Another server uses the data directory <dir>. Stop it
  /// or give this one another --data-dir."; other failures give a sentence with the system's text.
  static std::expected<DataDirLock, std::string> acquire(const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace server
