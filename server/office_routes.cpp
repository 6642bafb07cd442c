#include "server/office_routes.h"

#include <algorithm>

#include "common/json.h"
#include "common/office.h"
#include "common/runtime_identity.h"
#include "server/server_state.h"

namespace server {

namespace {

bool json_content_type(const HttpRequest& request) {
  const std::string* type = request.header("content-type");
  if (!type) return false;
  std::string_view essence(*type);
  essence = essence.substr(0, essence.find(';'));
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  std::string lower(essence);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

std::string error_object(std::string_view text) {
  std::string out = R"({"error":)";
  common::json::append_string(out, text);
  out += '}';
  return out;
}

}  // namespace

HttpResponse office_identity(ServerState& server, const HttpRequest& request) {
  // Only an attached office can prove its identity; it needs a nonce to prove it over.
  if (!server.office || !request.query.contains("nonce")) return HttpResponse::empty(400);
  return HttpResponse::empty(400);
}

HttpResponse office_command(ServerState& server, const HttpRequest& request) {
  if (!json_content_type(request)) {
    return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
  }
  auto body = common::json::parse(request.body);
  if (!body) {
    return HttpResponse::text(400,
                              "Failed to parse the request body as JSON: " + body.error().to_string());
  }
  // The gate looks only at the action; the office reads the rest of the request itself.
  const common::json::Value* action = body->find("action");
  std::optional<common::office::ActionKind> kind;
  if (body->is_object() && action && action->is_string()) kind = common::office::action_from_name(action->as_string());
  if (!kind) {
    return HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: "
                                   "not an office request");
  }
  if (auto allowed = common::runtime_identity::require_retained_office_request(*kind); !allowed) {
    return HttpResponse::json(403, error_object(allowed.error()));
  }
  if (!server.office) return HttpResponse::text(503, "Office coordinator is unavailable");
  // An attached office answers its commands itself once the office engine is part of the build.
  return HttpResponse::text(503, "Office coordinator is unavailable");
}

std::optional<HttpResponse> office_events_admission(ServerState& server, const HttpRequest&, bool) {
  // Refused whether or not the request asked for an upgrade: there is no feed to upgrade to.
  if (!server.office) return HttpResponse::empty(503);
  return HttpResponse::empty(503);
}

}  // namespace server
