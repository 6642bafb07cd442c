#include "server/routes.h"

#include "server/app_state.h"
#include "server/media_routes.h"
#include "server/office_routes.h"

namespace server {

namespace {

struct Entry {
  std::string_view method;
  std::string_view path;  // a trailing "{id}" segment matches one path segment
  RouteKind kind;
  bool limited;
};

// In the order the table is built; the body limit covers the first four.
constexpr Entry route_table[] = {
    {"GET", "/", RouteKind::service_description, true},
    {"GET", "/office/v1/identity", RouteKind::office_identity, true},
    {"POST", "/office/v1/command", RouteKind::office_command, true},
    {"GET", "/office/v1/events", RouteKind::office_events, true},
    {"GET", "/ws", RouteKind::chat_socket, false},
    {"GET", "/chat-images/{id}", RouteKind::chat_image, false},
    {"GET", "/chat-attachments/{id}", RouteKind::chat_attachment, false},
};

bool path_matches(std::string_view pattern, std::string_view path, std::string& id) {
  constexpr std::string_view param = "{id}";
  if (pattern.ends_with(param)) {
    auto prefix = pattern.substr(0, pattern.size() - param.size());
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
  for (const auto& entry : route_table) {
    std::string id;
    if (!path_matches(entry.path, path, id)) continue;
    path_known = true;
    if (entry.method != method) continue;
    out.kind = entry.kind;
    out.id = std::move(id);
    if (entry.limited) out.body_limit = office_body_limit;
    return out;
  }
  out.status = path_known ? 405 : 404;
  return out;
}

std::string service_description(bool loopback) {
  std::string capabilities = R"("message-timestamps","image-attachments","file-attachments")";
  if (loopback) {
    capabilities +=
        R"(,"persistent-office-v1","persistent-office-v2","office-event-cursor","office-mutual-identity")";
  }
  return R"({"capabilities":[)" + capabilities + R"(],"protocol":2,"service":"quillmarsh","version":"0.1.0"})";
}

HttpResponse handle_route(AppState& state, bool loopback, RouteKind kind, const std::string& id,
                          const HttpRequest& request) {
  switch (kind) {
    case RouteKind::service_description:
      return HttpResponse::json(200, service_description(loopback));
    case RouteKind::office_identity:
      return office_identity(state, request.query);
    case RouteKind::office_command:
      return office_command(state, request);
    case RouteKind::chat_image:
      return chat_image(state, id, request.query);
    case RouteKind::chat_attachment:
      return chat_attachment(state, id, request.query);
    case RouteKind::office_events:
    case RouteKind::chat_socket:
      break;  // websocket routes are handled by the HTTP server
  }
  return HttpResponse::empty(404);
}

}  // namespace server
