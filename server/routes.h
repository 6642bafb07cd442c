// The server's route table: seven routes, each with its method, body limit, the way it runs
// (on the I/O thread, on the pool for blocking work, or as a websocket upgrade) and its handler.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"
#include "server/server_state.h"

namespace server {

struct SocketRoute;  // a websocket route's connection loop (server/ws_session.h)

enum class RouteKind {
  service_description,  // GET "/"
  office_identity,      // GET "/office/v1/identity"
  office_command,       // POST "/office/v1/command"
  office_events,        // GET "/office/v1/events" (websocket)
  chat_socket,          // GET "/ws" (websocket)
  chat_image,           // GET "/chat-images/{id}"
  chat_attachment,      // GET "/chat-attachments/{id}"
};

/// How a route is answered.
enum class RouteMode {
  inline_answer,  // a quick handler, run on the connection's I/O thread
  blocking_pool,  // a handler that may read files or wait: run on the pool for blocking work
  websocket,      // admitted, upgraded and handed to its connection loop
};

/// One entry of the table.
struct Route {
  std::string_view method;
  std::string_view path;  // a trailing "{id}" segment matches one path segment
  RouteKind kind;
  RouteMode mode;
  std::optional<std::size_t> body_limit;  // absent: the HTTP layer's own default
  /// The handler of a plain route; the request's `param` holds the "{id}" segment.
  HttpResponse (*handle)(ServerState& server, const HttpRequest& request) = nullptr;
  /// A websocket route: the refusal to answer instead of the upgrade (`upgrade` says whether the
  /// request asked for one), or nothing when the upgrade may go ahead.
  std::optional<HttpResponse> (*admit)(ServerState& server, const HttpRequest& request, bool upgrade) = nullptr;
  /// A websocket route's connection loop; absent while its feed is not part of the build, and
  /// then an admitted request gets 503.
  const SocketRoute* socket = nullptr;
};

/// The request-body limit of "/" and the office routes.
inline constexpr std::size_t kOfficeBodyLimit = 1'048'576;

/// What the table says about one method and path.
struct RouteMatch {
  const Route* route = nullptr;   // absent: answer `status` with an empty body
  std::optional<RouteKind> kind;  // the route's kind, when one matched
  unsigned status = 200;          // 404 for an unknown path, 405 for a known path with another method
  std::string id;                 // the "{id}" segment of the media routes
  std::optional<std::size_t> body_limit;  // absent: the HTTP layer's own default
};

/// Looks a request up in the table. Paths match exactly; "{id}" is one non-empty segment.
RouteMatch match_route(std::string_view method, std::string_view path);

/// The service description of "/" as compact JSON with sorted keys.
std::string service_description(bool loopback);

}  // namespace server
