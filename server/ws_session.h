// The websocket connection loop of "/ws": a reader that hands each frame to the hub and a writer
// that alone sends on the socket. Included only by the route table and the HTTP server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>

#include "server/http_types.h"

namespace server {

struct ServerState;

/// The largest websocket message a client may send: 5 MiB.
inline constexpr std::size_t kMaxFrameBytes = 5u << 20;

/// A websocket route's connection loop: upgrades the stream with `request` and runs the
/// connection until it ends; `pool` runs the work that may block.
struct SocketRoute {
  boost::asio::awaitable<void> (*run)(boost::beast::tcp_stream stream,
                                      boost::beast::http::request<boost::beast::http::string_body> request,
                                      ServerState& server, boost::asio::thread_pool& pool);
};

/// Admission of "/ws": 400 for a request that is not an upgrade, 401 for one that is not
/// admitted (see `admitted`), else nothing.
std::optional<HttpResponse> chat_socket_admission(ServerState& server, const HttpRequest& request, bool upgrade);

/// The chat connection loop of "/ws": the hub handles each frame on the pool.
extern const SocketRoute kChatSocket;

}  // namespace server
