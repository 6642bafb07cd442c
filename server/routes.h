// The server's route table: seven routes, their methods, body limits and the handlers of the
// plain HTTP routes. The websocket routes are upgraded by the HTTP server and then handed to
// their connection loops.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace server {

struct AppState;

enum class RouteKind {
  service_description,  // GET "/"
  office_identity,      // GET "/office/v1/identity"
  office_command,       // POST "/office/v1/command"
  office_events,        // GET "/office/v1/events" (websocket)
  chat_socket,          // GET "/ws" (websocket)
  chat_image,           // GET "/chat-images/{id}"
  chat_attachment,      // GET "/chat-attachments/{id}"
};

/// The request-body limit of "/" and the office routes.
inline constexpr std::size_t office_body_limit = 1'048'576;

/// What the table says about one method and path.
struct RouteMatch {
  std::optional<RouteKind> kind;  // absent: answer `status` with an empty body
  unsigned status = 200;          // 404 for an unknown path, 405 for a known path with another method
  std::string id;                 // the "{id}" segment of the media routes
  std::optional<std::size_t> body_limit;  // absent: the HTTP layer's own default
};

/// Looks a request up in the table. Paths match exactly; "{id}" is one non-empty segment.
RouteMatch match_route(std::string_view method, std::string_view path);

/// The service description of "/" as compact JSON with sorted keys.
std::string service_description(bool loopback);

/// Answers one plain (non-websocket) route. `loopback` is the flag fixed at start-up.
HttpResponse handle_route(AppState& state, bool loopback, RouteKind kind, const std::string& id,
                          const HttpRequest& request);

}  // namespace server
