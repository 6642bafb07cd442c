#pragma once

#include <expected>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/schedule.h"

namespace date {
class time_zone;
}

// The owner's schedules as the companion's team tools see them: the draft built from the
// "team_schedule_task" arguments on this computer's clock, and the description of the kept
// schedules the desktop application reports.
namespace client::team_tools {

namespace json = common::json;
namespace schedule = common::schedule;

/// This computer's clock: the zone named by TZ when it is set and known, else the system's.
const date::time_zone* local_zone();

/// The draft for the arguments of "team_schedule_task", or the sentence saying what to fix. It
/// does not look at the current time.
std::expected<schedule::Draft, std::string> schedule_draft(const date::time_zone* zone, const json::Value& arguments);

/// One object per schedule, in order: "id", "instruction", "last_run", "next_run", "paused",
/// "repeat", "waiting", the run times as local "YYYY-MM-DD HH:MM" text or null.
json::Array describe_schedules(const date::time_zone* zone, const std::vector<schedule::Schedule>& schedules);

/// The note of every schedule tool result.
inline constexpr std::string_view kScheduleNote =
    "Times are on this computer's clock. Each run reaches you as the owner's message, marked scheduled; your "
    "answer goes to the owner's phone.";

}  // namespace client::team_tools
