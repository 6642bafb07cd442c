/*
 * Opens, creates and tightens files and directories through descriptors, so that what was checked
 * is also what gets used. A path is first cut into components and checked as text, then opened one
 * component at a time from "/" with links refused. `walk` keeps only the last directory and
 * demands that it is private, while `pin` keeps the whole chain and checks no owner or mode. The
 * functions of `private_` combine one of these walks with an operation on the final name, done
 * relative to the directory descriptor. Failures come back as `IoError`, with an errno or with 0
 * for a refusal.
 */
#include "common/storage_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace common::storage_security {

namespace {

constexpr const char* owner_only_refusal =
    "Private storage must be owned by this user and cannot be a link.";

IoError os_error(int code) { return IoError{code, std::strerror(code)}; }
// Has to be called straight after the failing call, since a later one may overwrite errno. In a
// return statement it is evaluated before the local descriptors are closed, so those closes cannot
// change the reported code.
IoError last_os_error() { return os_error(errno); }
IoError refusal(std::string sentence) { return IoError{0, std::move(sentence)}; }

// A path taken apart into its components, without the normalisation of std::filesystem: empty
// components (repeated or trailing slashes) are skipped, "." and ".." are kept so that the
// callers can refuse them, and "/" and "" have no parent.
struct Split {
  bool absolute = false;
  // Views into the text given to `split`, so that text has to outlive the `Split` and its copies.
  std::vector<std::string_view> components;

  // True for a lone relative name such as "record" too. Its parent is then an empty relative path,
  // which `walk` and `pin` refuse as not absolute.
  bool has_parent() const { return !components.empty(); }
  Split parent() const {
    Split p{absolute, components};
    // Needs at least one component, so callers ask `has_parent` first; the same holds for `last`.
    p.components.pop_back();
    return p;
  }
  std::string_view last() const { return components.back(); }
};

// For "//a/b/" the two leading slashes give empty pieces that are skipped, then "a" and "b" are
// taken, and the trailing slash ends the loop. The result is absolute with the components "a" and
// "b".
Split split(std::string_view path) {
  Split result;
  result.absolute = path.starts_with('/');
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) result.components.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return result;
}

bool is_traversal(std::string_view component) { return component == "." || component == ".."; }

// System calls stop reading a name at its first NUL and would act on a shorter one. The position
// counts from the start of the given text, which is one component in the walks and the whole path
// in `owner_only`.
std::optional<IoError> nul_error(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos) {
    return refusal(fmt::format("nul byte found in provided data at position: {}", at));
  }
  return std::nullopt;
}

// Checks every component before anything is opened or created, so that a refused path changes
// nothing on disk.
std::optional<IoError> check_components(const Split& path, const char* traversal_sentence) {
  for (auto component : path.components) {
    if (is_traversal(component)) return refusal(traversal_sentence);
    if (auto nul = nul_error(component)) return nul;
  }
  return std::nullopt;
}

std::expected<UniqueFd, IoError> open_root() {
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(last_os_error());
  return root;
}

// `O_NOFOLLOW` covers only the last component of the name passed to `openat`, which is why the
// walks open a single component per call.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<UniqueFd, IoError> walk(const Split& path, bool create) {
  if (!path.absolute) return std::unexpected(refusal("Private path must be absolute."));
  if (auto bad = check_components(path, "Private path contains traversal.")) {
    return std::unexpected(*bad);
  }
  auto current = open_root();
  if (!current) return current;
  for (auto component : path.components) {
    const std::string name(component);
    UniqueFd next(::openat(current->get(), name.c_str(), kDirectoryFlags));
    // Only a missing name leads to creation. A link or a plain file in its place fails with
    // another errno and is reported below.
    if (!next && create && errno == ENOENT) {
      // `EEXIST` means that the name appeared after the failed open. It is accepted because the
      // reopening uses the same flags and still refuses a link or a file.
      if (::mkdirat(current->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(last_os_error());
      }
      next.reset(::openat(current->get(), name.c_str(), kDirectoryFlags));
    }
    if (!next) return std::unexpected(last_os_error());
    *current = std::move(next);
  }
  struct stat st;
  if (::fstat(current->get(), &st) != 0) return std::unexpected(last_os_error());
  // Only the last directory is judged, and through its descriptor. Mode 0755 masked with 0077
  // leaves 0055 and is refused; 0700 leaves 0 and passes. This applies to a directory just created
  // as well.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(refusal("Private directory ownership or permissions are unsafe."));
  }
  return current;
}

