// The server's listener: HTTP/1.1 with websocket upgrade on one TCP address, serving the route
// table on a multi-threaded runtime. The hub's work runs on a separate pool for blocking work.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "server/server_config.h"

namespace server {

struct ServerState;

class HttpServer {
 public:
  /// Binds the listener; the routes work on `server`, which must outlive it. The error is the
  /// system's own text.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(ServerState& server, const BindAddress& address);
  ~HttpServer();

  /// The port the system chose (the configured one unless it was 0).
  unsigned short port() const;

  /// Descriptors the server may open for its own files while it serves, beyond those it already
  /// holds when serving begins: every channel log kept open (`ChannelLogs::max_open`), a
  /// workspace rewrite, the office database's journal and a backup, and one file on each of the
  /// `pool_threads` threads of blocking work (a chat image or attachment stored or read, an
  /// office file). The I/O threads open no files.
  static std::size_t descriptors_opened_while_serving(unsigned pool_threads);
  /// How many threads of blocking work to run when `wanted` would be: as many, but no more than a
  /// sixteenth of the descriptor limit (at least 4), since each may hold a file of its own and
  /// under a small limit those must still leave room for connections.
  static unsigned pool_threads_for(unsigned wanted);
  /// How many connections may be open at once by default: the process's descriptor limit less
  /// the descriptors the server keeps for itself, which are the `held` ones it has open when
  /// serving begins and those it may open while serving (see above), and at least an eighth of
  /// the limit; so that a save never finds every descriptor taken by clients.
  static std::size_t default_connection_limit(std::size_t held, unsigned pool_threads);
  /// Sets how many connections may be open at once (call before `serve`; otherwise `serve` uses
  /// `default_connection_limit` with the descriptors open when it begins). A connection accepted
  /// past it makes the connection that has waited longest for its client close (one that has sent
  /// no complete request yet, is idle between requests, or has upgraded to a chat websocket and
  /// not yet registered); when no connection waits so, the newcomer is closed at once. Registered
  /// participants and requests being handled are never closed to make room.
  void limit_connections(std::size_t count);

  /// How long an upgraded chat websocket may stay without registering before it is closed: the
  /// whole seconds in the environment variable TARNWELL_REGISTRATION_TIMEOUT_SECONDS when that is
  /// set (start-up refuses a value out of `settings::kRegistrationTimeoutSeconds`), else 30.
  static std::chrono::milliseconds default_registration_deadline();
  /// Sets that deadline (call before `serve`).
  void limit_registration_wait(std::chrono::milliseconds deadline);
  /// The connections open now, websockets included.
  std::size_t open_connections() const;

  /// Serves until the listener fails and returns the failure text; `io_threads` run the
  /// connections and `pool_threads` the hub's blocking work.
  std::string serve(unsigned io_threads, unsigned pool_threads);

  /// Stops serving; `serve` then returns an empty text.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
