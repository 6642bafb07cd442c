/*
 * Checks uploaded images and attachments, names them by the SHA-256 of their bytes and keeps them
 * in files or in memory. A check turns base64 text into bytes and an id; Library::upload stores
 * bytes under an id and returns an Upload, whose destructor calls settle. When the last pending
 * upload of an id ends, settle removes the bytes if one of them added the bytes and none was kept.
 * Copies of a Library share the pending table and, without a root, the stored maps, each guarded
 * by its own mutex.
 */
#include "server/media.h"

#include "common/base64.h"
#include "common/file_io.h"
#include "common/digest.h"
#include "common/png.h"
#include "common/unicode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <unordered_map>

namespace server {

bool valid_png(std::string_view bytes) { return common::png::valid_png(bytes); }

}  // namespace server

namespace server::media {
namespace {

std::string lowered(std::string_view id) { return common::unicode::ascii_lower(id); }

}  // namespace

std::expected<CheckedImage, std::string> check_image(std::string_view conversation_id, std::string_view caption,
                                                     std::string_view filename, std::string_view image_base64) {
  if (conversation_id.empty() || common::unicode::is_blank(caption) || caption.size() > kMaxCaptionSize) {
    return std::unexpected("Image message must contain a short caption.");
  }
  if (image_base64.size() > kMaxBase64Length) return std::unexpected("Image exceeds 3 MB.");
  auto bytes = common::base64::decode(image_base64);
  if (!bytes) return std::unexpected("Invalid image encoding");
  // The size is tested again because the text limit is slightly wider: 4,194,308 characters can
  // decode to 3,145,731 bytes, three over the limit. It stands first, so oversized bytes never
  // reach the PNG check.
  if (bytes->size() > kMaxDecodedSize || !valid_png(*bytes)) {
    return std::unexpected("Attachment must be a valid PNG smaller than 3 MB.");
  }
  // A path is cut down to its last component rather than refused: "a/b.png" becomes "b.png". A
  // name ending in "/" leaves an empty component, which fails the ".png" test.
  const auto slash = filename.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (!common::unicode::valid_utf8(name) || !name.ends_with(".png") || name.size() > kMaxFilenameSize ||
      common::unicode::has_control(name)) {
    return std::unexpected("Image filename must end in .png.");
  }
  CheckedImage image;
  // The hash must be taken before the next line moves the bytes away.
  image.id = common::digest::sha256_hex(*bytes);
  image.bytes = std::move(*bytes);
  image.filename = std::string(name);
  return image;
}

std::expected<CheckedAttachment, std::string> check_attachment(bool sender_is_human, std::string_view conversation_id,
                                                               std::string_view content, std::string_view filename,
                                                               std::string_view mime_type,
                                                               std::string_view content_base64) {
  if (!sender_is_human) return std::unexpected("Only a human can upload a chat attachment.");
  if (conversation_id.empty() || content.size() > kMaxAttachmentTextSize) {
    return std::unexpected("Attachment message is too long.");
  }
  // Unlike check_image, this refuses a path instead of shortening it, and counts backslashes and
  // colons as path characters too.
  if (filename.find_first_of("/\\:") != std::string_view::npos) {
    return std::unexpected("Attachment filename must not contain a path.");
  }
  // Without separators the name is its own last component; "." and ".." have none.
  if (filename.empty() || filename == "." || filename == ".." || filename.size() > kMaxFilenameSize ||
      !common::unicode::valid_utf8(filename) || common::unicode::has_control(filename)) {
    return std::unexpected("Attachment filename is invalid.");
  }
  if (content_base64.size() > kMaxBase64Length) return std::unexpected("Attachment exceeds 3 MB.");
  auto bytes = common::base64::decode(content_base64);
  if (!bytes) return std::unexpected("Invalid attachment encoding");
  if (bytes->empty() || bytes->size() > kMaxDecodedSize) {
    return std::unexpected("Attachment must contain 1 byte to 3 MB.");
  }
  const bool png = mime_type == "image/png";
  if (png && !valid_png(*bytes)) return std::unexpected("Attachment is not a valid PNG image.");
  CheckedAttachment attachment;
  attachment.id = common::digest::sha256_hex(*bytes);
  attachment.bytes = std::move(*bytes);
  attachment.filename = std::string(filename);
  // The caller's type is not passed on: "image/jpeg", for example, is recorded as
  // "application/octet-stream" and its content is not examined.
  attachment.mime_type = png ? "image/png" : "application/octet-stream";
  return attachment;
}

bool is_media_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::filesystem::path media_root(const std::filesystem::path& workspace_path) {
  // "data/office.json" gives "data"; a bare "office.json" has an empty parent and gives ".".
  auto parent = workspace_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::filesystem::path file_path(const std::filesystem::path& root, Kind kind, std::string_view id) {
  const std::string name = lowered(id);
  return kind == Kind::image ? root / "chat-images" / (name + ".png") : root / "chat-attachments" / name;
}

std::expected<bool, std::string> store_file(const std::filesystem::path& root, Kind kind, std::string_view id,
                                            std::string_view bytes) {
  const auto target = file_path(root, kind, id);
  if (auto made = common::file_io::create_private_folders(target.parent_path()); !made) {
    return std::unexpected(made.error().message());
  }
  struct stat existing{};
  // Whatever already has this name counts as stored, and its content is not compared. Any failure
  // of stat leads on to the write, which then reports its own error.
  if (::stat(target.c_str(), &existing) == 0) return false;
  if (auto written = common::file_io::replace_file(target, bytes); !written) {
    const std::string_view prefix =
        kind == Kind::image ? "Could not save chat image: " : "Could not save chat attachment: ";
    return std::unexpected(std::string(prefix) + written.error().message());
  }
  return true;
}

std::optional<std::string> read_file(const std::filesystem::path& root, Kind kind, std::string_view id) {
  // Only hexadecimal digits get past this, so no separator or dot from a requested id can become
  // part of the path.
  if (!is_media_id(id)) return std::nullopt;
  // Nothing larger is ever stored; a larger file there is not ours to serve.
  auto bytes = common::file_io::read_file(file_path(root, kind, id), kMaxDecodedSize);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

struct Library::Memory {
  std::mutex mutex;  // guards both maps
  std::unordered_map<std::string, std::string> images;
  std::unordered_map<std::string, std::string> attachments;

  std::unordered_map<std::string, std::string>& of(Kind kind) { return kind == Kind::image ? images : attachments; }
};

// The uploads of one id that have not ended yet, and what they did.
struct Library::Uploads {
  struct Pending {
    std::size_t count = 0;
    bool written = false;  // one of them added the bytes
    bool kept = false;     // one of them was kept
  };
  // Guards `pending`, and is held while bytes are removed, so that an upload that begins
  // meanwhile finds them either still stored (and keeps them from removal) or gone (and adds them again).
  std::mutex mutex;
  // Keyed by kind as well as id, so the same content uploaded as an image and as an attachment is
  // counted separately. Ids are in lower case here, and an entry exists only while its count is
  // above zero.
  std::map<std::pair<Kind, std::string>, Pending> pending;
};

// The two factories below set either a root or a memory, never both, and the other methods rely on
// this when they use memory_ without a root. Copying a library copies the pointers, so the copies
// see the same pending uploads.
Library::Library(std::optional<std::filesystem::path> root, std::shared_ptr<Memory> memory)
    : root_(std::move(root)), memory_(std::move(memory)), uploads_(std::make_shared<Uploads>()) {}

Library Library::in_memory() { return Library(std::nullopt, std::make_shared<Memory>()); }

Library Library::files(std::filesystem::path root) { return Library(std::move(root), nullptr); }

Library::Upload::Upload(Upload&& other) noexcept
    : library_(std::move(other.library_)),
      kind_(other.kind_),
      key_(std::move(other.key_)),
      wrote_(other.wrote_),
      kept_(other.kept_) {}

Library::Upload::~Upload() {
  if (library_) library_->settle(kind_, key_, wrote_, kept_);
}

std::expected<Library::Upload, std::string> Library::upload(Kind kind, const std::string& id, std::string bytes) const {
  std::string key = lowered(id);
  {
    std::lock_guard lock(uploads_->mutex);
    // The upload is counted before anything is stored. A settle running for the same id then
    // either sees the count and leaves the bytes, or has finished removing them before this line
    // gets the lock. The lock is not held during the write itself.
    ++uploads_->pending[{kind, key}].count;
  }
  std::expected<bool, std::string> stored;
  if (root_) {
    stored = store_file(*root_, kind, key, bytes);
  } else {
    std::lock_guard lock(memory_->mutex);
    // try_emplace leaves an existing entry untouched and reports false, the same meaning as the
    // result of store_file.
    stored = memory_->of(kind).try_emplace(key, std::move(bytes)).second;
  }
  if (!stored) {
    // No Upload will exist to end this one, so its count is taken back here. Both flags are false,
    // which leaves what other uploads of the id reported unchanged.
    settle(kind, key, false, false);
    return std::unexpected(std::move(stored.error()));
  }
  // The upload holds its own copy of the library, so it can outlive the object it was called on
  // and still reach the shared state.
  return Upload(std::make_shared<const Library>(*this), kind, std::move(key), *stored);
}

std::expected<bool, std::string> Library::store(Kind kind, const std::string& id, std::string bytes) const {
  auto stored = upload(kind, id, std::move(bytes));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // This must happen before `stored` is destroyed on return, since its destructor passes the flag
  // to settle.
  stored->keep();
  return stored->wrote();
}

void Library::settle(Kind kind, const std::string& key, bool wrote, bool kept) const {
  std::lock_guard lock(uploads_->mutex);
  const auto found = uploads_->pending.find({kind, key});
  if (found == uploads_->pending.end()) return;
  auto& entry = found->second;
  // The flags gather over all overlapping uploads. If A adds the bytes and ends unkept while B,
  // which found them stored, is still pending, they stay; if B then ends unkept too, A's
  // remembered write makes them an orphan and they are removed.
  entry.written = entry.written || wrote;
  entry.kept = entry.kept || kept;
  if (--entry.count > 0) return;
  // Worked out before the erase, which leaves `entry` dangling. Bytes that were there before these
  // uploads have `written` false and are never removed here.
  const bool orphan = entry.written && !entry.kept;
  uploads_->pending.erase(found);
  if (!orphan) return;
  // Best effort: nothing names these bytes.
  if (root_) {
    const auto path = file_path(*root_, kind, key);
    if (::unlink(path.c_str()) == 0) common::file_io::sync_folder(path.parent_path());
    return;
  }
  // The memory mutex is taken while the uploads mutex is held. upload releases the one before
  // taking the other, so the two are never nested in the opposite order; keep it so to avoid a
  // deadlock.
  std::lock_guard memory_lock(memory_->mutex);
  memory_->of(kind).erase(key);
}

std::size_t Library::uploads_under_way(Kind kind, std::string_view id) const {
  std::lock_guard lock(uploads_->mutex);
  const auto found = uploads_->pending.find({kind, lowered(id)});
  // Zero also covers an id that was never uploaded, since settle drops an entry with its last
  // upload.
  return found == uploads_->pending.end() ? 0 : found->second.count;
}

std::optional<std::string> Library::read(Kind kind, std::string_view id) const {
  // read_file tests the id itself; the memory branch needs its own test below.
  if (root_) return read_file(*root_, kind, id);
  if (!is_media_id(id)) return std::nullopt;
  std::lock_guard lock(memory_->mutex);
  const auto& stored = memory_->of(kind);
  // The bytes are copied out while the lock is held, so a later removal cannot affect the caller.
  if (const auto found = stored.find(lowered(id)); found != stored.end()) return found->second;
  return std::nullopt;
}

std::optional<std::uint64_t> Library::stored_size(Kind kind, std::string_view id) const {
  if (!is_media_id(id)) return std::nullopt;
  if (root_) {
    struct stat info{};
    const auto path = file_path(*root_, kind, id);
    // A folder or other special file under that name does not count as stored media.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  }
  std::lock_guard lock(memory_->mutex);
  const auto& stored = memory_->of(kind);
  if (const auto found = stored.find(lowered(id)); found != stored.end()) return found->second.size();
  return std::nullopt;
}

}  // namespace server::media
