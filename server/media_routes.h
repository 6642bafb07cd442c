#pragma once

// The chat media routes.

#include "server/http_types.h"

#include <string>

namespace server {

struct AppState;

/// GET "/chat-images/{id}" and GET "/chat-attachments/{id}": with a configured token the query's
/// "token" must equal it (401 with an empty body otherwise); the stored bytes come back with
/// their cache header ("image/png", or "application/octet-stream" with "nosniff"); an id that is
/// not 64 hexadecimal digits or names nothing stored gets 404 with an empty body. Reads files:
/// call it off the I/O threads.
HttpResponse chat_image(AppState& state, const std::string& id, const QueryMap& query);
HttpResponse chat_attachment(AppState& state, const std::string& id, const QueryMap& query);

}  // namespace server
