#pragma once

// A team's office hours as the calendar and the schedule preview read them: the fields of the
// team record's schedule, with the defaults of a new team. These are plain values with no JSON
// form of their own; once the office team records carry their schedule, these names become
// aliases of those records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server::office {

/// One dated departure from the weekly rule.
struct ScheduleException {
  std::string date;  // "YYYY-MM-DD"; matches a day only when written with leading zeros
  bool closed = false;
  std::optional<std::string> start;              // replaces the schedule's opening clock
  std::optional<std::string> end;                // replaces the schedule's closing clock
  std::optional<std::uint32_t> end_day_offset;   // replaces the schedule's closing day offset
};

/// Office hours. Default members are those of a new team's schedule.
struct Schedule {
  bool enabled = false;
  std::string timezone = "America/Toronto";
  std::vector<std::uint32_t> weekdays{1, 2, 3, 4, 5};  // 1 = Monday ... 7 = Sunday
  std::string start = "08:30";
  std::string end = "18:30";
  std::uint32_t end_day_offset = 0;  // 1: the office closes on the next date (overnight)
  std::uint32_t report_minutes_before_close = 15;
  std::vector<ScheduleException> exceptions;
  std::string missed_run_policy = "catch_up_once";
  std::uint32_t grace_minutes = 720;
  std::string overlap_policy = "queue";
};

}  // namespace server::office
