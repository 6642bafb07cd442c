// Handlers of the three office routes as the chat server mounts them. The office answers them
// when one is attached to the server state; without one they answer as for a missing office.
#pragma once

#include <optional>

#include "server/http_types.h"

namespace server {

struct ServerState;
struct SocketRoute;

/// GET "/office/v1/identity": the office's identity proof over the query's "nonce".
HttpResponse office_identity(ServerState& server, const HttpRequest& request);

/// POST "/office/v1/command": one owner command (the JSON body, at most 1 MiB).
HttpResponse office_command(ServerState& server, const HttpRequest& request);

/// GET "/office/v1/events": the refusal to answer instead of a websocket upgrade (400 without an
/// upgrade, 503 without an office, 401 without the owner key), or nothing when the feed may start.
std::optional<HttpResponse> office_events_admission(ServerState& server, const HttpRequest& request, bool upgrade);

/// The event feed of an admitted "/office/v1/events": one page of at most 200 outbox rows every
/// 500 ms after the query's "after", until the client sends a binary or close frame or goes away.
extern const SocketRoute kOfficeFeed;

}  // namespace server
