#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>


namespace server {

/// The hub's PNG acceptance rule for chat images and PNG attachments (the shared rule of
/// `common::png::valid_png`). CPU and memory heavy: run it on the blocking pool.
bool valid_png(std::string_view bytes);

}  // namespace server

// Chat images and attachments: payload checks, content ids and the library (files, or without a
// workspace, memory) that the media routes serve.
namespace server::media {

enum class Kind { image, attachment };

/// Longest base64 text accepted for an image or attachment, checked before anything is decoded.
inline constexpr std::size_t kMaxBase64Length = 4'194'308;
/// Largest decoded image or attachment.
inline constexpr std::size_t kMaxDecodedSize = 3'145'728;
/// Longest caption of an image message, in bytes.
inline constexpr std::size_t kMaxCaptionSize = 4'096;
/// Longest text of an attachment message, in bytes.
inline constexpr std::size_t kMaxAttachmentTextSize = 200'000;
/// Longest file name of an image or attachment, in bytes.
inline constexpr std::size_t kMaxFilenameSize = 120;

/// An image that passed every check of an image message.
struct CheckedImage {
  std::string id;        ///< lowercase SHA-256 of `bytes`
  std::string bytes;     ///< the decoded PNG
  std::string filename;  ///< the last "/"-separated component of the given name
};

/// A file that passed every check of an attachment message.
struct CheckedAttachment {
  std::string id;         ///< lowercase SHA-256 of `bytes`
  std::string bytes;      ///< the decoded file
  std::string filename;   ///< the given name
  std::string mime_type;  ///< "image/png" for a checked PNG, else "application/octet-stream"
};

/// The checks of an image message, in order: caption, base64 length, strict decoding, decoded
/// size and PNG acceptance, file name (a name with a control character is refused too). Gives
/// the refusal sentence of the first failing check. Decodes, validates and hashes up to 3 MiB:
/// run it on the blocking pool.
std::expected<CheckedImage, std::string> check_image(std::string_view conversation_id, std::string_view caption,
                                                     std::string_view filename, std::string_view image_base64);

/// The checks of an attachment message, in order: human sender, message text, path characters,
/// file name, base64 length, strict decoding, decoded size, and PNG acceptance when the given
/// type is exactly "image/png". Run it on the blocking pool.
std::expected<CheckedAttachment, std::string> check_attachment(bool sender_is_human, std::string_view conversation_id,
                                                               std::string_view content, std::string_view filename,
                                                               std::string_view mime_type,
                                                               std::string_view content_base64);

/// True when `id` is exactly 64 ASCII hexadecimal digits, in either case.
bool is_media_id(std::string_view id);

/// The folder that holds the media folders: the workspace file's folder, or "." when the
/// workspace path names no folder.
std::filesystem::path media_root(const std::filesystem::path& workspace_path);

/// The stored file for `id`: "chat-images/<id>.png" or "chat-attachments/<id>" under `root`.
/// The id is lowered first, so an id given in capitals names the same file.
std::filesystem::path file_path(const std::filesystem::path& root, Kind kind, std::string_view id);

/// Stores `bytes` under `id` in the media folders under `root`. An existing file is left as it
/// is (equal ids mean equal content). A new file is written to a temporary name of its own in the
/// same folder, synced and renamed into place, so a failed write never leaves a partial file that
/// would later pass as stored. Folders are created owner-only (0700), files owner-only (0600).
/// Errors: the system's text for a folder that cannot be created; "Could not save chat image: "
/// or "Could not save chat attachment: " followed by the system's text for the file. The value
/// says whether this call wrote the file (false: it was already there).
std::expected<bool, std::string> store_file(const std::filesystem::path& root, Kind kind, std::string_view id,
                                            std::string_view bytes);

/// The whole stored file for `id`, or nothing for an id that is not a media id or any read failure.
std::optional<std::string> read_file(const std::filesystem::path& root, Kind kind, std::string_view id);

/// The media this hub has stored and serves: files under a root folder (beside the workspace), or
/// for a run without a workspace, memory. Ids are looked up in lower case; an id that is not a
/// media id names nothing. Safe to use from several threads.
class Library {
  struct Uploads;

 public:
  /// Media kept in memory for the run.
  static Library in_memory();
  /// Media kept as files under `root` (see `store_file`).
  static Library files(std::filesystem::path root);

  /// Stored bytes that a message is about to name. Unless `keep` is called (the message was
  /// recorded), the bytes are removed again when the last upload of the same id that is still
  /// pending ends without being kept, provided one of them added the bytes and none kept
  /// them: a refused message leaves no file behind to fill the disk, and never takes away the
  /// file that another message of the same content names.
  class Upload {
   public:
    Upload(Upload&& other) noexcept;
    Upload& operator=(Upload&&) = delete;
    ~Upload();
    /// Whether this upload added the bytes (false: they were stored already).
    bool wrote() const { return wrote_; }
    /// A recorded message names the bytes: they stay.
    void keep() { kept_ = true; }

   private:
    friend class Library;
    Upload(std::shared_ptr<const Library> library, Kind kind, std::string key, bool wrote)
        : library_(std::move(library)), kind_(kind), key_(std::move(key)), wrote_(wrote) {}
    std::shared_ptr<const Library> library_;  // null once moved from
    Kind kind_;
    std::string key_;
    bool wrote_;
    bool kept_ = false;
  };

  /// Keeps `bytes` under `id` for a message about to name them; the errors are those of
  /// `store_file` (memory never fails).
  std::expected<Upload, std::string> upload(Kind kind, const std::string& id, std::string bytes) const;
  /// An upload that is kept at once. The value says whether this call added the bytes.
  std::expected<bool, std::string> store(Kind kind, const std::string& id, std::string bytes) const;
  /// The stored bytes, or nothing.
  std::optional<std::string> read(Kind kind, std::string_view id) const;
  /// The size of the stored bytes, or nothing; cheaper than `read` for files.
  std::optional<std::uint64_t> stored_size(Kind kind, std::string_view id) const;
  /// How many uploads of `id` have begun and not yet ended, kept or not: those whose end decides
  /// whether the bytes stay.
  std::size_t uploads_under_way(Kind kind, std::string_view id) const;

 private:
  struct Memory;
  Library(std::optional<std::filesystem::path> root, std::shared_ptr<Memory> memory);
  // The end of one pending upload of `key` (see `Upload`).
  void settle(Kind kind, const std::string& key, bool wrote, bool kept) const;
  std::optional<std::filesystem::path> root_;  // absent: memory
  std::shared_ptr<Memory> memory_;             // present only without a root
  std::shared_ptr<Uploads> uploads_;           // shared by the copies of one library
};

}  // namespace server::media
