#include "server/office_routes.h"

#include <algorithm>
#include <array>

#include "common/json.h"
#include "server/app_state.h"

namespace server {

namespace {

// The office request actions in their declared order.
constexpr std::array<std::string_view, 37> office_actions = {
    "dashboard", "schedule_preview", "readiness", "provider_smoke", "activate_schedule", "pause_schedule",
    "stop_all", "resume_host", "events", "source", "task_detail", "task_update", "cancel_task",
    "approval_request", "approval_decision", "export_team", "backup", "retain", "save_team", "team_state",
    "team_detail", "meeting_detail", "items", "meeting", "meeting_message", "standup", "assign", "review",
    "direction", "records", "record_detail", "cancel", "retry", "verify_task", "artifact", "profile_revision",
    "purge"};

constexpr std::string_view freeze_sentence =
    "Office automation is frozen in this build while the local-first runtime is rebuilt. Local chat and "
    "task agents are available.";

// The office gate over an action name.
// TODO(office gates): call common::runtime_identity::require_retained_office_request once it lands.
std::expected<void, std::string> office_request_gate(std::string_view action) {
  constexpr std::array<std::string_view, 17> retained = {
      "dashboard", "schedule_preview", "pause_schedule", "stop_all", "events", "task_detail",
      "cancel_task", "export_team", "backup", "team_detail", "meeting_detail", "items", "records",
      "record_detail", "cancel", "artifact", "profile_revision"};
  if (std::find(retained.begin(), retained.end(), action) != retained.end()) return {};
  return std::unexpected(std::string(freeze_sentence));
}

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

HttpResponse office_identity(AppState& state, const QueryMap& query) {
  // Only an attached office can prove its identity; it needs a nonce to prove it over.
  if (!state.office || !query.contains("nonce")) return HttpResponse::empty(400);
  return HttpResponse::empty(400);
}

HttpResponse office_command(AppState& state, const HttpRequest& request) {
  if (!json_content_type(request)) {
    return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
  }
  auto body = common::json::parse(request.body);
  if (!body) {
    return HttpResponse::text(400,
                              "Failed to parse the request body as JSON: " + body.error().to_string());
  }
  const common::json::Value* action = body->find("action");
  if (!body->is_object() || !action || !action->is_string() ||
      std::find(office_actions.begin(), office_actions.end(), action->as_string()) == office_actions.end()) {
    return HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: "
                                   "not an office request");
  }
  if (auto allowed = office_request_gate(action->as_string()); !allowed) {
    return HttpResponse::json(403, error_object(allowed.error()));
  }
  if (!state.office) return HttpResponse::text(503, "Office coordinator is unavailable");
  // An attached office answers its commands itself once the office engine is part of the build.
  return HttpResponse::text(503, "Office coordinator is unavailable");
}

std::optional<HttpResponse> office_events_refusal(AppState& state, const HttpRequest&) {
  if (!state.office) return HttpResponse::empty(503);
  return HttpResponse::empty(503);
}

}  // namespace server
