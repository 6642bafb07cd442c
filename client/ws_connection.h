#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// One websocket connection from the client to the chat server, plain ("ws") or over TLS
// ("wss"). The session and the companion's team link each own one. Beast stays in the .cpp.
namespace client {

/// What one read from the server gave.
struct WsFrame {
  enum class Kind {
    Text,    ///< a text frame; `text` holds it
    Closed,  ///< the server sent a close frame
    Ended,   ///< the stream ended without a close frame
    Failed,  ///< a read error; `text` holds the error
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class WsConnection {
 public:
  /// Connects to `url` ("ws://" or "wss://", already normalised) and completes the websocket
  /// handshake within `timeout`. TLS uses the program's built-in trust anchors and checks the
  /// host name. The error is "Server connection timed out. Check the address and server status."
  /// on a time-out, else the text of the layer that failed.
  static boost::asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> connect(
      std::string url, std::chrono::milliseconds timeout);

  virtual ~WsConnection() = default;

  /// Reads the next text frame, skipping binary, ping and pong frames.
  virtual boost::asio::awaitable<WsFrame> read() = 0;

  /// Sends `text` as one text frame; completes when the stream has taken it.
  virtual boost::asio::awaitable<std::expected<void, std::string>> write(std::string text) = 0;

  /// Sends a close frame without a close code and waits for the server's answer to it. Errors
  /// are returned, not thrown.
  virtual boost::asio::awaitable<std::expected<void, std::string>> close() = 0;

  /// Closes the socket at once, without a close handshake: every read, write and close still in
  /// progress on this connection ends with an error. This is how a wait on a server that
  /// stopped answering, or stopped reading, is ended. The socket is reset, so that what the
  /// server's side had not acknowledged is discarded: the server gets exactly the bytes that
  /// `flow` last counted as acknowledged, and reads them before it learns of the end.
  virtual void drop() = 0;

  /// How far the bytes written on this connection went, where the system tells (Linux): the
  /// bytes the socket took from the client and those the server's side acknowledged, both
  /// counted from the same origin, so that a frame written when `sent` was N has reached the
  /// server once `acknowledged` is N or more. After `drop`, the figures of the moment before.
  struct Flow {
    std::uint64_t sent = 0;
    std::uint64_t acknowledged = 0;
  };
  virtual std::optional<Flow> flow() { return std::nullopt; }

  /// A count that grows whenever the server takes something this connection sent: the bytes it
  /// acknowledged where the system tells, else the writes that completed.
  virtual std::uint64_t taken() { return 0; }
};

/// Runs `goodbye` (the last writes and the close handshake on `connection`) for at most
/// `limit`. When the time runs out first, `connection` is dropped, which ends the step that
/// `goodbye` waits on. Either way `goodbye` has finished when this returns; true when it
/// finished within the limit.
boost::asio::awaitable<bool> end_within(WsConnection& connection, std::chrono::milliseconds limit,
                                        boost::asio::awaitable<void> goodbye);

/// The sentence for a connection that did not come up in time.
inline constexpr const char* kConnectTimeoutText =
    "Server connection timed out. Check the address and server status.";

}  // namespace client
