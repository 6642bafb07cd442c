// The office command gateway: the credential guard, the idempotency receipts and the preflight in
// front of `Office::dispatch`. Part of the `Office` handle (server/office/office.h).

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/actions.h"
#include "server/office/office.h"

extern char** environ;

namespace server::office {

namespace {

using common::json::Value;
using common::office::ActionKind;
using common::office::OfficeRequest;

constexpr const char* kKnownCredential =
    "Known credential values cannot be saved in Office inputs. Use credential references through the "
    "provider's existing authentication workflow.";
constexpr const char* kCredentialIdentity = "Credential values cannot be used as request identities";
constexpr const char* kInvalidIdentity = "Invalid office request identity";
constexpr const char* kIdentityReused = "Request identity was already used for different work";
constexpr const char* kNotReady =
    "Some employees are not unattended-ready; inspect Provider readiness before activation";

// Actions whose answers are never stored: the identity is ignored for them.
bool receipt_free(ActionKind kind) {
  switch (kind) {
    case ActionKind::Dashboard:
    case ActionKind::SchedulePreview:
    case ActionKind::Readiness:
    case ActionKind::Events:
    case ActionKind::TaskDetail:
    case ActionKind::ExportTeam:
    case ActionKind::Backup:
    case ActionKind::TeamDetail:
    case ActionKind::MeetingDetail:
    case ActionKind::Items:
    case ActionKind::Records:
    case ActionKind::RecordDetail:
    case ActionKind::Artifact:
    case ActionKind::ProfileRevision:
      return true;
    default:
      return false;
  }
}

bool secret_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "API_KEY"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// The environment's secret-named values of at least 8 bytes, read at every call.
std::vector<std::string> environment_secrets() {
  std::vector<std::string> values;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view pair(*entry);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    auto value = pair.substr(equals + 1);
    if (value.size() >= 8 && secret_name(pair.substr(0, equals))) values.emplace_back(value);
  }
  return values;
}

// Whether any string of the value (member names aside) holds one of `needles`. Iterative so a
// deeply nested request cannot exhaust the stack.
bool holds_any(const Value& root, const std::vector<std::string>& needles) {
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      for (const auto& needle : needles) {
        if (value->as_string().find(needle) != std::string::npos) return true;
      }
    } else if (value->is_array()) {
      for (const auto& element : value->as_array()) pending.push_back(&element);
    } else if (value->is_object()) {
      for (const auto& member : value->as_object()) pending.push_back(&member.second);
    }
  }
  return false;
}

bool valid_identity(std::string_view identity) {
  if (identity.empty() || identity.size() > 128) return false;
  for (char c : identity) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The stored answer for a receipt with the same fingerprint; an error for a different one; none
// when the identity was never used.
std::expected<std::optional<Value>, std::string> replay(store::Store& store, std::string_view identity,
                                                        const std::string& fingerprint) {
  auto receipt = store.maybe<Value>("receipt", identity);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (!*receipt) return std::optional<Value>();
  const Value* stored = (*receipt)->find("fingerprint");
  if (!stored || !stored->is_string() || stored->as_string() != fingerprint) {
    return std::unexpected(std::string(kIdentityReused));
  }
  const Value* result = (*receipt)->find("result");
  return std::optional<Value>(result ? *result : Value());
}

const std::string* string_member(const Value& value, std::string_view key) {
  const Value* member = value.find(key);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// Which team a receipt is filed under.
std::string receipt_team(const Value& request, const Value& result) {
  if (const auto* team = string_member(request, "team_id")) return *team;
  if (const auto* team = string_member(result, "team_id")) return *team;
  if (request.find("team") != nullptr) {
    if (const auto* team = string_member(result, "id")) return *team;
  }
  return "_owner";
}

const std::string& team_of(const OfficeRequest& request) {
  if (const auto* readiness = std::get_if<OfficeRequest::Readiness>(&request)) return readiness->team_id;
  return std::get<OfficeRequest::ActivateSchedule>(request).team_id;
}

}  // namespace

std::expected<void, std::string> Office::reject_credential_input(const OfficeRequest& request) const {
  std::vector<std::string> known = environment_secrets();
  known.push_back(owner_key());
  Value value = common::office::to_value(request);
  if (value.is_object()) {
    auto& members = value.as_object();
    std::erase_if(members, [](const auto& member) { return member.first == "action"; });
  }
  if (holds_any(value, known)) return std::unexpected(std::string(kKnownCredential));
  return {};
}

std::expected<void, std::string> Office::preflight(const OfficeRequest& request) const {
  if (request.kind() != ActionKind::ActivateSchedule) return {};
  std::vector<common::office::Member> members;
  {
    auto guard = locked();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto team = (*guard)->get<common::office::Team>("team", team_of(request));
    if (!team) return std::unexpected(std::move(team.error()));
    members = std::move(team->members);
  }
  auto answer = readiness(members);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Value* ready = answer->find("ready");
  if (!ready || !ready->is_bool() || !ready->as_bool()) return std::unexpected(std::string(kNotReady));
  return {};
}

std::expected<Value, std::string> Office::command(const OfficeRequest& request) const {
  if (auto refused = reject_credential_input(request); !refused) return std::unexpected(std::move(refused.error()));
  if (request.kind() == ActionKind::Readiness) {
    std::vector<common::office::Member> members;
    {
      auto guard = locked();
      if (!guard) return std::unexpected(std::move(guard.error()));
      auto team = (*guard)->get<common::office::Team>("team", team_of(request));
      if (!team) return std::unexpected(std::move(team.error()));
      members = std::move(team->members);
    }
    return readiness(members);
  }
  if (auto checked = preflight(request); !checked) return std::unexpected(std::move(checked.error()));
  auto guard = locked();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return dispatch(**guard, request);
}

std::expected<Value, std::string> Office::command_with_receipt(const OfficeRequest& request,
                                                               std::optional<std::string_view> identity) const {
  if (auto refused = reject_credential_input(request); !refused) return std::unexpected(std::move(refused.error()));
  if (!identity || receipt_free(request.kind())) return command(request);
  if (identity->find(owner_key()) != std::string_view::npos || redact_visible(*identity) != *identity) {
    return std::unexpected(std::string(kCredentialIdentity));
  }
  if (!valid_identity(*identity)) return std::unexpected(std::string(kInvalidIdentity));
  const std::string fingerprint = common::office::fingerprint(request);
  {
    auto guard = locked();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto stored = replay(**guard, *identity, fingerprint);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::move(**stored);
  }
  if (auto checked = preflight(request); !checked) return std::unexpected(std::move(checked.error()));

  auto guard = locked();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return (*guard)->transaction([&](store::Store& store) -> std::expected<Value, std::string> {
    // A call with the same identity may have finished while this one ran its preflight.
    auto stored = replay(store, *identity, fingerprint);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::move(**stored);
    auto result = dispatch(store, request);
    if (!result) return result;
    Value receipt = Value::object();
    receipt.add("fingerprint", fingerprint);
    receipt.add("result", *result);
    const std::string team = receipt_team(common::office::to_value(request), *result);
    if (auto put = store.put_value("receipt", *identity, team, "completed", now(), *identity, receipt); !put) {
      return std::unexpected(std::move(put.error()));
    }
    return result;
  });
}

}  // namespace server::office