std::expected<std::vector<UniqueFd>, IoError> pin(const Split& path) {
  if (!path.absolute) return std::unexpected(refusal("Absolute directory required."));
  if (auto bad = check_components(path, "Directory traversal refused.")) {
    return std::unexpected(*bad);
  }
  auto root = open_root();
  if (!root) return std::unexpected(root.error());
  std::vector<UniqueFd> pinned;
  pinned.push_back(std::move(*root));
  for (auto component : path.components) {
    const std::string name(component);
    UniqueFd next(::openat(pinned.back().get(), name.c_str(), kDirectoryFlags));
    if (!next) return std::unexpected(last_os_error());
    pinned.push_back(std::move(next));
  }
  // The chain was collected from "/" downwards. After the reversal of "/a/b" the order is b, a,
  // "/", so `front()` is the directory that `open_regular` needs.
  std::reverse(pinned.begin(), pinned.end());
  return pinned;
}

}  // namespace

std::expected<void, IoError> owner_only(const std::filesystem::path& path) {
  if (auto nul = nul_error(path.native())) return std::unexpected(*nul);
  const char* name = path.c_str();
  struct stat seen;
  // This first look only decides whether `O_DIRECTORY` is added. The owner, kind and link count
  // are judged from `fstat` on the opened descriptor, because the name may point elsewhere by
  // then.
  if (::lstat(name, &seen) != 0) return std::unexpected(last_os_error());
  // `O_NONBLOCK` keeps the open from waiting for a writer when the name is a FIFO, which is
  // refused further down.
  int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  if (S_ISDIR(seen.st_mode)) flags |= O_DIRECTORY;
  UniqueFd fd(::open(name, flags));
  if (!fd) return std::unexpected(last_os_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (st.st_uid != ::geteuid()) return std::unexpected(refusal(owner_only_refusal));
  mode_t mode;
  // A second hard link would make the mode change show under another name as well. Directories are
  // exempt, since their link count is normally above one.
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    mode = 0600;
  } else if (S_ISDIR(st.st_mode)) {
    mode = 0700;
  } else {
    return std::unexpected(refusal(owner_only_refusal));
  }
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_os_error());
  return {};
}

namespace private_ {

std::expected<UniqueFd, IoError> directory(const std::filesystem::path& path, bool create) {
  return walk(split(path.native()), create);
}

std::expected<void, IoError> create_dir(const std::filesystem::path& path) {
  auto dir = directory(path, true);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

std::expected<Parent, IoError> parent(const std::filesystem::path& path) {
  const Split whole = split(path.native());
  if (!whole.has_parent()) return std::unexpected(refusal("Missing private parent."));
  // The directory is walked before the final name is examined, so a missing parent is reported
  // ahead of a bad name.
  auto dir = walk(whole.parent(), false);
  if (!dir) return std::unexpected(dir.error());
  const std::string_view name = whole.last();
  // `walk` saw only the parent's components, so the last one still needs its own checks.
  if (is_traversal(name)) return std::unexpected(refusal("Missing record name."));
  if (auto nul = nul_error(name)) return std::unexpected(*nul);
  return Parent{std::move(*dir), std::string(name)};
}

std::expected<UniqueFd, IoError> create_new(const std::filesystem::path& path) {
  auto where = parent(path);
  if (!where) return std::unexpected(where.error());
  // `O_EXCL` makes an existing name fail, a dangling link included. The umask can only take bits
  // away from 0600, so the file is never wider than that.
  UniqueFd file(::openat(where->directory.get(), where->name.c_str(),
                         O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(last_os_error());
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    return std::unexpected(refusal("Private record ownership or permissions are unsafe."));
  }
  // The file itself and then its name in the directory, so that both survive a crash.
  if (::fsync(file.get()) != 0) return std::unexpected(last_os_error());
  if (::fsync(where->directory.get()) != 0) return std::unexpected(last_os_error());
  return file;
}

std::expected<std::vector<UniqueFd>, IoError> pin_directories(const std::filesystem::path& path) {
  return pin(split(path.native()));
}

std::expected<UniqueFd, IoError> open_regular(const std::filesystem::path& path) {
  const Split whole = split(path.native());
  if (!whole.has_parent()) return std::unexpected(refusal("Missing parent."));
  auto pinned = pin(whole.parent());
  if (!pinned) return std::unexpected(pinned.error());
  const std::string_view name = whole.last();
  if (is_traversal(name)) return std::unexpected(refusal("Missing filename."));
  if (auto nul = nul_error(name)) return std::unexpected(*nul);
  const std::string name_text(name);
  // `O_NONBLOCK` lets the open of a FIFO return at once, so that the kind check below can refuse
  // it.
  UniqueFd file(::openat(pinned->front().get(), name_text.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::unexpected(last_os_error());
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal("Regular file required."));
  return file;
}

}  // namespace private_

}  // namespace common::storage_security
