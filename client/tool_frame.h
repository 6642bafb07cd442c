#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"

// The tool frame: the unit every local tool server and its clients exchange, one compact JSON
// value and a line feed. Frames are read through a buffered reader with a byte limit that counts
// the line feed, checked before each copy, so an over-long line costs at most the limit plus one
// buffer. This module also runs the stdio relay, the mode in which the client program passes an
// outside agent's JSON-RPC lines to one running tool server and its replies back.
namespace client::tool_frame {

/// The default frame limit: every request a tool server reads, the handshake answer, every line
/// the relay reads from standard input.
inline constexpr std::size_t default_limit = 131072;
/// The buffer of every frame reader.
inline constexpr std::size_t reader_buffer_size = 8192;

/// The frame errors.
inline constexpr std::string_view too_long_text = "Tool message exceeds its size limit";
inline constexpr std::string_view incomplete_text = "Incomplete browser message";
/// The relay's own sentences.
inline constexpr std::string_view not_local_text = "Tool host must be local";
inline constexpr std::string_view unavailable_text = "Browser host unavailable";
inline constexpr std::string_view stopped_text = "Tool host stopped";

/// Something bytes are read from. `read_some` gives at least one byte, 0 at the end of the
/// stream, or the error's text; it must stop waiting when its caller is cancelled.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) = 0;
};

/// Something bytes are written to. `write_all` completes when every byte was taken.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) = 0;
};

/// A buffered reader of 8,192 bytes over a source. Bytes after a frame's line feed stay
/// buffered for the next read.
class FrameReader {
 public:
  explicit FrameReader(ByteSource& source) : source_(source), buffer_(reader_buffer_size) {}

  /// Bytes read from the source and not yet taken by a frame.
  std::size_t buffered() const { return end_ - begin_; }

  /// Reads once from the source into an empty buffer: the count read, 0 at the end of the
  /// stream, or the error. With bytes still buffered it reads nothing and gives their count.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> fill();

  /// The buffered bytes, and taking `count` of them.
  std::string_view peek() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t count) { begin_ += count; }

  /// The length in bytes (line feed included) of the last frame read.
  std::size_t last_frame_size() const { return last_frame_size_; }
  void set_last_frame_size(std::size_t size) { last_frame_size_ = size; }

  /// Where a frame longer than one buffer is gathered. It keeps its room between frames (at most
  /// the limit), and between reads it may serve as the buffer of a frame being written, so that
  /// a relay holds a frame near the limit once as text and once as a value, never more.
  std::string& line_buffer() { return line_; }

 private:
  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t last_frame_size_ = 0;
  std::string line_;
};

/// One frame read: a value, the end of the stream (nothing, met before any byte of a new
/// frame), or the error's text.
using ReadResult = std::expected<std::optional<common::json::Value>, std::string>;

/// The frame's text: the compact JSON of `value` with object members ordered by key, and a line
/// feed. `expected_size`, when known (the size of the frame the value was read from), sizes the
/// text's buffer once, so a frame of a few MiB is not copied while it grows.
std::string encode(const common::json::Value& value, std::size_t expected_size = 0);

/// Parses one complete line (line feed included) as exactly one JSON value; white space around
/// the value is allowed, anything else is refused with the parser's message.
std::expected<common::json::Value, std::string> parse_line(std::string_view line);

/// Replaces `out` with the frame's text of `value` (its room is kept and used first).
void encode_into(std::string& out, const common::json::Value& value);

/// Writes `value` as one frame (`expected_size` as for `encode`).
boost::asio::awaitable<std::expected<void, std::string>> write_frame(ByteSink& sink, const common::json::Value& value,
                                                                     std::size_t expected_size = 0);

/// Reads one frame of at most `limit` bytes, line feed included: "Tool message exceeds its size
/// limit" as soon as the bytes seen exceed it, "Incomplete browser message" when the stream ends
/// inside a frame, the parser's message for a line that is not one JSON value, or the source's
/// error.
boost::asio::awaitable<ReadResult> frame_with_limit(FrameReader& reader, std::size_t limit);

/// `frame_with_limit` with the default limit.
boost::asio::awaitable<ReadResult> frame(FrameReader& reader);

/// A frame read under a deadline: the frame (as `frame_with_limit` gives it), or nothing when
/// `limit` passed while the read was still waiting. The read is tried first, so a frame that is
/// complete when the deadline passes is still returned. On expiry the partial frame is dropped.
boost::asio::awaitable<std::optional<ReadResult>> frame_with_deadline(FrameReader& reader, std::size_t frame_limit,
                                                                      std::chrono::steady_clock::duration limit);

/// A tool server's socket address as the relay accepts it: "IPv4:port" or "[IPv6]:port", with
/// whether it is a loopback address (127.0.0.0/8 or ::1; "[::ffff:127.0.0.1]" is not).
struct ToolAddress {
  std::string host;  ///< the address without brackets
  unsigned short port = 0;
  bool loopback = false;
};
std::expected<ToolAddress, std::string> parse_address(std::string_view text);

/// Runs the relay for one tool server: reads the address and token from the two environment
/// variables (a value that is not UTF-8 counts as missing), refuses a non-loopback address,
/// connects, proves the token, then forwards each standard-input frame re-encoded and, for a
/// request with an "id", passes back exactly one reply of at most `reply_limit` bytes. Returns
/// normally at the clean end of standard input; otherwise the error that ended it. Writes nothing
/// but reply frames.
boost::asio::awaitable<std::expected<void, std::string>> proxy_with_limit(std::string address_variable,
                                                                          std::string token_variable,
                                                                          std::size_t reply_limit);

}  // namespace client::tool_frame
