#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>


namespace server {

/// The hub's PNG acceptance rule for chat images and PNG attachments (the shared rule of
/// `common::png::valid_png`). CPU and memory heavy: run it on the blocking pool.
bool valid_png(std::string_view bytes);

}  // namespace server

// Chat images and attachments: payload checks, content ids and the files (or, without a
// workspace, the in-memory caches) that the media routes serve.
namespace server::media {

enum class Kind { image, attachment };

/// Longest base64 text accepted for an image or attachment, checked before anything is decoded.
inline constexpr std::size_t max_base64_length = 4'194'308;
/// Largest decoded image or attachment.
inline constexpr std::size_t max_decoded_size = 3'145'728;
/// Longest caption of an image message, in bytes.
inline constexpr std::size_t max_caption_size = 4'096;
/// Longest text of an attachment message, in bytes.
inline constexpr std::size_t max_attachment_text_size = 200'000;
/// Longest file name of an image or attachment, in bytes.
inline constexpr std::size_t max_filename_size = 120;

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

/// Stores `bytes` under `id` beside the workspace. An existing file is left as it is (equal ids
/// mean equal content). A new file is written to a temporary name in the same folder and renamed
/// into place, so a failed write never leaves a partial file that would later pass as stored.
/// Folders are created owner-only (0700), files owner-only (0600). Errors: the system's text for
/// a folder that cannot be created; "Could not save chat image: " or "Could not save chat
/// attachment: " followed by the system's text for the file.
std::expected<void, std::string> store_file(const std::filesystem::path& root, Kind kind, std::string_view id,
                                            std::string_view bytes);

/// The whole stored file for `id`, or nothing for an id that is not a media id or any read failure.
std::optional<std::string> read_file(const std::filesystem::path& root, Kind kind, std::string_view id);

}  // namespace server::media
