/*
 * Saves screenshots as private PNG files and remembers them per key until someone collects them.
 * `save_at` tries the workspace's captures folder and then the one in the data directory, thins
 * out old files with `prune`, and queues a record under the key last set by `working_on`; `take`
 * hands over a key's queue and empties it. The current key and the queues are shared state behind
 * one mutex, which is not held during file work. Files still listed in a queue are protected from
 * pruning, so collecting the records also ends that protection.
 */
#include "client/screenshot/captures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/digest.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace client::captures {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view prefix = "screenshot-";
constexpr std::string_view extension = ".png";
// Counts the plain name too: the suffixes run from "-2" to "-99".
constexpr int names_per_second = 99;

std::string not_saved(std::string_view reason) {
  return "The screenshot could not be saved: " + std::string(reason);
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

// Creates `folder` and its missing parents, each owner-only, then opens the folder itself without
// following a link in its last step.
std::expected<common::UniqueFd, std::string> open_folder(const fs::path& folder) {
  fs::path built;
  for (const fs::path& part : folder) {
    built /= part;
    // The root is skipped because it cannot be created. For "/a/b" the loop makes "/a" and then
    // "/a/b".
    if (part == built.root_path() || part == built.root_directory() || part == built.root_name()) continue;
    // An existing entry is accepted whatever it is; if the last one is not a directory, the open
    // below fails because of O_DIRECTORY.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error_text(errno));
  }
  common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error_text(errno));
  // A folder that already existed keeps its owner; tighten its mode when it is ours.
  struct stat info{};
  // Any permission for group or others triggers the change: 0755 & 077 is 055, so the mode becomes
  // 0700. Working on the descriptor ensures that the folder just opened is the one changed.
  if (::fstat(fd.get(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
    ::fchmod(fd.get(), 0700);
  }
  return fd;
}

// Local time to the second. Two saves within a second get the same stamp, as do saves in an hour
// repeated by a clock change; the numbered names in `write_into` tell them apart.
std::string stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, length);
}

// `write` may store fewer bytes than asked, so the loop goes on with the rest, and it retries when
// a signal interrupts the call. On failure `errno` still describes the error for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

struct Written {
  fs::path path;
  std::string name;
};

// One candidate folder: the first free name of the second, created exclusively and written whole.
std::expected<Written, std::string> write_into(const fs::path& folder, std::string_view png,
                                               std::chrono::system_clock::time_point now) {
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(not_saved(dir.error()));

  const std::string base = std::string(prefix) + stamp(now);
  for (int n = 1; n <= names_per_second; ++n) {
    // The first try is "screenshot-<stamp>.png", the next "screenshot-<stamp>-2.png". The file is
    // opened relative to the folder's descriptor, so it lands in the folder that was checked even
    // if the path is changed meanwhile.
    const std::string name = n == 1 ? base + std::string(extension) : base + "-" + std::to_string(n) + std::string(extension);
    // O_EXCL never follows a link: an entry of that name, link or not, counts as taken.
    common::UniqueFd file(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
      if (errno == EEXIST) continue;
      return std::unexpected(not_saved(system_error_text(errno)));
    }
    // Syncing brings out write errors that the system would otherwise report late or not at all,
    // while the incomplete file can still be removed.
    if (!write_all(file.get(), png) || ::fsync(file.get()) != 0) {
      // Saved at once, because closing and unlinking may overwrite `errno`.
      const int err = errno;
      file.reset();
      ::unlinkat(dir->get(), name.c_str(), 0);
      return std::unexpected(not_saved(system_error_text(err)));
    }
    // Closed by hand to see the result, as some file systems report a failed write only here.
    // `release` gives up ownership first, so the wrapper does not close the same number a second
    // time.
    if (::close(file.release()) != 0) {
      const int err = errno;
      ::unlinkat(dir->get(), name.c_str(), 0);
      return std::unexpected(not_saved(system_error_text(err)));
    }
    return Written{folder / name, name};
  }
  return std::unexpected(not_saved("too many screenshots in one second"));
}

}  // namespace

Captures::Captures() : shared_(std::make_shared<Shared>()) {}

// Later saves are recorded under this key. Without a key they are still written and returned, but
// no queue keeps them.
void Captures::working_on(std::optional<std::string> key) const {
  std::lock_guard lock(shared_->mutex);
  shared_->ledger.current = std::move(key);
}

std::expected<Capture, std::string> Captures::save(const std::optional<std::string>& workspace,
                                                   std::string_view png) const {
  return save_at(workspace, png, std::chrono::system_clock::now());
}

