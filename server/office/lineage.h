#pragma once

// Follow-up lineage, the approved internal operations and the failure circuit.
//
// When a run proposes follow-up work (tasks, meetings, reassignments), `children` keeps its
// lineage: how deep a chain of follow-ups has grown from its root run and how many follow-up jobs
// that root has spawned across all generations, both bounded by the team's policy; a follow-up
// over either bound is undone whole. `execute_internal` carries out the owner-approved internal
// operations; `record_failure` counts a team's failed runs per office day and opens the team's
// failure circuit at its threshold.
//
// Uses: the office automation's output application and failed-run handling, and the office
// engine's approval decision. All run on the locked office store; `children` nests its own
// transaction (a savepoint inside the caller's).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/assignment.h"
#include "server/office/meeting.h"
#include "server/office/store.h"

namespace server::office::operations {

using common::office::Job;
using common::office::OfficeTask;
using common::office::Team;
using store::Store;

/// Where a follow-up of one run stands before its body runs: the chain's root, the new depth, the
/// root's allowance used so far and the newest entity row.
struct FollowUp {
  std::string root_job_id;
  std::uint64_t depth = 0;
  std::uint64_t used = 0;
  std::string mark;
};

/// The lineage checks before a follow-up of `job` (depth and allowance); see `children`.
std::expected<FollowUp, std::string> begin_follow_up(Store& store, const Job& job, const Team& team);
/// The lineage bookkeeping after its body: counts the team's new jobs, refuses them over the
/// allowance, and links each to the chain.
std::expected<void, std::string> finish_follow_up(Store& store, const Job& job, const Team& team,
                                                  const FollowUp& follow_up);

/// Runs `body(store)` (returning std::expected<T, std::string>) as a follow-up of `job` inside one
/// store transaction: refused past the team's `max_followup_depth` or `max_child_jobs`, and every
/// job the body creates gets a lineage entity and counts against the root run's allowance. Any
/// failure undoes the body's writes together with the bookkeeping.
template <class Body>
auto children(Store& store, const Job& job, const Team& team, Body&& body)
    -> std::invoke_result_t<Body&, Store&> {
  using Result = std::invoke_result_t<Body&, Store&>;
  return store.transaction([&](Store& s) -> Result {
    auto follow_up = begin_follow_up(s, job, team);
    if (!follow_up) return std::unexpected(std::move(follow_up.error()));
    auto value = body(s);
    if (!value) return value;
    if (auto done = finish_follow_up(s, job, team, *follow_up); !done) return std::unexpected(std::move(done.error()));
    return value;
  });
}

/// Turns a proposed assignment into a task with its first job, as a follow-up of `job`; an equal
/// unfinished task of the same member is kept instead (journaled as a carryover, nothing queued).
std::expected<OfficeTask, std::string> task_from(Store& store, const Team& team, const Job& job,
                                                 const Assignment& assignment, std::uint64_t now,
                                                 std::string_view occurrence_key);

/// Creates a proposed meeting as a follow-up of `job`; all its turn and summary jobs count against
/// the allowance.
std::expected<common::office::Meeting, std::string> meeting_from(Store& store, const Team& team,
                                                                 common::office::MeetingDraft draft,
                                                                 std::optional<std::string> workday_id,
                                                                 const Actor& actor, std::uint64_t now,
                                                                 const Job& job);

/// Moves an unfinished task of the team to another enabled member as a follow-up of the leader's
/// run `job`: its jobs are cancelled, the task reopened for the member and a new job queued.
std::expected<void, std::string> leader_reassign(Store& store, const Team& team, const Job& job,
                                                 std::string_view task_id, std::string_view member_id,
                                                 std::string_view reason, std::uint64_t now);

/// Carries out an approved internal operation: "share_direction", "accept_task" (after the
/// acceptance checks, with OFFICE_DIR holding the archived artifacts) or "reprioritize_task".
std::expected<void, std::string> execute_internal(const std::filesystem::path& office_dir, Store& store,
                                                  const Team& team, const common::office::Approval& approval,
                                                  std::string_view decider, std::uint64_t now);

/// Counts one failed run of the job's team for the run's office day; from the team's
/// `failure_threshold` on, each failure opens the day's circuit, journals it and asks for the
/// fallback report.
std::expected<void, std::string> record_failure(Store& store, const Job& job, std::string_view reason,
                                                std::uint64_t now);

}  // namespace server::office::operations
