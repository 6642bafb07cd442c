/*
 * Freezes proposals of office operations as stored approvals and later carries out or rejects
 * them. A proposal is checked, its target task digested when it has one, and the result hashed
 * together with the team's revision before it is stored. A decision reloads approval, team and
 * task, compares them with what was frozen, runs the operation if approved, and overwrites the
 * same record. Both paths write the approval before the audit record, so they rely on the caller's
 * transaction to undo the first write if the second fails.
 */
#include "server/office/approvals.h"

#include <algorithm>

#include "common/digest.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/lineage.h"
#include "server/office/rules.h"

namespace server::office {

using common::json::Value;
using common::office::Approval;

namespace {

constexpr const char* kStale = "Approval is stale, already decided, revoked, expired, changed or in the wrong scope";

// The payload keys a supported operation may carry; none for an unsupported one.
std::optional<std::vector<std::string_view>> allowed_keys(std::string_view operation) {
  // These keys are permitted, not required: an empty object passes the key check in
  // propose_approval, and values are not judged there either.
  if (operation == "accept_task") return std::vector<std::string_view>{"task_id"};
  if (operation == "share_direction") return std::vector<std::string_view>{"content"};
  if (operation == "reprioritize_task") return std::vector<std::string_view>{"task_id", "priority"};
  return std::nullopt;
}

// Operations named here get a target hash, so their payload must carry task_id and allowed_keys
// must permit it.
bool targets_task(std::string_view operation) { return operation == "accept_task" || operation == "reprioritize_task"; }

// The result points into the payload and is valid only while that payload lives unchanged. A
// number such as 7 under task_id counts as no target.
const Value* task_target(const Value& payload) {
  if (!payload.is_object()) return nullptr;
  const Value* id = payload.find("task_id");
  return id && id->is_string() ? id : nullptr;
}

// The status goes in twice, as its own argument and inside the record, so a status change must be
// saved through here to keep the two equal.
std::expected<void, std::string> put_approval(Store& store, const Approval& a) {
  return store.put("approval", a.id, a.team_id, a.status, a.created_at, a.id, a);
}

}  // namespace

// Rationale, evidence and expiry stay outside the hash. Two proposals with equal payloads under
// one revision can therefore share a hash, which is why a decision names the approval id too.
std::string proposal_hash(std::string_view team_id, std::string_view operation, const Value& payload,
                          const std::optional<std::string>& target_hash, std::uint64_t revision) {
  Value proposal = Value::object();
  proposal.add("team_id", team_id);
  proposal.add("operation", operation);
  proposal.add("payload", payload);
  // An absent target is written as null instead of leaving the key out, so the hashed text has the
  // same five keys for every operation.
  proposal.add("target_hash", target_hash ? Value(*target_hash) : Value());
  proposal.add("revision", revision);
  return common::digest::sha256_hex(common::json::write_canonical(proposal));
}

std::expected<Value, std::string> propose_approval(Store& store, std::string_view team_id,
                                                   std::optional<std::string> requesting_job_id,
                                                   std::string_view operation, const Value& payload,
                                                   std::string_view rationale,
                                                   std::span<const std::string> evidence_ids, std::uint64_t expires_at,
                                                   std::uint64_t now) {
  auto team = store.get<Team>("team", team_id);
  if (!team) return std::unexpected(team.error());
  if (auto ok = active(*team); !ok) return std::unexpected(ok.error());
  if (auto ok = bounded(rationale, 1, 8000, "Approval rationale"); !ok) return std::unexpected(ok.error());
  if (auto ok = operations::evidence(store, team_id, evidence_ids); !ok) return std::unexpected(ok.error());
  // Expiry must lie strictly after now: with both equal the difference is 0 and would pass the
  // lifetime test. The first comparison also keeps the unsigned subtraction from wrapping. Exactly
  // 16000 bytes and exactly 604,800,000 ms are still accepted.
  if (common::json::write_compact(payload).size() > kApprovalPayloadLimit || expires_at <= now ||
      expires_at - now > kApprovalLifetimeMs) {
    return std::unexpected("Approval payload/expiry is outside the permitted bounds");
  }
  std::optional<std::string> target_hash;
  // This runs before the key check, so a task operation with a bare string as payload is refused
  // for its missing target, not for unsupported parameters.
  if (targets_task(operation)) {
    const Value* task_id = task_target(payload);
    if (!task_id) return std::unexpected("Exact scoped task target required");
    auto task = store.get<OfficeTask>("task", task_id->as_string());
    if (!task) return std::unexpected(task.error());
    if (task->team_id != team_id) return std::unexpected("Approval target belongs to another team");
    // The digest covers the whole task record, so a later change to any stored field, even
    // updated_at, makes the decision refuse.
    target_hash = common::office::compact_digest(*task);
  }
  const auto keys = allowed_keys(operation);
  // An unsupported operation skips this check, and its payload may have any shape within the size
  // limit.
  if (keys) {
    bool fits = payload.is_object();
    if (fits) {
      for (const auto& [key, value] : payload.as_object()) {
        fits = fits && std::find(keys->begin(), keys->end(), key) != keys->end();
      }
    }
    if (!fits) return std::unexpected("Internal approval payload contains unsupported parameters");
  }
  Approval a;
  a.id = id("approval");
  a.team_id = std::string(team_id);
  a.requesting_job_id = requesting_job_id;
  a.operation = std::string(operation);
  a.payload = payload;
  a.payload_hash = proposal_hash(team_id, operation, payload, target_hash, team->revision);
  a.target_hash = target_hash;
  a.team_revision = team->revision;
  a.rationale = std::string(rationale);
  a.evidence_ids.assign(evidence_ids.begin(), evidence_ids.end());
  // approval_decision accepts only "pending", so a blocked proposal is kept on record but can be
  // neither approved nor rejected.
  a.status = keys ? "pending" : "blocked_unsupported";
  a.expires_at = expires_at;
  a.created_at = now;
  if (auto ok = put_approval(store, a); !ok) return std::unexpected(ok.error());
  // The view refers to the parameter's string, which was copied into the approval above, not
  // moved, and lives until the return.
  std::optional<std::string_view> job;
  if (requesting_job_id) job = *requesting_job_id;
  if (auto ok = audit(store, team_id, std::nullopt, std::nullopt, job, "proposal",
                      "Exact proposal " + a.id + " recorded as " + a.status + ". No external action is executed.", now);
      !ok) {
    return std::unexpected(ok.error());
  }
  return store::to_json(a);
}

std::expected<Value, std::string> approval_request(Store& store, const common::office::requests::ApprovalRequest& r) {
  return propose_approval(store, r.team_id, std::nullopt, r.operation, r.payload, r.rationale, r.evidence_ids,
                          r.expires_at, office::now());
}

std::expected<Value, std::string> approval_decision(ApprovalScope& scope,
                                                    const common::office::requests::ApprovalDecision& r) {
  Store& store = scope.store;
  // One clock reading serves the expiry test, the execution, decided_at and the audit record, so
  // they cannot disagree.
  const std::uint64_t at = now();
  auto approval = store.get<Approval>("approval", r.approval_id);
  if (!approval) return std::unexpected(approval.error());
  auto team = store.get<Team>("team", r.team_id);
  if (!team) return std::unexpected(team.error());
  // Rejecting passes the same gate as approving. The team was loaded by the request's id, so the
  // team comparison is what makes the revision test concern the approval's own team. Expiry is
  // exclusive: at equal to expires_at is already too late.
  if (approval->team_id != r.team_id || approval->payload_hash != r.payload_hash || approval->status != "pending" ||
      at >= approval->expires_at || approval->team_revision != team->revision || team->state != "active") {
    return std::unexpected(kStale);
  }
  // The team's revision need not move when a task changes, so the task is loaded again and
  // digested afresh.
  if (approval->target_hash) {
    const Value* task_id = task_target(approval->payload);
    if (!task_id) return std::unexpected("Approval task target missing");
    auto task = store.get<OfficeTask>("task", task_id->as_string());
    if (!task) return std::unexpected(task.error());
    if (task->team_id != r.team_id || common::office::compact_digest(*task) != *approval->target_hash) {
      return std::unexpected("Approval target changed; review a new exact proposal");
    }
  }
  if (auto ok = bounded(r.note, 1, 4000, "Approval decision note"); !ok) return std::unexpected(ok.error());
  if (r.decision == "approve") {
    // The operation runs while the stored approval is still pending. If it fails, the return comes
    // before any change to the approval.
    if (auto ok = operations::execute_internal(scope.office_dir, store, *team, *approval, scope.principal, at); !ok) {
      return std::unexpected(ok.error());
    }
    approval->status = "executed_internal";
  } else if (r.decision == "reject") {
    approval->status = "rejected";
  } else {
    // The words must match exactly; anything else returns before a write.
    return std::unexpected("Choose approve or reject");
  }
  approval->decided_by = scope.principal;
  approval->decided_at = at;
  approval->decision_note = r.note;
  approval->team_id = r.team_id;
  if (auto ok = put_approval(store, *approval); !ok) return std::unexpected(ok.error());
  std::optional<std::string_view> job;
  if (approval->requesting_job_id) job = *approval->requesting_job_id;
  // The decision is known to be "approve" or "reject" here, so the text reads like "Human approve
  // exact proposal approval-... hash ...: go".
  if (auto ok = audit(
          store, r.team_id, std::nullopt, std::nullopt, job, "approval",
          "Human " + r.decision + " exact proposal " + approval->id + " hash " + approval->payload_hash + ": " + r.note,
          at);
      !ok) {
    return std::unexpected(ok.error());
  }
  return store::to_json(*approval);
}

}  // namespace server::office
