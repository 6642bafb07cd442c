#pragma once

// Schedule records: the companion's requests to the desktop application that keeps its recurring
// work, and the application's answers. The client never stores schedules or works out when one
// runs; it carries requests out and answers back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"

namespace common::schedule {

enum class Day { Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };

/// "monday" ... "sunday".
std::string_view day_name(Day day);

/// A time of day on the local clock. Neither writer nor reader limits the range.
struct ClockTime {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  bool operator==(const ClockTime&) const = default;
};

struct Once {
  std::int64_t at = 0;  // seconds since the Unix epoch
  bool operator==(const Once&) const = default;
};
struct EveryDay {
  ClockTime time{};
  bool operator==(const EveryDay&) const = default;
};
struct EveryWeekday {
  ClockTime time{};
  bool operator==(const EveryWeekday&) const = default;
};
struct EveryWeek {
  Day day = Day::Monday;
  ClockTime time{};
  bool operator==(const EveryWeek&) const = default;
};
struct EveryHours {
  std::uint32_t hours = 0;
  bool operator==(const EveryHours&) const = default;
};

/// When a schedule runs; written as an object whose `every` member names the alternative
/// ("once", "day", "weekday", "week", "hours").
using Repeat = std::variant<Once, EveryDay, EveryWeekday, EveryWeek, EveryHours>;

/// One schedule as the desktop application keeps it.
struct Schedule {
  std::string id{};
  std::string instruction{};
  Repeat repeat{};
  bool paused = false;
  std::optional<std::int64_t> next_run{};  // key "nextRun"
  std::optional<std::int64_t> last_run{};  // key "lastRun"
  std::optional<std::string> waiting{};
  bool operator==(const Schedule&) const = default;
};

/// A schedule the companion proposes to save.
struct Draft {
  std::optional<std::string> id{};  // left out when absent
  std::string instruction{};
  Repeat repeat{};
  bool paused = false;
  bool operator==(const Draft&) const = default;
};

struct ListSchedules {
  bool operator==(const ListSchedules&) const = default;
};
struct SaveSchedule {
  Draft draft{};
  bool operator==(const SaveSchedule&) const = default;
};
struct DeleteSchedule {
  std::string id{};
  bool operator==(const DeleteSchedule&) const = default;
};

/// What the companion asks of the desktop application; `action` is "list", "save" or "delete".
using ScheduleRequest = std::variant<ListSchedules, SaveSchedule, DeleteSchedule>;

struct ScheduleDone {
  std::vector<Schedule> schedules{};
  bool operator==(const ScheduleDone&) const = default;
};
struct ScheduleRefused {
  std::string reason{};
  bool operator==(const ScheduleRefused&) const = default;
};

/// The desktop application's result; `outcome` is "done" or "refused".
using ScheduleOutcome = std::variant<ScheduleDone, ScheduleRefused>;

struct ScheduleAnswer {
  std::string request_id{};
  ScheduleOutcome outcome{};
  bool operator==(const ScheduleAnswer&) const = default;
};

/// Appends the compact JSON object of the request.
void append(std::string& out, const ScheduleRequest& request);
std::string write(const ScheduleRequest& request);
std::string write(const Draft& draft);
std::string write(const Repeat& repeat);

/// The repeat as an in-memory JSON value (its members ordered by key, as every object value).
json::Value to_json(const Repeat& repeat);

/// Reads the `schedule` member of a host input line (`ctx` is the line's reading context). The
/// outcome's contents are read as buffered fields, so their errors take the position of the
/// enclosing answer.
std::expected<ScheduleAnswer, json::ParseError> read_schedule_answer(const json::Value& value,
                                                                     const json::ReadContext& ctx);

/// Reads a day: a string holding one of the seven names, or an object whose only member is a name
/// with null or an empty object as its value. The error is the reader's sentence.
std::expected<Day, std::string> read_day(const json::Value& value);

}  // namespace common::schedule
