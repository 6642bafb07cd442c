/*
 * Copies a pinned provider executable into a store named by content and returns the copy pinned.
 * prepare turns away sources that are not native or are too large before it creates anything, then
 * streams the bytes through one hash into a staged file. The digest picks the final name: an image
 * already under it goes through verify_existing, otherwise the staged file is given its
 * attributes, synced and renamed into place. Attributes, mode, rename and folder sync depend on
 * that order. A staged name is removed on every way out, and most failures collapse into one fixed
 * sentence.
 */
#include "client/backend/macos_image.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "common/executable_discovery.h"
#include "common/macos_provider_principal.h"
#include "common/managed_connections.h"
#include "common/office_transport.h"
#include "common/storage_security.h"

namespace client::backend::macos_image {

namespace fs = std::filesystem;
using common::UniqueFd;
namespace private_ = common::storage_security::private_;

namespace {

// Bounds memory for both copying and hashing: one buffer of this size serves a file of any length.
constexpr std::size_t chunk = 65536;

using Refusal = std::unexpected<std::string>;

Refusal refuse() { return Refusal(refused()); }
// Reads errno at the moment of the call, so nothing that may overwrite errno can come between the
// failing call and this one.
Refusal refuse_errno() { return Refusal(refused(std::error_code(errno, std::system_category()))); }

// A running SHA-256 over the bytes read in chunks.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // ok_ latches: after one failed step add does nothing more and hex gives nothing, so callers
    // check only the final result.
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(const char* data, std::size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, size) == 1;
  }
  /// The digest as 64 lowercase hexadecimal digits, nothing when the library failed.
  std::optional<std::string> hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
    unsigned size = 0;
    // Finalising ends the context, so hex gives a digest once per object. For SHA-256 size becomes
    // 32, which makes 64 digits.
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), raw.data(), &size) != 1) return std::nullopt;
    return common::office_transport::hex(std::string_view(reinterpret_cast<const char*>(raw.data()), size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
  bool ok_ = false;
};

// A write may accept less than asked: if 40000 of 65536 bytes go out, the next round offers the
// remaining 25536. A result of zero counts as failure, so the loop cannot spin.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Retries only reads interrupted by a signal. The result may be shorter than size, is 0 at the end
// of the file, and is negative with errno set on an error.
ssize_t read_some(int fd, char* out, std::size_t size) {
  ssize_t got;
  while ((got = ::read(fd, out, size)) < 0 && errno == EINTR) {
  }
  return got;
}

// Hashes a whole file from its current offset, in chunk reads.
std::optional<std::string> hash_file(int fd) {
  std::vector<char> buffer(chunk);
  Sha256 sha;
  ssize_t got;
  while ((got = read_some(fd, buffer.data(), buffer.size())) > 0) sha.add(buffer.data(), static_cast<std::size_t>(got));
  // A read error also ends the loop, and without this test the digest of a mere prefix would pass
  // for that of the file.
  if (got < 0) return std::nullopt;
  return sha.hex();
}

// Nanoseconds count too, since a rewrite within the same second leaves tv_sec equal.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Removes the staged name when the preparation ends, whatever its outcome; after a successful
// rename there is nothing left to remove and the failure is ignored.
struct StagedName {
  // Borrowed, not owned: the folder descriptor must stay open until this object is destroyed.
  int folder;
  std::string name;
  ~StagedName() { ::unlinkat(folder, name.c_str(), 0); }
};

// Checks an image that is already in place; it is never replaced.
std::expected<void, std::string> verify_existing(const fs::path& final_path, const std::string& digest,
                                                 std::uint64_t size, bool quarantined) {
  // All checks below use this one descriptor, so mode, attributes and bytes are those of the same
  // file.
  auto image = private_::open_regular(final_path);
  if (!image) return refuse();
  struct stat seen {};
  if (::fstat(image->get(), &seen) != 0) return refuse_errno();
  // Only the presence of the attribute is required, not an equal value. A plain source skips this
  // check.
  if (quarantined) {
    auto value = quarantine(image->get());
    if (!value) return std::unexpected(value.error());
    if (!*value) return refuse();
  }
  // Any write bit, a second hard link or another length is refused before the costly rehash
  // starts.
  if ((seen.st_mode & 0222) != 0 || seen.st_nlink != 1 || static_cast<std::uint64_t>(seen.st_size) != size) {
    return refuse();
  }
  // Two bytes of room let a longer mark such as "10" return 2 and fail, where only the single byte
  // "1" passes.
  char marker[2] = {};
  if (::fgetxattr(image->get(), immutable_attribute, marker, sizeof marker) != 1 || marker[0] != '1') return refuse();
  auto rehashed = hash_file(image->get());
  if (!rehashed || *rehashed != digest) return refuse();
  return {};
}

}  // namespace

std::string refused(std::error_code) { return std::string(refusal); }
std::string refused(std::string_view) { return std::string(refusal); }
std::string refused() { return std::string(refusal); }

