// The websocket connection loop of "/ws": a reader that hands each frame to the hub and a writer
// that alone sends on the socket. Included only by the route table and the HTTP server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <optional>

#include "server/http_types.h"

namespace server {

struct ServerState;

/// The largest websocket message a client may send: 5 MiB.
inline constexpr std::size_t kMaxFrameBytes = 5u << 20;

/// The listener's hold on an upgraded connection whose client has not yet said who it is. Both
/// calls are made on the connection's strand.
class RegistrationWait {
 public:
  virtual ~RegistrationWait() = default;
  /// The upgrade is done and the client has not registered: until `registered`, the connection
  /// counts as one that waits for its client, so a newcomer who finds no place free may close it,
  /// and it is closed when the registration deadline passes. `close` ends the connection.
  virtual void begin(std::function<void()> close) = 0;
  /// The client has said who it is: the connection is never closed to make room from now on.
  virtual void registered() = 0;
};

/// A websocket route's connection loop: upgrades the stream with `request` and runs the
/// connection until it ends; `pool` runs the work that may block. A loop that never calls
/// `registration.begin` keeps its connection until it ends.
struct SocketRoute {
  boost::asio::awaitable<void> (*run)(boost::beast::tcp_stream stream,
                                      boost::beast::http::request<boost::beast::http::string_body> request,
                                      ServerState& server, boost::asio::thread_pool& pool,
                                      RegistrationWait& registration);
};

/// Admission of "/ws" (its key already checked, see `valid_websocket_key`): 400 for a request that
/// is not an upgrade, 401 for one that is not admitted (see `admitted`), else nothing.
std::optional<HttpResponse> chat_socket_admission(ServerState& server, const HttpRequest& request, bool upgrade);

/// The chat connection loop of "/ws": the hub handles each frame on the pool.
extern const SocketRoute kChatSocket;

}  // namespace server
