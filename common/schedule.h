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

// ---------------------------------------------------------------------------------------------
// Field tables.

namespace common::json {

/// A day: a string holding one of the seven names, or an object whose only member is a name with
/// null or an empty object as its value; written as its name.
template <>
struct Codec<schedule::Day> {
  static Status read(Value& v, const ReadContext& ctx, schedule::Day& out);
  static void write(std::string& out, schedule::Day day);
};

template <>
struct RecordFields<schedule::ClockTime> {
  using R = schedule::ClockTime;
  static constexpr std::string_view expecting = "struct ClockTime";
  static constexpr FieldSpec fields[] = {field<&R::hour>("hour"), field<&R::minute>("minute")};
};
template <>
struct RecordFields<schedule::Once> {
  static constexpr std::string_view expecting = "struct variant Repeat::Once";
  static constexpr FieldSpec fields[] = {field<&schedule::Once::at>("at")};
};
template <>
struct RecordFields<schedule::EveryDay> {
  static constexpr std::string_view expecting = "struct variant Repeat::Day";
  static constexpr FieldSpec fields[] = {field<&schedule::EveryDay::time>("time")};
};
template <>
struct RecordFields<schedule::EveryWeekday> {
  static constexpr std::string_view expecting = "struct variant Repeat::Weekday";
  static constexpr FieldSpec fields[] = {field<&schedule::EveryWeekday::time>("time")};
};
template <>
struct RecordFields<schedule::EveryWeek> {
  static constexpr std::string_view expecting = "struct variant Repeat::Week";
  static constexpr FieldSpec fields[] = {field<&schedule::EveryWeek::day>("day"),
                                         field<&schedule::EveryWeek::time>("time")};
};
template <>
struct RecordFields<schedule::EveryHours> {
  static constexpr std::string_view expecting = "struct variant Repeat::Hours";
  static constexpr FieldSpec fields[] = {field<&schedule::EveryHours::hours>("hours")};
};
/// The tag may also give the alternative by its position.
template <>
struct Tags<schedule::Repeat> {
  static constexpr std::string_view key = "every";
  static constexpr std::string_view names[] = {"once", "day", "weekday", "week", "hours"};
  static constexpr std::string_view expecting = "internally tagged enum Repeat";
  static constexpr bool index_tags = true;
};

template <>
struct RecordFields<schedule::Schedule> {
  using R = schedule::Schedule;
  static constexpr std::string_view expecting = "struct Schedule";
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::instruction>("instruction"),
      field<&R::repeat>("repeat"),
      field<&R::paused>("paused", Presence::Defaulted),
      field<&R::next_run>("nextRun"),
      field<&R::last_run>("lastRun", Presence::Defaulted),
      field<&R::waiting>("waiting", Presence::Defaulted),
  };
};
template <>
struct RecordFields<schedule::Draft> {
  using R = schedule::Draft;
  static constexpr std::string_view expecting = "struct Draft";
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id", Presence::Defaulted, Write::WhenPresent),
      field<&R::instruction>("instruction"),
      field<&R::repeat>("repeat"),
      field<&R::paused>("paused", Presence::Defaulted),
  };
};

template <>
struct RecordFields<schedule::ListSchedules> {
  static constexpr std::string_view expecting = "unit variant ScheduleRequest::List";
  static constexpr auto fields = no_fields;
};
template <>
struct RecordFields<schedule::SaveSchedule> {
  static constexpr std::string_view expecting = "struct variant ScheduleRequest::Save";
  static constexpr FieldSpec fields[] = {field<&schedule::SaveSchedule::draft>("draft")};
};
template <>
struct RecordFields<schedule::DeleteSchedule> {
  static constexpr std::string_view expecting = "struct variant ScheduleRequest::Delete";
  static constexpr FieldSpec fields[] = {field<&schedule::DeleteSchedule::id>("id")};
};
template <>
struct Tags<schedule::ScheduleRequest> {
  static constexpr std::string_view key = "action";
  static constexpr std::string_view names[] = {"list", "save", "delete"};
  static constexpr std::string_view expecting = "internally tagged enum ScheduleRequest";
};

template <>
struct RecordFields<schedule::ScheduleDone> {
  static constexpr std::string_view expecting = "struct variant ScheduleOutcome::Done";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&schedule::ScheduleDone::schedules>("schedules")};
};
template <>
struct RecordFields<schedule::ScheduleRefused> {
  static constexpr std::string_view expecting = "struct variant ScheduleOutcome::Refused";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&schedule::ScheduleRefused::reason>("reason")};
};
/// The tag is found as the line is read; the alternative's fields are read from what was kept.
template <>
struct Tags<schedule::ScheduleOutcome> {
  static constexpr std::string_view key = "outcome";
  static constexpr std::string_view names[] = {"done", "refused"};
  static constexpr std::string_view expecting = "internally tagged enum ScheduleOutcome";
};
template <>
struct RecordFields<schedule::ScheduleAnswer> {
  using R = schedule::ScheduleAnswer;
  static constexpr std::string_view expecting = "struct ScheduleAnswer";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&R::request_id>("request_id"), field<&R::outcome>("outcome")};
};

}  // namespace common::json
