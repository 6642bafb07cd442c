#pragma once

// The chat media routes.

#include "server/http_types.h"

namespace server {

struct ServerState;

/// GET "/chat-images/{id}" and GET "/chat-attachments/{id}": the request must be admitted (with a
/// configured token the query's "token" must equal it; 401 with an empty body otherwise); the
/// stored bytes come back with their cache header ("image/png", or "application/octet-stream"
/// with "nosniff"); an id that is not 64 hexadecimal digits or names nothing stored gets 404 with
/// an empty body. Reads files: run it on the pool for blocking work.
HttpResponse chat_image(ServerState& server, const HttpRequest& request);
HttpResponse chat_attachment(ServerState& server, const HttpRequest& request);

}  // namespace server
