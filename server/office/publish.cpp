/*
 * Checks a generated file, creates it in a folder tree below the team workspace, and hands its
 * relative path to the archiving step, which also accepts other workspace files. Archiving
 * resolves and reopens the path, reads the bytes, stores them under their digest, and then writes
 * the store records. That order matters: the snapshot is flushed and in place before a record
 * names it. Results travel as std::expected, and the first failure ends the run. Descriptors sit
 * in a small owning wrapper, so early returns close them. Several branches depend on errno
 * straight after an open, so no other call may come between.
 */
#include "server/office/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/digest.h"
#include "common/json.h"
#include "common/office_transport.h"
#include "common/unicode.h"
#include "server/office/actions.h"

namespace server::office {

std::function<void(std::string_view component)> publish_walk_hook;

namespace {

namespace fs = std::filesystem;
using common::office::Artifact;
using common::office::OfficeTask;

constexpr const char* kSafeNames = "Only bounded .md/.txt/.csv/.json files with safe basenames can be published";
constexpr const char* kLinkedFolder = "Symlink/reparse output directories are not permitted";
constexpr const char* kLinkedFile = "Symlink/reparse output files are not permitted";
// Also returned when the existing target cannot be opened or read, or is not a regular file, since
// equality cannot be shown in those cases either.
constexpr const char* kDifferentOutput =
    "Generated output already exists with different content; prior output was preserved";
constexpr const char* kNotRelative = "Artifact must use a relative path inside the workspace";
constexpr const char* kEscapes = "Artifact escapes the approved workspace";
// Covers wrong kind as well as size: a directory, FIFO or device gets this message too.
constexpr const char* kTooLarge = "Artifact must be a file of at most 64 MiB";
constexpr const char* kGrew = "Artifact grew beyond 64 MiB while it was read";
constexpr const char* kSnapshotAltered =
    "Existing artifact snapshot no longer matches its content hash; restore the archive before registering this file";

std::string system_error(int error) { return std::generic_category().message(error); }

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so its destructor does not close the descriptor that has just
  // changed hands.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep -1.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// O_NOFOLLOW guards just the last component of a name, so callers pass one component at a time and
// let `dir` stand for the rest. `mode` matters only together with O_CREAT, and the umask still
// reduces it.
Fd open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  return Fd(::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
}

// The text after the last "." when something precedes that dot.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  // A leading dot does not count: ".json" has no extension, while "a.b.md" gives "md" and "a."
  // gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// An allow-list, compared case-sensitively: "plan v2.md" passes, while "plan.MD", ".hidden.txt"
// and "a/b.md" are refused.
bool safe_basename(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;  // also every slash, colon, backslash and non-ASCII byte
  }
  auto ext = extension(name);
  return ext == "md" || ext == "txt" || ext == "csv" || ext == "json";
}

// Succeeds only once the whole text is written and fsync has accepted it. Empty text skips the
// loop but is still flushed.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    // write may take fewer bytes than offered: if 10 of 25 are accepted, the next round offers the
    // remaining 15.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(system_error(errno));
  return {};
}

// At most `limit` bytes from the descriptor; room for `expected` bytes and one more is taken at
// once, so a file of the size its metadata shows is read without growing the buffer.
std::expected<std::string, std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t expected = 0) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected + 1, limit)));
  std::size_t chunk = 1 << 20;
  // A result shorter than `limit` means end of file was reached; one of exactly `limit` bytes may
  // have been cut off. Callers therefore pass their real maximum plus one and treat the extra byte
  // as too much.
  while (out.size() < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - out.size()));
    std::size_t old = out.size();
    out.resize(old + want);
    ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      // Drops the bytes that resize added for this round, so a retry after EINTR starts again at
      // the true end of the data.
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

// SHA-256 of everything the descriptor still reads, streamed.
std::expected<std::string, std::string> digest_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 is unavailable"));
  // Memory stays at this 1 MiB buffer however large the file is. Reading starts at the
  // descriptor's current offset, so a whole-file digest needs a freshly opened one.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), raw, &length);
  return common::office_transport::hex(std::string_view(reinterpret_cast<const char*>(raw), length));
}

