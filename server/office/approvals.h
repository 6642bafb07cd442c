#pragma once

// Approvals: exact, frozen proposals of one internal office operation that only the owner
// decides. A proposal binds the team's revision, the operation, its payload and (for task
// operations) the target task's exact bytes into one hash the owner must quote; an approved
// proposal of a supported operation is carried out at once, and nothing outside the office is.
//
// Uses: the owner's approval commands and the job runtime's apply step. Each writes into its
// caller's store transaction, so a refusal leaves the store as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/store.h"

namespace server::office {

/// The longest payload (its compact JSON text, in bytes) and the farthest expiry of a proposal.
inline constexpr std::size_t kApprovalPayloadLimit = 16000;
inline constexpr std::uint64_t kApprovalLifetimeMs = 604'800'000;

/// Records a proposal for the team ("pending" for a supported operation, "blocked_unsupported"
/// otherwise) with its audit record; answers the approval's JSON.
std::expected<common::json::Value, std::string> propose_approval(
    store::Store& store, std::string_view team_id, std::optional<std::string> requesting_job_id,
    std::string_view operation, const common::json::Value& payload, std::string_view rationale,
    std::span<const std::string> evidence_ids, std::uint64_t expires_at, std::uint64_t now);

/// The owner's own proposal, made now.
std::expected<common::json::Value, std::string> approval_request(store::Store& store,
                                                                 const common::office::requests::ApprovalRequest& r);

/// What a decision needs from the office that runs it.
struct ApprovalScope {
  store::Store& store;
  std::filesystem::path office_dir;  // for the acceptance checks of an approved task
  std::string principal;             // the owner principal recorded as the decider
};

/// The owner's approve or reject of a pending, current proposal quoted by its hash; approving
/// carries the operation out first, and its failure leaves the proposal pending.
std::expected<common::json::Value, std::string> approval_decision(ApprovalScope& scope,
                                                                  const common::office::requests::ApprovalDecision& r);

/// Lowercase hexadecimal SHA-256 of the canonical proposal text.
std::string proposal_hash(std::string_view team_id, std::string_view operation, const common::json::Value& payload,
                          const std::optional<std::string>& target_hash, std::uint64_t revision);

}  // namespace server::office
