#include "server/media.h"

#include "common/base64.h"
#include "common/digest.h"
#include "common/png.h"
#include "common/unicode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace server {

bool valid_png(std::string_view bytes) { return common::png::valid_png(bytes); }

}  // namespace server

namespace server::media {
namespace {

std::string lowered(std::string_view id) { return common::unicode::ascii_lower(id); }

std::string system_text(int error) { return std::strerror(error); }

// Writes all of `bytes` to a fresh owner-only file at `path`; gives the errno of a failure.
int write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

std::string temporary_name(std::string_view id) {
  static std::atomic<unsigned long long> counter{0};
  return "." + std::string(id) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

std::expected<CheckedImage, std::string> check_image(std::string_view conversation_id, std::string_view caption,
                                                     std::string_view filename, std::string_view image_base64) {
  if (conversation_id.empty() || common::unicode::is_blank(caption) || caption.size() > max_caption_size) {
    return std::unexpected("Image message must contain a short caption.");
  }
  if (image_base64.size() > max_base64_length) return std::unexpected("Image exceeds 3 MB.");
  auto bytes = common::base64::decode(image_base64);
  if (!bytes) return std::unexpected("Invalid image encoding");
  if (bytes->size() > max_decoded_size || !valid_png(*bytes)) {
    return std::unexpected("Attachment must be a valid PNG smaller than 3 MB.");
  }
  const auto slash = filename.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (!common::unicode::valid_utf8(name) || !name.ends_with(".png") || name.size() > max_filename_size ||
      common::unicode::has_control(name)) {
    return std::unexpected("Image filename must end in .png.");
  }
  CheckedImage image;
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
  if (conversation_id.empty() || content.size() > max_attachment_text_size) {
    return std::unexpected("Attachment message is too long.");
  }
  if (filename.find_first_of("/\\:") != std::string_view::npos) {
    return std::unexpected("Attachment filename must not contain a path.");
  }
  // Without separators the name is its own last component; "." and ".." have none.
  if (filename.empty() || filename == "." || filename == ".." || filename.size() > max_filename_size ||
      !common::unicode::valid_utf8(filename) || common::unicode::has_control(filename)) {
    return std::unexpected("Attachment filename is invalid.");
  }
  if (content_base64.size() > max_base64_length) return std::unexpected("Attachment exceeds 3 MB.");
  auto bytes = common::base64::decode(content_base64);
  if (!bytes) return std::unexpected("Invalid attachment encoding");
  if (bytes->empty() || bytes->size() > max_decoded_size) {
    return std::unexpected("Attachment must contain 1 byte to 3 MB.");
  }
  const bool png = mime_type == "image/png";
  if (png && !valid_png(*bytes)) return std::unexpected("Attachment is not a valid PNG image.");
  CheckedAttachment attachment;
  attachment.id = common::digest::sha256_hex(*bytes);
  attachment.bytes = std::move(*bytes);
  attachment.filename = std::string(filename);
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
  auto parent = workspace_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::filesystem::path file_path(const std::filesystem::path& root, Kind kind, std::string_view id) {
  const std::string name = lowered(id);
  return kind == Kind::image ? root / "chat-images" / (name + ".png") : root / "chat-attachments" / name;
}

std::expected<void, std::string> store_file(const std::filesystem::path& root, Kind kind, std::string_view id,
                                            std::string_view bytes) {
  const auto target = file_path(root, kind, id);
  const auto folder = target.parent_path();
  std::error_code error;
  const bool created = std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  if (created) ::chmod(folder.c_str(), 0700);

  struct stat existing{};
  if (::stat(target.c_str(), &existing) == 0) return {};

  const std::string_view prefix =
      kind == Kind::image ? "Could not save chat image: " : "Could not save chat attachment: ";
  const auto temporary = folder / temporary_name(lowered(id));
  if (const int failure = write_new_file(temporary, bytes); failure != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(prefix) + system_text(failure));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int failure = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(prefix) + system_text(failure));
  }
  return {};
}

std::optional<std::string> read_file(const std::filesystem::path& root, Kind kind, std::string_view id) {
  if (!is_media_id(id)) return std::nullopt;
  const auto path = file_path(root, kind, id);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace server::media
