#pragma once

// The coordinator's store-based helpers: the office day a run belongs to, bringing a not yet
// started recurring job up to date with its template, queuing the leader's check-in (at most one
// pending per office day and context), and the deterministic daily report that stands in when no
// model can write one.
//
// Uses: the office automation, the failure circuit and the approved internal operations. Each runs
// on the locked office store inside its caller's transaction and writes nothing when it finds
// nothing to do.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/coordinator_clock.h"
#include "server/office/store.h"

namespace server::office::coordinator {

using common::office::Job;
using store::Store;

/// The leader check-in's instruction.
inline constexpr std::string_view kLeaderReviewInstruction =
    "Review newly recorded results, blockers and CEO feedback. Decide whether a focused meeting, one-on-one or "
    "assignment would resolve a concrete issue. Select relevant employees and cite actual evidence. Do not "
    "repeat unchanged work or convene a meeting just to appear active; record that no follow-up is needed when "
    "appropriate.";

/// The office day of a run: its workday's local date (which must be of the team), or for a job
/// without a workday the budget date of `at`.
std::expected<std::string, std::string> run_budget_date(Store& store, const Team& team, const Job& job,
                                                        std::uint64_t at);

/// Brings the recurring job under `occurrence_key`, when it has not started, in line with its
/// template: a queued job, or one cancelled by a schedule change, gets the due time, member and
/// given instruction (and is queued again), and its task the member, given title, instruction and
/// due time. Anything else, and a job that already matches, is left alone.
std::expected<void, std::string> recalculate(Store& store, std::string_view occurrence_key, std::uint64_t due_at,
                                             std::string_view member_id, std::optional<std::string_view> title,
                                             std::optional<std::string_view> instruction,
                                             std::optional<std::uint64_t> task_due_at);

/// Queues the appointed leader's check-in for today's open workday of an active, scheduled team in
/// office hours, unless one is already queued for the same day and context (a meeting of the
/// team the leader may see, or none).
std::expected<void, std::string> request_leader_review(Store& store, const Team& team,
                                                       std::optional<std::string_view> meeting_id,
                                                       std::string_view reason, std::uint64_t now);

/// The daily report review "fallback-report:TEAM:WORKDAY" (or ":manual"), written once: the team's
/// assignments, meetings and worker failures and the day's record facts, for the owner to judge.
std::expected<void, std::string> fallback_report(Store& store, std::string_view team_id,
                                                 std::optional<std::string_view> workday_id, std::string_view reason,
                                                 std::uint64_t now);

}  // namespace server::office::coordinator