std::expected<std::optional<std::string>, std::string> quarantine(int fd) {
  // A zero size asks only for the length, so the bound is checked before anything is allocated.
  const ssize_t size = ::fgetxattr(fd, quarantine_attribute, nullptr, 0);
  if (size < 0) {
    // No such attribute, or a file system that keeps none.
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>();
    return refuse_errno();
  }
  if (static_cast<std::size_t>(size) > max_quarantine) return refuse();
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::fgetxattr(fd, quarantine_attribute, value.data(), value.size());
  // Catches a value whose length changed between the two calls. An attribute of zero bytes gives
  // an empty string, which differs from having none.
  if (got != size) return refuse();
  return std::optional(std::move(value));
}

std::expected<PinnedProvider, std::string> prepare(PinnedProvider source) {
  auto base = common::macos_provider_principal::base();
  if (!base) return std::unexpected(base.error());
  const fs::path images = *base / "images";

  // The copy reads only through the pinned descriptor, never through the path.
  UniqueFd input(::fcntl(source.file.get(), F_DUPFD_CLOEXEC, 0));
  if (!input) return refuse_errno();
  // The duplicate shares its offset with source.file, so the start is set rather than assumed.
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return refuse_errno();
  struct stat before {};
  if (::fstat(input.get(), &before) != 0) return refuse_errno();
  const auto size = static_cast<std::uint64_t>(before.st_size);

  auto quarantined = quarantine(input.get());
  if (!quarantined) return std::unexpected(quarantined.error());

  std::array<char, common::executable_discovery::kHeaderBytes> header{};
  const ssize_t head = read_some(input.get(), header.data(), header.size());
  if (head < 0) return refuse_errno();
  if (!common::executable_discovery::is_native_executable(std::string_view(header.data(), static_cast<std::size_t>(head)))) {
    return std::unexpected(std::string(npm_wrapper));
  }
  // The header read moved the offset; without this the copy would lack its first bytes.
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return refuse_errno();
  if (size > max_executable) return refuse();

  if (!private_::create_dir(images)) return refuse();
  auto folder = private_::directory(images, false);
  if (!folder) return refuse();
  auto id = common::managed_connections::new_id("image");
  if (!id) return std::unexpected(id.error());
  auto staged = private_::create_new(images / *id);
  if (!staged) return refuse();
  // Declared after folder, so it is destroyed first, while the folder descriptor is still open.
  StagedName staged_name{folder->get(), *id};

  std::vector<char> buffer(chunk);
  Sha256 sha;
  std::uint64_t copied = 0;
  ssize_t got;
  while ((got = read_some(input.get(), buffer.data(), buffer.size())) > 0) {
    // Counted before the write, so a source that grows after the first size check still cannot
    // push the staged file past the limit.
    copied += static_cast<std::uint64_t>(got);
    if (copied > max_executable) return refuse();
    sha.add(buffer.data(), static_cast<std::size_t>(got));
    if (!write_all(staged->get(), buffer.data(), static_cast<std::size_t>(got))) return refuse_errno();
  }
  if (got < 0) return refuse_errno();

  // A source changed in place during the copy shows in its size or modification time.
  struct stat after {};
  if (::fstat(input.get(), &after) != 0) return refuse_errno();
  if (copied != size || static_cast<std::uint64_t>(after.st_size) != size || !same_time(before.st_mtim, after.st_mtim)) {
    return refuse();
  }
  auto digest = sha.hex();
  if (!digest) return refuse();
  const std::string final_name = *digest + ".provider";
  const fs::path final_path = images / final_name;

  struct stat existing {};
  // A symbolic link under this name counts as present even when its target is missing.
  if (::fstatat(folder->get(), final_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto verified = verify_existing(final_path, *digest, size, quarantined->has_value()); !verified) {
      return std::unexpected(verified.error());
    }
  } else if (errno != ENOENT) {
    return refuse_errno();
  } else {
    const int fd = staged->get();
    if (*quarantined && ::fsetxattr(fd, quarantine_attribute, (*quarantined)->data(), (*quarantined)->size(), 0) != 0) {
      return refuse_errno();
    }
    // The mark goes on before the mode drops the write bit: user attributes need write
    // permission on the file, even through an open descriptor.
    if (::fsetxattr(fd, immutable_attribute, "1", 1, 0) != 0) return refuse_errno();
    // The bytes are flushed before the rename, so that a crash does not leave the digest name on
    // content that was never stored.
    if (::fsync(fd) != 0) return refuse_errno();
    if (::fchmod(fd, 0500) != 0) return refuse_errno();
    // Exactly one of two concurrent preparations installs; the other finds the name taken.
    if (::renameat2(folder->get(), id->c_str(), folder->get(), final_name.c_str(), RENAME_NOREPLACE) != 0) {
      return refuse_errno();
    }
    // A rename changes the folder, so the folder needs its own sync for the new name to last.
    if (::fsync(folder->get()) != 0) return refuse_errno();
  }
  return PinnedProvider::open(final_path.string());
}

}  // namespace client::backend::macos_image
