/*
 * Turns recorded messages into single lines of text and appends them, stamped with local time, to
 * one file per channel. `format_log_line` escapes the names, ids and texts it inserts, while both
 * append paths write their text as given, so it must be escaped before it reaches them.
 * `append_log_line` keeps nothing between calls; `ChannelLogs` keeps descriptors open under a
 * mutex.
 */
#include "server/channel_log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/file_io.h"

namespace server {

namespace {

// Length of the UTF-8 sequence that starts with `lead`; 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    // The xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo
    // 2^64. File names contain the result, so another hash would send existing channels to new
    // files.
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string sanitize_channel_filename(std::string_view channel_id) {
  std::string mapped;
  for (std::size_t i = 0; i < channel_id.size();) {
    auto c = static_cast<unsigned char>(channel_id[i]);
    std::size_t len = std::min(sequence_length(c), channel_id.size() - i);
    // '_' fails this test but maps to itself, so it does not count as a change below.
    bool keep = len == 1 && (std::isalnum(c) || c == '-') && c < 0x80;
    mapped += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  // Equal text means nothing was replaced. Otherwise the hash of the original id separates ids
  // such as "a b" and "a.b", which both map to "a_b".
  if (mapped == channel_id) return mapped + ".log";
  return fmt::format("{}-{:016x}.log", mapped, fnv1a_64(channel_id));
}

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      // Doubled so that a typed backslash and n can be told apart from an escaped newline.
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters U+0080 to U+009F.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      // 0xC2 contributes 0x80 to the code point, so the second byte equals it: C2 85 is U+0085.
      // That byte is already written out and must be skipped.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> format_log_line(const common::message::ServerMessage& message) {
  namespace msg = common::message;
  const auto& kind = message.base();
  if (const auto* chat = std::get_if<msg::Message>(&kind)) {
    std::string text = escape_log_text(chat->sender_name);
    if (chat->recipient_id) text += " (to " + escape_log_text(*chat->recipient_id) + ")";
    return text + ": " + escape_log_text(chat->content);
  }
  if (const auto* joined = std::get_if<msg::UserJoined>(&kind)) return "* " + escape_log_text(joined->name) + " joined";
  if (const auto* left = std::get_if<msg::UserLeft>(&kind)) return "* " + escape_log_text(left->name) + " left";
  if (const auto* update = std::get_if<msg::TaskUpdated>(&kind)) {
    std::string_view status;
    switch (update->task.status) {
      case msg::TaskStatus::Open: status = "open"; break;
      case msg::TaskStatus::InProgress: status = "in progress"; break;
      case msg::TaskStatus::Blocked: status = "blocked"; break;
      case msg::TaskStatus::Done: status = "done"; break;
    }
    std::string text = fmt::format("* Task {} [{}] owned by {}: {}", escape_log_text(update->task.task_id), status,
                                   escape_log_text(update->task.owner_role), escape_log_text(update->task.title));
    if (update->note) text += " (" + escape_log_text(*update->note) + ")";
    return text;
  }
  return std::nullopt;
}

namespace {

std::string log_line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form fills `local` instead of a shared buffer, which matters because
  // `ChannelLogs::append` calls this before it takes its lock.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("[{}] {}\n", stamp, text);
}

}  // namespace

void append_log_line(const std::filesystem::path& logs_dir, std::string_view channel_id, std::string_view text) {
  if (!common::file_io::create_private_folders(logs_dir)) return;
  // The log is a convenience copy of what the workspace already holds: a failure loses a line only.
  (void)common::file_io::append_private_file(logs_dir / sanitize_channel_filename(channel_id), log_line(text));
}

std::size_t ChannelLogs::max_open() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxOpen;
  // A soft limit of 1024 gives 64, 256 gives 16, and 40 gives 2, which is raised to 4.
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 16, 4, kMaxOpen);
}

void ChannelLogs::append(const std::string& channel_id, std::string_view text) {
  const std::string line = log_line(text);
  // Held through the write, so that no other thread can close or replace the descriptor while this
  // call uses it.
  std::lock_guard lock(mutex_);
  auto found = open_.find(channel_id);
  if (found != open_.end()) {
    // A log removed while open is made again, as when every line opened its file.
    struct stat info{};
    // A link count of 0 means the file's last name is gone, so writes would no longer reach a file
    // found by path. The folder may have gone too, hence the reset below.
    if (::fstat(found->second.get(), &info) != 0 || info.st_nlink == 0) {
      open_.erase(found);
      found = open_.end();
      folder_ready_ = false;
    }
  }
  if (found == open_.end()) {
    if (!folder_ready_) {
      if (!common::file_io::create_private_folders(logs_dir_)) return;
      folder_ready_ = true;
    }
    // Closed before the next one opens, so that no more than `max_open_` are ever open.
    if (open_.size() >= max_open_) open_.clear();
    const auto path = logs_dir_ / sanitize_channel_filename(channel_id);
    // O_APPEND puts each write at the current end, so a log reopened after a clear continues where
    // it stopped. O_NOFOLLOW makes the open fail when the file name is a symbolic link.
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      folder_ready_ = false;  // the folder may have gone: make it again next time
      return;
    }
    found = open_.emplace(channel_id, std::move(fd)).first;
  }
  if (!common::file_io::write_all(found->second.get(), line)) open_.erase(found);
}

}  // namespace server
