#include "server/office_routes.h"

#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/office.h"
#include "common/office/request.h"
#include "common/runtime_identity.h"
#include "server/server_state.h"

namespace server {

namespace {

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
  // The whole body is read first: a body that cannot be read is answered the same whatever
  // credentials came with it, and nothing of it goes further.
  std::optional<std::string_view> content_type;
  if (const std::string* type = request.header("content-type")) content_type = *type;
  auto command = common::office::read_command_body(content_type, common::office::ReceivedBody(request.body));
  if (!command) return HttpResponse::text(command.error().status, std::move(command.error().text));
  if (auto allowed = common::runtime_identity::require_retained_office_request(command->kind()); !allowed) {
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
