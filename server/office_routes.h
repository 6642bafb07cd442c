// Handlers of the three office routes as the chat server mounts them. The office answers them
// when one is attached to the server state; without one they answer as for a missing office.
#pragma once

#include <optional>

#include "server/http_types.h"

namespace server {

struct ServerState;

/// GET "/office/v1/identity": the office's identity proof over the query's "nonce".
HttpResponse office_identity(ServerState& server, const HttpRequest& request);

/// POST "/office/v1/command": one owner command (the JSON body, at most 1 MiB).
HttpResponse office_command(ServerState& server, const HttpRequest& request);

/// GET "/office/v1/events": the refusal to answer instead of a websocket upgrade, or nothing when
/// the event feed may start.
std::optional<HttpResponse> office_events_admission(ServerState& server, const HttpRequest& request, bool upgrade);

}  // namespace server
