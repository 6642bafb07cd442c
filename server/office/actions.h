#pragma once

// The shared office actions: queuing a job once per occurrence key, creating a task with its first
// job, cancelling a job, a meeting or a team's open work, writing audit records, storing the four
// work records, and the small rules every office operation shares (identifiers, the clock, text
// bounds, team state, membership, office hours, the owner-only review rule).
//
// Each runs on the office store its caller has locked, inside the caller's store transaction; none
// opens a transaction or takes a lock of its own, so a caller that abandons its command undoes
// every write made here. An action stops at its first failing step and returns that step's text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/clock.h"
#include "server/office/store.h"

namespace server::office {

using common::office::Job;
using common::office::Meeting;
using common::office::Member;
using common::office::OfficeTask;
using common::office::Review;
using common::office::Team;
using store::put_team;
using store::Store;

inline constexpr const char* kNotEnabledMember = "Employee is not an enabled member of this team";
inline constexpr const char* kOccurrenceExists = "This work occurrence already exists";

/// A guest of another team that the work rules' `guest_member` verified for one meeting of the
/// host team: the guest's home team and its member record. Only that check makes one.
struct Guest {
  Team home;
  Member member;
};

/// "guest:" TEAM ":" MEMBER, the member id a guest's jobs carry.
std::string guest_token(std::string_view team_id, std::string_view member_id);

/// Queues a new job for an enabled member of `team` under `occurrence_key` and returns it.
/// Refuses a member id that is not an enabled member (a "guest:" id included: guests go through
/// `queue_guest_job`) and a key that a job already holds.
std::expected<Job, std::string> queue_job(Store& store, const Team& team, std::string_view member_id,
                                          std::string_view kind, std::optional<std::string> meeting_id,
                                          std::optional<std::string> task_id,
                                          std::optional<std::string> workday_id, std::uint64_t ordinal,
                                          std::string_view instruction, std::uint64_t due_at,
                                          std::string_view occurrence_key, std::uint64_t created_at);

/// Queues a meeting job of `team` for a verified guest (member id `guest_token` of its home team
/// and member). Used only by meeting creation; the occurrence rule is queue_job's.
std::expected<Job, std::string> queue_guest_job(Store& store, const Team& team, const Guest& guest,
                                                std::string_view kind, std::string meeting_id,
                                                std::optional<std::string> workday_id, std::uint64_t ordinal,
                                                std::string_view instruction, std::uint64_t due_at,
                                                std::string_view occurrence_key, std::uint64_t created_at);

/// Creates an open task (priority 2) for an enabled member and queues its first job, due at
/// `now` whatever the task's own due time. Returns the task.
std::expected<OfficeTask, std::string> create_task(Store& store, const Team& team, std::string_view member_id,
                                                   std::string_view title, std::string_view instruction,
                                                   std::optional<std::uint64_t> due_at,
                                                   std::optional<std::string> meeting_id,
                                                   std::optional<std::string> workday_id, std::uint64_t now,
                                                   std::string_view occurrence_key);

/// Cancels a queued, running or response-saved job (writing its attempt entity when it was
/// started, blocking its task and auditing the reason); a job in any other status is left alone.
std::expected<void, std::string> cancel_job(Store& store, std::string_view job_id, std::string_view reason,
                                            std::uint64_t now);
/// Cancels a meeting that is not partial, completed or cancelled, then each of its jobs.
std::expected<void, std::string> cancel_meeting(Store& store, std::string_view meeting_id,
                                                std::string_view reason, std::uint64_t now);
/// Cancels a team's cancellable jobs, then its queued, in-progress and summarizing meetings.
std::expected<void, std::string> cancel_team(Store& store, std::string_view team_id, std::string_view reason,
                                             std::uint64_t now);

/// Store one work record with the columns of its kind.
std::expected<void, std::string> put_job(Store& store, const Job& job);
std::expected<void, std::string> put_task(Store& store, const OfficeTask& task);
std::expected<void, std::string> put_meeting(Store& store, const Meeting& meeting);
std::expected<void, std::string> put_review(Store& store, const Review& review);
/// A pending review of `job`, under its team, meeting and workday, made at `now`.
Review job_review(const Job& job, std::string id, std::string kind, std::string title, std::string content,
                  std::uint64_t now);

/// Appends an audit record (a new "event-" id, the first 64000 characters of `content`) with the
/// attribution the journal builds for its kind.
std::expected<void, std::string> audit(Store& store, std::string_view team_id,
                                       std::optional<std::string_view> meeting_id,
                                       std::optional<std::string_view> member_id,
                                       std::optional<std::string_view> job_id, std::string_view kind,
                                       std::string_view content, std::uint64_t at);

/// PREFIX "-" and a new random UUID version 4 in lowercase hyphenated form.
std::string id(std::string_view prefix);

/// Refuses a text whose length without surrounding white space lies outside [minimum, maximum]
/// characters, or that holds a NUL: "<label> must contain <minimum>–<maximum> characters".
std::expected<void, std::string> bounded(std::string_view text, std::uint64_t minimum, std::uint64_t maximum,
                                         std::string_view label);

/// Succeeds for a team whose state is "active"; otherwise "Team is <state>".
std::expected<void, std::string> active(const Team& team);

/// The first enabled member with exactly this id.
std::expected<Member, std::string> member(std::span<const Member> members, std::string_view member_id);

/// Whether `at` lies inside the team's office window of its local date or of the date before
/// (an overnight window); calendar errors of the windows count as no window.
std::expected<bool, std::string> in_hours(const Team& team, std::uint64_t at);

/// Whether only the owner decides `review`: report reviews, and reviews of report jobs or of jobs
/// that are not stored.
std::expected<bool, std::string> ceo_only_review(Store& store, const Review& review);

/// {job id: {"message", "timestamp"}} of the newest progress record of each running job.
std::expected<common::json::Value, std::string> latest_progress(Store& store, std::span<const Job> jobs);

/// A path as text: its bytes as UTF-8, ill-formed sequences replaced by U+FFFD.
std::string invocation_path(const std::filesystem::path& path);

}  // namespace server::office
