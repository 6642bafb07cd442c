// The server's listener: HTTP/1.1 with websocket upgrade on one TCP address, serving the route
// table on a multi-threaded runtime. The hub's work runs on a separate pool for blocking work.
#pragma once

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
