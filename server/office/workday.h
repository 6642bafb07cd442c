#pragma once

// The office calendar automation of one team, run by every coordinator tick inside its store
// transaction: keeping the team's workdays in step with the wall clock (`Office::schedule`: the
// clock-backward guard, missed days recorded without replaying their work, yesterday's, today's
// and tomorrow's workday planned, the phases of open workdays and their closing), planning one
// calendar day (`Office::workday`: the Workday record, the opening decision and the day's plan,
// report and recurring jobs, each created once under its occurrence key) and ending the meetings
// that can no longer succeed (`Office::advance_meetings`). Those three are members of the office
// handle (office.h); this header holds the texts they write and their small pure helpers.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/office/team.h"

namespace server::office::automation {

inline constexpr std::string_view kPlanInstruction =
    "Plan today's office work and select relevant standup attendees. Read unresolved work and CEO feedback. Ask for "
    "missing information once, record blockers, and do not invent routine tasks just to appear active.";
inline constexpr std::string_view kReportInstruction =
    "Prepare the human CEO's end-of-day report: actual attendance, verified vs reported completions, blockers, "
    "overdue work, proposals needing review, evidence and artifact IDs, provider failures and measured usage. "
    "Include a proposed public_summary excluding restricted meeting details; only the CEO may share it with the "
    "team after review.";
inline constexpr std::string_view kNoQuorum =
    "No quorum: an invited or mandatory employee was unavailable, permission was revoked, or the bounded capacity "
    "wait expired. No attendance or successful outcome is implied.";
inline constexpr std::string_view kNoSummary =
    "Meeting has stopped without a successful chair summary. Review partial contributions and worker failures "
    "before retrying.";

/// "day:" TEAM ":" DATE, the id of a team's workday of one local date ("YYYY-MM-DD").
std::string workday_id(std::string_view team_id, std::string_view local_date);

/// The phase an open workday shows before its closing, from its stored facts: "closing" from the
/// report time, else "opening" while its plan job is unfinished, else "standup" while its standup
/// meeting is live, else "working".
std::string phase_before_close(std::uint64_t now, std::uint64_t reports_at, bool plan_pending, bool standup_live);

}  // namespace server::office::automation
