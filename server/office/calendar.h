#pragma once

// The office calendar: turns a team's office hours into instants in one of the office's supported
// time zones. Zone rules come from the system's IANA time-zone database through the date/tz
// library. Every function is a pure function of its arguments and the zone rules; nothing is kept
// between calls.
//
// Instants are signed 64-bit milliseconds since the Unix epoch (UTC). Office records hold times as
// unsigned milliseconds; `instant_from_record` and `record_from_instant` are the one place where
// the two meet. Dates and date-times handled here lie within years -32767 to 32767, the range of
// the date library; anything beyond gives "Invalid timestamp".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <date/date.h>

#include "server/office/schedule_view.h"

namespace server::office::calendar {

using Instant = std::int64_t;
using Date = date::year_month_day;
/// Time of day since local midnight.
using Clock = std::chrono::milliseconds;
using UtcTime = date::sys_time<std::chrono::milliseconds>;
using LocalTime = date::local_time<std::chrono::milliseconds>;

struct Zone {
  std::string_view iana;
  std::string_view windows;  // carried only; nothing matches zones by it
};

/// The 17 supported zones, in the order the schedule preview lists them.
std::span<const Zone> zones();

/// True when `name` equals a supported IANA name byte for byte (no case folding, no trimming).
bool supported(std::string_view name);

/// Reads "YYYY-MM-DD": a four-digit year, month and day of one or two digits, nothing else; the day
/// must exist. Otherwise "Use a date such as 2026-09-28".
std::expected<Date, std::string> date(std::string_view text);

/// Reads exactly five bytes "HH:MM" (00:00 to 23:59). Another length gives "Use a 24-hour time such
/// as 08:30"; five bytes that are not such a time give "Invalid time: " and the text.
std::expected<Clock, std::string> time(std::string_view text);

/// "YYYY-MM-DD" with leading zeros, the form exceptions are matched by.
std::string format_date(Date d);
/// "HH:MM" of a clock (seconds dropped).
std::string format_clock(Clock c);

/// The local date-time in `zone` of the UTC date-time `utc`. Errors: "Timezone is not supported by
/// this host." for a name outside the table, "IANA timezone rules are unavailable." when the
/// database cannot load a supported name, "Invalid timestamp" outside the calendar's range.
std::expected<LocalTime, std::string> local_in(std::string_view zone, UtcTime utc);

/// The local date and the local clock of `instant` in `zone`. The instant is split by floor
/// division, so -1 belongs to the last millisecond of 1969-12-31 UTC.
std::expected<Date, std::string> local_date_in(std::string_view zone, Instant instant);
std::expected<Clock, std::string> local_clock_in(std::string_view zone, Instant instant);

/// The instant at which clocks in `zone` show `day` at `clock`. In a repeated hour the earlier
/// instant wins; in a skipped hour the error is "YYYY-MM-DD HH:MM does not exist in ZONE (daylight
/// saving change)". Only offsets that are whole quarter hours within +-14:00 are found, so a local
/// time that exists only under an older, odd offset (local mean time) is reported as missing too.
std::expected<Instant, std::string> resolve_in(std::string_view zone, Date day, Clock clock);

struct Window {
  Instant starts_at = 0;
  Instant closes_at = 0;
  Instant reports_at = 0;
  bool operator==(const Window&) const = default;
};

/// The office window of local date `day`: none when the office is closed that date (a closed
/// exception, or a day outside the working weekdays without an exception), else the opening,
/// closing and report instants, or the first error met.
std::expected<std::optional<Window>, std::string> window(const Schedule& schedule, Date day);

/// Checks a whole schedule before it is saved or previewed; the first refusal found. Runs in time
/// linear in the number of exceptions.
std::expected<void, std::string> validate(const Schedule& schedule);

/// Converts an office record time. Above the signed range gives "Invalid timestamp".
std::expected<Instant, std::string> instant_from_record(std::uint64_t at);
/// Converts an instant for an office record. A negative instant gives "Invalid timestamp".
std::expected<std::uint64_t, std::string> record_from_instant(Instant instant);

}  // namespace server::office::calendar
