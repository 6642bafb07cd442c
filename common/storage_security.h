#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace common::storage_security {

/// A failed storage operation. `os_error` is the errno of the failed system call, with `message`
/// the system's description of it; for a refusal of this module `os_error` is 0 and `message`
/// is its sentence ("Private path must be absolute."...).
struct IoError {
  int os_error = 0;
  std::string message;
};

/// Tightens an existing file or directory to its owner: a regular file to mode 0600, a directory
/// to mode 0700. It must belong to the effective user, must not be a symbolic link, and a file
/// must have exactly one link; otherwise nothing changes. The check and the change both go
/// through one descriptor opened without following a link, so a swapped name cannot redirect
/// them.
std::expected<void, IoError> owner_only(const std::filesystem::path& path);

/// Owner-only storage reached through a chain of directory descriptors opened one component at a
/// time from "/", never following a symbolic link and refusing "." and ".." anywhere, so a path
/// cannot be redirected between check and use. (Named `private_` because `private` is a C++
/// keyword.) Every descriptor is close-on-exec; none that is not handed back stays open, on
/// success or failure.
namespace private_ {

/// Creates every missing directory of an absolute path (mode 0700) and verifies the last one:
/// owned by the effective user, no group or other permission bits. An existing last directory
/// with a wider mode is refused, not tightened.
std::expected<void, IoError> create_dir(const std::filesystem::path& path);

/// Creates a new file (read-write, mode 0600) in an existing private directory; an existing name
/// of any kind, a symbolic link included, is refused and left untouched. The file and its
/// directory are flushed to stable storage before the file is returned.
std::expected<UniqueFd, IoError> create_new(const std::filesystem::path& path);

/// Opens an existing regular file read-only through pinned directories, not following a link.
/// Checks the kind only, not the owner.
std::expected<UniqueFd, IoError> open_regular(const std::filesystem::path& path);

// The steps the operations above are built from.

/// Walks an absolute path from "/" and returns the last directory's descriptor; with `create`,
/// missing directories are made with mode 0700. The last directory must be private.
std::expected<UniqueFd, IoError> directory(const std::filesystem::path& path, bool create);

struct Parent {
  UniqueFd directory;  // the parent, walked and checked like `directory(path, false)`
  std::string name;    // the final name, free of NUL bytes
};

/// The parent directory's descriptor and the final name of `path`.
std::expected<Parent, IoError> parent(const std::filesystem::path& path);

/// The open descriptors of every directory of an absolute path, from its last directory back
/// to "/". Nothing is created; owners and modes are not checked.
std::expected<std::vector<UniqueFd>, IoError> pin_directories(const std::filesystem::path& path);

}  // namespace private_

}  // namespace common::storage_security
