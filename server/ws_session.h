// The websocket connection loop of "/ws": a reader that hands each frame to the hub and a writer
// that alone sends on the socket. Included only by the HTTP server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>

#include "server/http_types.h"

namespace server {

struct AppState;

/// The largest websocket message a client may send: 5 MiB.
inline constexpr std::size_t max_frame_bytes = 5u << 20;

/// Admission of "/ws": the refusal to answer instead of the upgrade, or nothing.
std::optional<HttpResponse> websocket_admission(const AppState& state, const QueryMap& query);

/// Upgrades the stream with `request` and runs the connection until it ends. `pool` runs the
/// hub's work for each frame.
boost::asio::awaitable<void> handle_socket(boost::beast::tcp_stream stream,
                                           boost::beast::http::request<boost::beast::http::string_body> request,
                                           AppState& state, boost::asio::thread_pool& pool);

}  // namespace server