std::expected<Capture, std::string> Captures::save_at(const std::optional<std::string>& workspace, std::string_view png,
                                                      std::chrono::system_clock::time_point now) const {
  // Checked before anything touches the disk; a picture of exactly the limit is accepted.
  if (png.size() > size_limit) return std::unexpected("The screenshot is larger than 3 MB, so it was not saved.");

  std::vector<std::string> protected_paths;
  {
    // Copies the queued paths of all keys, not just the current one, as different keys may have
    // files in the same folder. The lock ends with this block, so slow disk work does not block
    // other callers.
    std::lock_guard lock(shared_->mutex);
    for (const auto& [key, queue] : shared_->ledger.queues) {
      for (const Capture& capture : queue) protected_paths.push_back(capture.path);
    }
  }

  std::vector<fs::path> folders;
  if (workspace) folders.push_back(fs::path(*workspace) / "captures");
  folders.push_back(common::paths::data_dir() / "captures");

  std::string pending;
  std::optional<Written> written;
  for (const fs::path& folder : folders) {
    // The first folder that works ends the loop. If all fail, the caller sees the error of the
    // last one tried.
    auto attempt = write_into(folder, png, now);
    if (attempt) {
      written = std::move(*attempt);
      break;
    }
    pending = std::move(attempt.error());
  }
  if (!written) return std::unexpected(std::move(pending));

  // Takes the folder from the path just written, so that `prune` builds its paths with the same
  // spelling and can compare them as text. The new file is not in a queue yet and is therefore
  // passed separately.
  prune(written->path.parent_path().string(), written->path.string(), protected_paths);

  Capture capture{written->path.string(), written->name, "image/png", common::digest::sha256_hex(png), png.size()};
  std::lock_guard lock(shared_->mutex);
  if (shared_->ledger.current) {
    // Creates the queue on the key's first capture. Beyond the limit the oldest records are
    // dropped from the queue; their files stay on disk but are no longer protected in later
    // prunes.
    auto& queue = shared_->ledger.queues[*shared_->ledger.current];
    queue.push_back(capture);
    while (queue.size() > queue_limit) queue.pop_front();
  }
  return capture;
}

// Moves the records out, oldest first, and erases the queue, so a second call with the same key
// returns an empty list until something new is saved.
std::vector<Capture> Captures::take(const std::string& key) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->ledger.queues.find(key);
  if (found == shared_->ledger.queues.end()) return {};
  std::vector<Capture> records(std::make_move_iterator(found->second.begin()),
                               std::make_move_iterator(found->second.end()));
  shared_->ledger.queues.erase(found);
  return records;
}

// Best effort: if the folder cannot be opened or listed it returns silently, because the
// screenshot itself is already saved.
void prune(const std::string& folder, const std::string& written, const std::vector<std::string>& protected_paths) {
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  // The listing gets its own descriptor; `dir` stays for the per-entry calls.
  DIR* listing = ::fdopendir(::dup(dir.get()));
  if (!listing) return;

  struct Entry {
    struct timespec modified;
    std::string path;
    std::string name;
  };
  std::vector<Entry> entries;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Both ends of the name must match, so other files in the folder are neither counted nor
    // deleted.
    if (!name.starts_with(prefix) || !name.ends_with(extension)) continue;
    struct stat info{};
    // Links are looked at themselves and not followed, so a link with a matching name is not a
    // regular file and is left out.
    if (::fstatat(dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    entries.push_back({info.st_mtim, (fs::path(folder) / name).string(), std::string(name)});
  }
  ::closedir(listing);
  if (entries.size() <= prune_threshold) return;

  // Oldest first, by seconds and then nanoseconds. The path settles equal times, which makes the
  // choice independent of the order in which the directory lists its entries.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.path < b.path;
  });
  // With three files more than the threshold, the three oldest are considered. The early return
  // above guarantees that the subtraction does not wrap.
  const std::size_t excess = entries.size() - prune_threshold;
  for (std::size_t i = 0; i < excess; ++i) {
    const Entry& entry = entries[i];
    // A file that is skipped here is not replaced by the next oldest, so the folder can stay above
    // the threshold while protected captures wait to be taken.
    if (entry.path == written) continue;
    if (std::find(protected_paths.begin(), protected_paths.end(), entry.path) != protected_paths.end()) continue;
    ::unlinkat(dir.get(), entry.name.c_str(), 0);
  }
}

}  // namespace client::captures
