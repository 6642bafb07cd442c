#pragma once

// The owner's commands on meetings and individual pieces of work: convening a meeting, asking for
// the day's standup, a message into an open meeting, assigning a task, deciding a review, a
// standing direction, cancelling a job or meeting, retrying stopped work, the owner's
// verification of a reported completion, and the final erasure of a removed team.
//
// Uses: the office engine's command dispatch, inside one store transaction with the store locked,
// so a refusal undoes every write made before it. The owner acts as "owner" (the CEO); times come
// from `now`.

#include <expected>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/store.h"

namespace server::office {

namespace requests = common::office::requests;

/// The instruction of an owner-requested standup job.
inline constexpr std::string_view kStandupInstruction =
    "Prepare a useful standup for this team. Select only relevant attendees and propose today's assignments. Use "
    "existing work, CEO directions, available evidence and blockers; do not manufacture busywork.";

/// What the work commands need from the office that runs them.
struct WorkScope {
  store::Store& store;
  std::filesystem::path office_dir;  // for the deterministic checks of `verify_task`
  std::string principal;             // the owner principal named as reviewer
};

std::expected<common::json::Value, std::string> meeting(store::Store& store, const requests::Meeting& r);
/// The day's opening job: the planned or earlier requested one, else a new manual one.
std::expected<common::json::Value, std::string> standup(store::Store& store, const requests::Standup& r);
std::expected<common::json::Value, std::string> meeting_message(store::Store& store, const requests::MeetingMessage& r);
std::expected<common::json::Value, std::string> assign(store::Store& store, const requests::Assign& r);
std::expected<common::json::Value, std::string> review(store::Store& store, const requests::Review& r);
std::expected<common::json::Value, std::string> direction(store::Store& store, const requests::Direction& r);
std::expected<common::json::Value, std::string> cancel(store::Store& store, const requests::Cancel& r);
std::expected<common::json::Value, std::string> retry(store::Store& store, const requests::Retry& r);
std::expected<common::json::Value, std::string> verify_task(WorkScope& scope, const requests::VerifyTask& r);
/// Deletes every entity and record of a removed team whose workers have all stopped; metadata
/// (its tombstone included), feed rows, artifact files and the workspace stay.
std::expected<common::json::Value, std::string> purge(store::Store& store, const requests::Purge& r);

}  // namespace server::office
