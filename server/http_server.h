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

  /// Descriptors kept back from connections at the least, for the hub's files and the runtime.
  static constexpr std::size_t kReservedDescriptors = 32;
  /// How many connections may be open at once by default: the process's descriptor limit less
  /// an eighth of it (at least `kReservedDescriptors`), so that the workspace can still be
  /// written when clients hold every other descriptor.
  static std::size_t default_connection_limit();
  /// Sets how many connections may be open at once (call before `serve`). A connection accepted
  /// past it makes the connection that has waited longest for its client close (one that has sent
  /// no complete request yet, is idle between requests, or has upgraded to a chat websocket and
  /// not yet registered); when no connection waits so, the newcomer is closed at once. Registered
  /// participants and requests being handled are never closed to make room.
  void limit_connections(std::size_t count);

  /// How long an upgraded chat websocket may stay without registering before it is closed: the
  /// whole seconds in the environment variable TARNWELL_REGISTRATION_TIMEOUT_SECONDS when that
  /// holds a positive whole number, else 30 seconds.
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