// Whether `path` lies at or below `folder`, by whole components (both canonical).
bool within(const fs::path& path, const fs::path& folder) {
  // Comparing components rather than characters keeps "/work2/a" out of "/work", although the text
  // begins the same way. Equal paths count as within.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The relative path's normal components, or none when it is not a plain relative path: no
// leading "/", no leading "." component, no ".." anywhere; inner "." and empty components go.
std::optional<std::vector<std::string>> relative_components(std::string_view text) {
  // Examples: "a/./b//c" gives a, b, c and "a/b/" gives a, b, but "/a", "./a", "a/../b" and the
  // empty string give none.
  if (text.empty() || text.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  bool leading = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(start, slash - start);
    // Advanced before any `continue`, so skipped parts cannot stall the loop. For the last part
    // `slash` equals the size, which puts `start` one past it and ends the loop.
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (leading) return std::nullopt;
      continue;
    }
    leading = false;
    out.emplace_back(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Opens an absolute canonical path one component at a time without following any link.
Fd open_canonical(const fs::path& path, int final_flags) {
  // For "/srv/ws/a.txt" this opens "/", then "srv" and "ws" as directories, then "a.txt" with
  // `final_flags`. Each step is relative to the descriptor before it, so renaming or replacing a
  // folder already passed does not redirect the walk.
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  if (parts.empty()) return Fd();
  for (std::size_t i = 0; i + 1 < parts.size() && dir.valid(); ++i)
    dir = open_at(dir.get(), parts[i], O_RDONLY | O_DIRECTORY);
  // The caller reads errno from the failed step to tell a link or non-directory from other errors.
  if (!dir.valid()) return Fd();
  return open_at(dir.get(), parts.back(), final_flags);
}

}  // namespace

std::expected<void, std::string> publish_text_file(const fs::path& office_folder, store::Store& store,
                                                   const common::office::Team& team, const common::office::Job& job,
                                                   const runtime::GeneratedFile& file, std::uint64_t now) {
  // Name and content are checked in full before the disk is touched, so a refused file leaves no
  // folders behind.
  if (auto ok = bounded(file.name, 1, 80, "Generated filename"); !ok) return ok;
  if (auto ok = bounded(file.content, 0, 128000, "Generated file content"); !ok) return ok;
  // The test is that the content parses; no particular fields are required.
  if (extension(file.name) == "json" && !common::json::parse(file.content, {.max_depth = common::json::kUnlimitedDepth,
                                                                            .keep_source = false}))
    return std::unexpected(std::string("Generated JSON artifact failed deterministic schema syntax validation"));
  if (!safe_basename(file.name)) return std::unexpected(std::string(kSafeNames));

  std::error_code ec;
  // canonical needs an existing path, so a missing workspace is an error here and is not created.
  const fs::path root = fs::canonical(team.workspace, ec);
  if (ec) return std::unexpected(ec.message());
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.valid()) return std::unexpected(system_error(errno));
  for (const std::string& part : {std::string(kOutputFolder), team.id, job.id}) {
    // Ids become folder names: one plain component each, never a way up or across.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos)
      return std::unexpected(std::string("Output directory escapes the team workspace"));
    // Runs before the open so that a test can swap the component at that moment. The check is
    // needed because calling an empty std::function throws.
    if (publish_walk_hook) publish_walk_hook(part);
    Fd next = open_at(dir.get(), part, O_RDONLY | O_DIRECTORY);
    if (!next.valid() && errno == ENOENT) {
      // EEXIST is accepted because someone else may have created the folder since the failed open.
      // The second open uses the same flags, so whatever is there now must still be a real
      // directory.
      if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
      next = open_at(dir.get(), part, O_RDONLY | O_DIRECTORY);
    }
    if (!next.valid()) {
      // Saved first because fstatat may overwrite errno. The lookup only picks the clearer message
      // for a link; the component has already been refused.
      const int error = errno;
      struct stat st {};
      if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(std::string(kLinkedFolder));
      return std::unexpected(system_error(error));
    }
    // Closes the parent and makes the new folder the base for the next component. After the loop
    // `dir` is the job's folder.
    dir = std::move(next);
  }

  // Create-new first; an existing target is compared, never changed.
  Fd target = open_at(dir.get(), file.name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (target.valid()) {
    if (auto written = write_all(target.get(), file.content); !written) return written;
  } else {
    // O_EXCL also fails with EEXIST on a symbolic link, even a dangling one, so links reach this
    // branch and are not written through.
    if (errno != EEXIST) return std::unexpected(system_error(errno));
    struct stat st {};
    if (::fstatat(dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(std::string(kLinkedFile));
    // O_NONBLOCK keeps the open from waiting if the name belongs to a FIFO; the fstat then rejects
    // anything but a regular file.
    Fd existing = open_at(dir.get(), file.name, O_RDONLY | O_NONBLOCK);
    struct stat held {};
    if (!existing.valid() || ::fstat(existing.get(), &held) != 0 || !S_ISREG(held.st_mode))
      return std::unexpected(std::string(kDifferentOutput));
    // One byte beyond the expected length is enough to expose a longer file: for 5 bytes of
    // content at most 6 are read, and 6 cannot compare equal.
    auto bytes = read_up_to(existing.get(), file.content.size() + 1);
    if (!bytes || *bytes != file.content || !common::unicode::valid_utf8(*bytes))
      return std::unexpected(std::string(kDifferentOutput));
  }
  target.reset();
  // For team "t1", job "j1" and "notes.md" this is "quillmarsh-output/t1/j1/notes.md", in the
  // workspace-relative form that archiving requires.
  const std::string relative = std::string(kOutputFolder) + "/" + team.id + "/" + job.id + "/" + file.name;
  return archive_artifact(office_folder, store, team, job, common::unicode::to_valid_utf8(relative), now);
}

std::expected<void, std::string> archive_artifact(const fs::path& office_folder, store::Store& store,
                                                  const common::office::Team& team, const common::office::Job& job,
                                                  std::string_view relative_path, std::uint64_t now) {
  auto parts = relative_components(relative_path);
  if (!parts) return std::unexpected(std::string(kNotRelative));
  std::error_code ec;
  const fs::path root = fs::canonical(team.workspace, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path joined = root;
  for (const auto& part : *parts) joined /= part;
  // Resolves links, so one that leads elsewhere inside the workspace is accepted under its target,
  // while one leading out fails the containment check below.
  const fs::path file = fs::canonical(joined, ec);
  if (ec) return std::unexpected("Artifact " + std::string(relative_path) + ": " + ec.message());
  // The weak form tolerates trailing components that do not exist. The office folder may lie
  // inside the workspace, and its own files must not be archived as artifacts.
  const fs::path office = fs::weakly_canonical(office_folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (!within(file, root) || within(file, office)) return std::unexpected(std::string(kEscapes));

  // The checked canonical path, opened without following links: a link swapped in since the
  // check is refused. Kind and size come from the descriptor itself.
  Fd source = open_canonical(file, O_RDONLY | O_NONBLOCK);
  if (!source.valid()) {
    // Since the path was canonical a moment ago, these errors mean a component has become a link
    // or is no longer a directory.
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(std::string(kEscapes));
    return std::unexpected("Artifact " + std::string(relative_path) + ": " + system_error(errno));
  }
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxArtifactBytes)
    return std::unexpected(std::string(kTooLarge));
  // The file may grow after fstat, so the limit is one byte above the maximum: 67108865 bytes read
  // means it is too large.
  auto bytes = read_up_to(source.get(), kMaxArtifactBytes + 1, static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kMaxArtifactBytes) return std::unexpected(std::string(kGrew));
  source.reset();
  const std::uint64_t size = bytes->size();
  // Hashes the bytes held in memory, so name, snapshot and record agree even if the workspace file
  // changes now.
  const std::string digest = common::digest::sha256_hex(*bytes);

  Fd artifacts(::open((office_folder / "artifacts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!artifacts.valid()) return std::unexpected(system_error(errno));
  Fd snapshot = open_at(artifacts.get(), digest, O_RDONLY | O_NONBLOCK);
  if (snapshot.valid()) {
    // An existing snapshot is reused only after rehashing, since its name alone does not prove its
    // content.
    auto held = digest_of(snapshot.get());
    if (!held) return std::unexpected(held.error());
    if (*held != digest) return std::unexpected(std::string(kSnapshotAltered));
  } else if (errno == ENOENT) {
    // Writing under a temporary name means the digest name does not appear until the content is
    // complete and flushed.
    const std::string pending = id(".pending");
    Fd out = open_at(artifacts.get(), pending, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!out.valid()) return std::unexpected(system_error(errno));
    // A snapshot that could not be completed leaves no partial file behind.
    if (auto written = write_all(out.get(), *bytes); !written) {
      ::unlinkat(artifacts.get(), pending.c_str(), 0);
      return written;
    }
    out.reset();
    if (::renameat(artifacts.get(), pending.c_str(), artifacts.get(), digest.c_str()) != 0) {
      // Kept because the cleanup call may change errno.
      const int error = errno;
      ::unlinkat(artifacts.get(), pending.c_str(), 0);
      return std::unexpected(system_error(error));
    }
    // Flushes the directory entry, so the rename itself survives a crash before the store refers
    // to the snapshot. If this fails, the snapshot stays and a repeated call can find it by
    // digest.
    if (::fsync(artifacts.get()) != 0) return std::unexpected(system_error(errno));
  } else {
    return std::unexpected(system_error(errno));
  }
  // Up to 64 MiB can be given back before the store work; size and digest were taken above.
  bytes->clear();
  bytes->shrink_to_fit();

  auto earlier = store.list<Artifact>("artifact", team.id, store::kAll);
  if (!earlier) return std::unexpected(earlier.error());
  // Counts the team's records with exactly this path text, whichever job made them: two earlier
  // ones give version 3.
  std::uint64_t version = 1;
  for (const auto& a : *earlier)
    if (a.relative_path == relative_path) ++version;
  Artifact artifact;
  // Built from job and path, not content, so the same job archiving the same path arrives at the
  // same id. The evidence check below relies on this to avoid listing it twice.
  artifact.id = "artifact:" + job.id + ":" + common::digest::sha256_hex(relative_path);
  artifact.team_id = team.id;
  artifact.member_id = job.member_id;
  artifact.job_id = job.id;
  artifact.meeting_id = job.meeting_id;
  artifact.relative_path = std::string(relative_path);
  artifact.sha256 = digest;
  artifact.bytes = size;
  artifact.version = version;
  artifact.created_at = now;
  if (auto put = store.put("artifact", artifact.id, team.id, "saved", now, artifact.id, artifact); !put) return put;

  if (job.task_id) {
    auto task = store.get<OfficeTask>("task", *job.task_id);
    if (!task) return std::unexpected(task.error());
    auto& evidence = task->acceptance.evidence_ids;
    if (std::find(evidence.begin(), evidence.end(), artifact.id) == evidence.end()) {
      evidence.push_back(artifact.id);
      // Newly added evidence has not been judged yet, so the task's check starts over.
      task->acceptance.check_status = "not_checked";
      task->updated_at = now;
      if (auto put = put_task(store, *task); !put) return put;
    }
  }
  std::optional<std::string_view> meeting;
  // The view points into `job`, which outlives the audit call.
  if (job.meeting_id) meeting = *job.meeting_id;
  return audit(store, team.id, meeting, job.member_id, job.id, "artifact",
               "Artifact " + artifact.id + " version " + std::to_string(version) + ": " + std::string(relative_path) +
                   " (SHA256 " + digest + ")",
               now);
}

}  // namespace server::office
