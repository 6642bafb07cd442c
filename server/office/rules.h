#pragma once

// The office's work rules: who may run a job for a team (an enabled member, or a guest of another
// team invited to one of its meetings with grants both ways) and under which capacity key that work
// is counted, who leads a team, whether a queued or running job may still run, whether evidence
// references point into the team, whether a team's policy lies in the supported range, whether a
// submitted task passes its deterministic acceptance checks, and whether its dependencies are sound.
//
// Uses: the follow-up operations, meeting creation, the leader check-in, and the office engine and
// automation. Each is a plain function over the locked office store; none writes to it
// (`check_task` changes only the task its caller passes in).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/actions.h"
#include "server/office/store.h"

namespace server::office::operations {

using common::office::Job;
using common::office::OfficeTask;
using common::office::Team;
using store::Store;

/// At most this many evidence references, dependencies, and tasks visited by one dependency walk.
inline constexpr std::size_t kMaxEvidence = 64;
inline constexpr std::size_t kMaxDependencies = 16;
inline constexpr std::size_t kMaxDependencyWalk = 1000;

/// "guest:" TEAM ":" MEMBER: the member id a guest from another team carries in the host team.
std::string guest_token(std::string_view team_id, std::string_view member_id);

/// The guest behind `token` for a job of `host` in meeting `meeting_id` at `now`: invited to that
/// meeting of the host team, granted by the host (first matching current grant, its sources all
/// approved by the host), an enabled member of an active home team that grants the host back.
std::expected<Guest, std::string> guest_member(Store& store, const Team& host, std::string_view token,
                                               std::optional<std::string_view> meeting_id, std::uint64_t now);

/// The text under which one person's work is counted: the member's identity when it has one,
/// else TEAM ":" MEMBER (for a guest, of its home team).
std::expected<std::string, std::string> capacity_key(Store& store, const Team& team, std::string_view member_id,
                                                     std::optional<std::string_view> meeting_id, std::uint64_t now);

/// The team's leader when enabled, else its permitted acting leader when enabled.
std::expected<std::string, std::string> appointed_leader(const Team& team);

/// Whether `job` may still start or go on at `now`: an active team that is neither removed nor
/// paused by the host, an enabled schedule for workday work, the team revision its run started
/// under, a member (or verified guest) who may work, and a meeting that still runs. Errors are
/// store failures only.
std::expected<bool, std::string> valid_run(Store& store, const Job& job, std::uint64_t now);

/// Refuses more than 64 references, or the first that does not name a journal record
/// ("event:SEQ") or a source, task, artifact, meeting or review of the team.
std::expected<void, std::string> evidence(Store& store, std::string_view team_id, std::span<const std::string> ids);

/// Refuses a policy outside the supported ranges or naming reviewers or an acting leader who are
/// not enabled members.
std::expected<void, std::string> validate_policy(const Team& team);

/// Runs the deterministic acceptance checks of `task` (the latest job's artifact publication, its
/// evidence scope, stale sources, archived artifacts in OFFICE_DIR/artifacts that are missing or
/// changed) and records the outcome in its acceptance: "not_checked", "deterministic_checks_passed"
/// or "failed" with the reasons joined by "; " as the note. Only store errors are returned; the
/// task is then left as it was.
std::expected<void, std::string> check_task(const std::filesystem::path& office_dir, Store& store, OfficeTask& task);

/// Refuses more than 16 dependencies, and dependency ids that lead back to `task`, to another
/// team's task, to an unknown task, or over more than 1000 distinct tasks.
std::expected<void, std::string> validate_dependencies(Store& store, const OfficeTask& task,
                                                       std::span<const std::string> ids);

}  // namespace server::office::operations
