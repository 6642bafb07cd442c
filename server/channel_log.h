// Channel logs: one readable line per recorded message in "logs/<channel file name>" beside the
// workspace file.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/message.h"
#include "common/unique_fd.h"

namespace server {

/// The log text of a recorded message kind (Message, UserJoined, UserLeft, TaskUpdated), or
/// nothing for every other kind. Control characters in names and contents are escaped ("\n",
/// "\r", "\t", "\\", "\u00XX"), so one message is always exactly one log line.
std::optional<std::string> format_log_line(const common::message::ServerMessage& message);

/// The log file name of a channel: the id itself with ".log" when it holds only ASCII letters,
/// digits, '-' and '_'; otherwise the id with every other character replaced by '_', a '-', its
/// FNV-1a hash as 16 hexadecimal digits and ".log".
std::string sanitize_channel_filename(std::string_view channel_id);

/// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

/// Escapes control characters and backslashes so that the text stays on one line.
std::string escape_log_text(std::string_view text);

/// Appends "[local time] text\n" to the channel's log in `logs_dir`; failures are ignored. The
/// folder is created 0700 and the file 0600: logs hold direct messages.
void append_log_line(const std::filesystem::path& logs_dir, std::string_view channel_id, std::string_view text);

/// The channel logs of one workspace, each kept open for appending once it has been written, so
/// that a line costs one write instead of a folder check, an open and a close. A failed write
/// closes that log, and a log removed meanwhile is made again; the next line opens it again.
/// Safe to use from several threads.
class ChannelLogs {
 public:
  explicit ChannelLogs(std::filesystem::path logs_dir) : logs_dir_(std::move(logs_dir)) {}
  ChannelLogs(const ChannelLogs&) = delete;
  ChannelLogs& operator=(const ChannelLogs&) = delete;

  /// Appends "[local time] text\n" to the channel's log, as `append_log_line` does; failures
  /// are ignored.
  void append(const std::string& channel_id, std::string_view text);

  /// At most this many logs stay open; past it every open log is closed.
  static constexpr std::size_t kMaxOpen = 64;
  /// The logs kept open in this process: `kMaxOpen`, or a sixteenth of the descriptor limit
  /// (`ulimit -n`) when that is fewer, but at least 4, so that under a small limit the logs leave
  /// descriptors for connections. Never more are open at once.
  static std::size_t max_open();

 private:
  std::mutex mutex_;  // guards every member below
  const std::filesystem::path logs_dir_;
  const std::size_t max_open_ = max_open();
  bool folder_ready_ = false;
  std::unordered_map<std::string, common::UniqueFd> open_;
};

}  // namespace server
