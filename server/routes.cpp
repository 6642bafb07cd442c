/*
 * Finds the table entry that serves a request and builds the description text of "/". match_route
 * walks kRoutes from top to bottom, lets path_matches compare each pattern and capture the id, and
 * only then compares the method. A hit carries a pointer into the constexpr table, which stays
 * valid for the life of the program; a miss carries only a status.
 */
#include "server/routes.h"

#include "server/media_routes.h"
#include "server/office_routes.h"
#include "server/ws_session.h"

namespace server {

namespace {

HttpResponse describe_service(ServerState& server, const HttpRequest&) {
  return HttpResponse::json(200, service_description(server.loopback));
}

// In the order the table is built; the body limit covers the first four.
constexpr Route kRoutes[] = {
    {"GET", "/", RouteKind::service_description, RouteMode::inline_answer, kOfficeBodyLimit, describe_service},
    {"GET", "/office/v1/identity", RouteKind::office_identity, RouteMode::blocking_pool, kOfficeBodyLimit,
     office_identity},
    {"POST", "/office/v1/command", RouteKind::office_command, RouteMode::blocking_pool, kOfficeBodyLimit,
     office_command},
    {"GET", "/office/v1/events", RouteKind::office_events, RouteMode::websocket, kOfficeBodyLimit, nullptr,
     office_events_admission, &kOfficeFeed},
    {"GET", "/ws", RouteKind::chat_socket, RouteMode::websocket, std::nullopt, nullptr, chat_socket_admission,
     &kChatSocket},
    {"GET", "/chat-images/{id}", RouteKind::chat_image, RouteMode::blocking_pool, std::nullopt, chat_image},
    {"GET", "/chat-attachments/{id}", RouteKind::chat_attachment, RouteMode::blocking_pool, std::nullopt,
     chat_attachment},
};

// Writes `id` only when a "{id}" pattern matches. "/chat-images/abc" yields "abc", while
// "/chat-images/" (empty segment) and "/chat-images/a/b" (a second slash) do not match.
bool path_matches(std::string_view pattern, std::string_view path, std::string& id) {
  constexpr std::string_view kParam = "{id}";
  if (pattern.ends_with(kParam)) {
    auto prefix = pattern.substr(0, pattern.size() - kParam.size());
    if (!path.starts_with(prefix)) return false;
    auto segment = path.substr(prefix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return false;
    id = std::string(segment);
    return true;
  }
  return pattern == path;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
  RouteMatch out;
  bool path_known = false;
  for (const auto& entry : kRoutes) {
    std::string id;
    if (!path_matches(entry.path, path, id)) continue;
    // Set before the method is compared, so that POST "/ws" ends as 405 and an unknown path as
    // 404. The loop goes on after a wrong method, since a later entry could hold the same path.
    path_known = true;
    if (entry.method != method) continue;
    out.route = &entry;
    out.kind = entry.kind;
    out.id = std::move(id);
    out.body_limit = entry.body_limit;
    return out;
  }
  out.status = path_known ? 405 : 404;
  return out;
}

std::string service_description(bool loopback) {
  std::string capabilities = R"("message-timestamps","image-attachments","file-attachments")";
  if (loopback) {
    // The added text starts with a comma because the list before it is never empty.
    capabilities +=
        R"(,"persistent-office-v1","persistent-office-v2","office-event-cursor","office-mutual-identity")";
  }
  return R"({"capabilities":[)" + capabilities + R"(],"protocol":2,"service":"quillmarsh","version":"0.1.0"})";
}

}  // namespace server
