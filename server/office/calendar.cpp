/*
 * Turns an office's local schedule into exact instants and back, using the IANA time zone rules of
 * the date library. Text is parsed into dates and clock times, a local pair is resolved to an
 * instant through the zone's offset, and a day's opening, closing and report instants are built
 * from two such resolutions. Validation builds the same windows for a sample week and for the
 * exceptions, so it applies the rules used at run time. Results are either values or plain
 * messages, and exceptions from the zone library are turned into messages here.
 */
#include "server/office/calendar.h"

#include <array>
#include <exception>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <date/tz.h>
#include <fmt/format.h>

namespace server::office::calendar {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Only zones listed here are accepted, even if the library knows more. Lookups go by the first
// name, since the second repeats (Toronto and New York share one). The array size must follow the
// number of rows: an extra row fails to compile, and a missing one leaves a blank entry.
constexpr std::array<Zone, 17> zone_table{{
    {"America/Toronto", "Eastern Standard Time"},
    {"America/New_York", "Eastern Standard Time"},
    {"America/Chicago", "Central Standard Time"},
    {"America/Denver", "Mountain Standard Time"},
    {"America/Los_Angeles", "Pacific Standard Time"},
    {"America/Vancouver", "Pacific Standard Time"},
    {"America/Halifax", "Atlantic Standard Time"},
    {"America/St_Johns", "Newfoundland Standard Time"},
    {"Europe/London", "GMT Standard Time"},
    {"Europe/Paris", "Romance Standard Time"},
    {"Europe/Berlin", "W. Europe Standard Time"},
    {"Asia/Tokyo", "Tokyo Standard Time"},
    {"Asia/Singapore", "Singapore Standard Time"},
    {"Asia/Kolkata", "India Standard Time"},
    {"Australia/Sydney", "AUS Eastern Standard Time"},
    {"Pacific/Auckland", "New Zealand Standard Time"},
    {"UTC", "UTC"},
}};

constexpr const char* kUnsupportedZone = "Timezone is not supported by this host.";
constexpr const char* kRulesUnavailable = "IANA timezone rules are unavailable.";
constexpr const char* kInvalidTimestamp = "Invalid timestamp";
constexpr const char* kDateHint = "Use a date such as 2026-09-28";
constexpr const char* kClockHint = "Use a 24-hour time such as 08:30";
constexpr const char* kWindowBound =
    "Office closing must follow opening, within 36 hours; use next-day closing for overnight shifts";
constexpr const char* kReportOutside = "Report time must fall inside office hours";

// The longest office window, opening to closing, in elapsed time.
constexpr Instant kMaxWindowMs = 129'600'000;

// The calendar's range: every day of the years the date library can name.
constexpr std::int64_t kFirstDay =
    date::sys_days{date::year::min() / date::January / 1}.time_since_epoch().count();
constexpr std::int64_t kLastDay =
    date::sys_days{date::year::max() / date::December / 31}.time_since_epoch().count();
// The limits are whole days in milliseconds; the last is the final millisecond of the last day,
// hence the plus one day and minus one.
constexpr Instant kFirstMs = kFirstDay * 86'400'000;
constexpr Instant kLastMs = (kLastDay + 1) * 86'400'000 - 1;
// A local date-time is resolved only where every UTC offset the search allows stays in range.
constexpr Instant kOffsetReachMs = 14 * 3'600'000;

bool in_range(Instant ms) { return ms >= kFirstMs && ms <= kLastMs; }

// Counts in serial days, so month and year ends need no special care: 2026-09-30 plus 1 gives
// 2026-10-01. The range is checked before converting back, because a year outside it could not be
// represented.
std::expected<Date, std::string> add_days(Date day, std::int64_t count) {
  const std::int64_t n = date::sys_days{day}.time_since_epoch().count() + count;
  if (n < kFirstDay || n > kLastDay) return std::unexpected(kInvalidTimestamp);
  return Date{date::sys_days{days{n}}};
}

// The table is asked first, so an unlisted name gets its own message and never reaches the
// library. `locate_zone` throws when the zone or the rules cannot be found. The pointer belongs to
// the library's database and must not be freed.
std::expected<const date::time_zone*, std::string> load(std::string_view zone) {
  if (!supported(zone)) return std::unexpected(kUnsupportedZone);
  try {
    return date::locate_zone(zone);
  } catch (const std::exception&) {
    return std::unexpected(kRulesUnavailable);
  }
}

// A UTC offset the resolution can find: a whole number of quarter hours within +-14:00.
bool searchable(seconds offset) {
  // For example +05:30 is 22 quarter hours and passes, while a historical offset such as -05:17:32
  // is no whole number of them and fails.
  return offset % minutes{15} == seconds{0} && offset >= -hours{14} && offset <= hours{14};
}

// The office window with the exception that governs `day` already found (or none).
std::expected<std::optional<Window>, std::string> window_with(const Schedule& schedule, Date day,
                                                              const ScheduleException* exception) {
  // These are views into the schedule or the exception, so both must outlive the call. An
  // exception replaces only the fields it sets; the others keep the schedule's values.
  std::string_view opening_text = schedule.start;
  std::string_view closing_text = schedule.end;
  std::uint32_t closing_offset = schedule.end_day_offset;
  if (exception != nullptr) {
    // A closed day is a success with no window, distinct from an error. An exception that is not
    // closed opens the office whatever the weekday, since the weekday list is read only in the
    // other branch.
    if (exception->closed) return std::nullopt;
    if (exception->start) opening_text = *exception->start;
    if (exception->end) closing_text = *exception->end;
    if (exception->end_day_offset) closing_offset = *exception->end_day_offset;
  } else {
    // ISO numbering runs from Monday as 1 to Sunday as 7, the range `validate` demands of
    // `weekdays`.
    const unsigned weekday = date::weekday{date::sys_days{day}}.iso_encoding();
    bool working = false;
    for (const std::uint32_t w : schedule.weekdays) working = working || w == weekday;
    if (!working) return std::nullopt;
  }

  const auto opening_clock = time(opening_text);
  if (!opening_clock) return std::unexpected(opening_clock.error());
  const auto opening = resolve_in(schedule.timezone, day, *opening_clock);
  if (!opening) return std::unexpected(opening.error());

  // Closing is resolved on its own date, so a night shift takes the offset valid the next morning,
  // even when the clocks change in between.
  const auto closing_day = add_days(day, closing_offset);
  if (!closing_day) return std::unexpected(closing_day.error());
  const auto closing_clock = time(closing_text);
  if (!closing_clock) return std::unexpected(closing_clock.error());
  const auto closing = resolve_in(schedule.timezone, *closing_day, *closing_clock);
  if (!closing) return std::unexpected(closing.error());

  // Both ends are instants, so this measures elapsed time. 22:00 to 06:00 across a night when
  // clocks go back an hour counts as nine hours, not eight.
  if (*closing <= *opening || *closing - *opening > kMaxWindowMs) return std::unexpected(kWindowBound);
  // Closing at 17:00 with 30 minutes gives 30 * 60,000 = 1,800,000 ms earlier, so 16:30. A report
  // exactly at opening is allowed; one before it is refused.
  const Instant report = *closing - static_cast<Instant>(schedule.report_minutes_before_close) * 60'000;
  if (report < *opening) return std::unexpected(kReportOutside);
  return Window{*opening, *closing, report};
}

// Reads `count` decimal digits at `pos`, or as many as there are up to `count` when `at_least` is
// smaller; advances `pos`. -1 when fewer than `at_least` digits stand there.
int digits(std::string_view text, std::size_t& pos, std::size_t at_least, std::size_t count) {
  int value = 0;
  std::size_t read = 0;
  // Stops at `count` even if more digits follow, so the caller must check what stands at `pos`.
  // With one to two digits allowed, "123" gives 12 and leaves `pos` on the 3.
  while (read < count && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++read;
  }
  return read < at_least ? -1 : value;
}

}  // namespace

// The span refers to a table that lasts for the whole program, so callers may keep it.
std::span<const Zone> zones() { return zone_table; }

bool supported(std::string_view name) {
  for (const Zone& z : zone_table) {
    if (z.iana == name) return true;
  }
  return false;
}

std::expected<Date, std::string> date(std::string_view text) {
  std::size_t pos = 0;
  const int year = digits(text, pos, 4, 4);
  // `pos` is tested against the length before the character is read, and is moved past the dash in
  // the same step.
  if (year < 0 || pos >= text.size() || text[pos++] != '-') return std::unexpected(kDateHint);
  const int month = digits(text, pos, 1, 2);
  if (month < 0 || pos >= text.size() || text[pos++] != '-') return std::unexpected(kDateHint);
  const int day = digits(text, pos, 1, 2);
  // Text left after the day is refused, so "2026-09-28x" fails.
  if (day < 0 || pos != text.size()) return std::unexpected(kDateHint);
  const Date d{date::year{year}, date::month{static_cast<unsigned>(month)}, date::day{static_cast<unsigned>(day)}};
  // The digits alone allow impossible dates; this is where 2026-02-30 or month 13 is turned away.
  if (!d.ok()) return std::unexpected(kDateHint);
  return d;
}

std::expected<Clock, std::string> time(std::string_view text) {
  // The length is fixed at five, so the two minute digits end the text and nothing can follow
  // them.
  if (text.size() != 5) return std::unexpected(kClockHint);
  std::size_t pos = 0;
  const int hour = digits(text, pos, 2, 2);
  // If fewer than two hour digits were read, `pos` is not 2. "8:300" has the right length but
  // fails here.
  const bool colon = pos == 2 && text[2] == ':';
  pos = 3;
  const int minute = digits(text, pos, 2, 2);
  if (hour < 0 || !colon || minute < 0 || hour > 23 || minute > 59) {
    return std::unexpected(fmt::format("Invalid time: {}", text));
  }
  return std::chrono::duration_cast<Clock>(hours{hour} + minutes{minute});
}

std::string format_date(Date d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::string format_clock(Clock c) {
  // Rounds down to whole minutes, so seconds are dropped: 08:30:59 prints as 08:30.
  const auto total = std::chrono::floor<minutes>(c).count();
  return fmt::format("{:02}:{:02}", total / 60, total % 60);
}

std::expected<LocalTime, std::string> local_in(std::string_view zone, UtcTime utc) {
  const auto tz = load(zone);
  if (!tz) return std::unexpected(tz.error());
  if (!in_range(utc.time_since_epoch().count())) return std::unexpected(kInvalidTimestamp);
  date::sys_info info;
  try {
    // Rounding down keeps moments before 1970 in their own second: -1 ms becomes second -1, where
    // plain truncation would give 0.
    info = (*tz)->get_info(std::chrono::floor<seconds>(utc));
  } catch (const std::exception&) {
    return std::unexpected(kRulesUnavailable);
  }
  const LocalTime local{utc.time_since_epoch() + info.offset};
  // The offset can carry a moment near either end of the calendar past the limit, so the local
  // result is checked as well.
  if (!in_range(local.time_since_epoch().count())) return std::unexpected(kInvalidTimestamp);
  return local;
}

std::expected<Date, std::string> local_date_in(std::string_view zone, Instant instant) {
  if (!in_range(instant)) return std::unexpected(kInvalidTimestamp);
  const auto local = local_in(zone, UtcTime{milliseconds{instant}});
  if (!local) return std::unexpected(local.error());
  // Taking the local day matters near midnight: 02:00 UTC is still the previous date at -04:00.
  return Date{std::chrono::floor<days>(*local)};
}

std::expected<Clock, std::string> local_clock_in(std::string_view zone, Instant instant) {
  if (!in_range(instant)) return std::unexpected(kInvalidTimestamp);
  const auto local = local_in(zone, UtcTime{milliseconds{instant}});
  if (!local) return std::unexpected(local.error());
  // Subtracting the floor of the day gives time since local midnight, which is zero or more even
  // before 1970.
  return *local - std::chrono::floor<days>(*local);
}

// Direct form of the candidate search over offsets +14:00 down to -14:00 in quarter hours: the
// instants whose local reading equals the requested one are those the zone rules report for that
// local time (one, two in a repeated hour, none in a skipped one); the search would take the
// earliest of them whose offset lies on its grid.
std::expected<Instant, std::string> resolve_in(std::string_view zone, Date day, Clock clock) {
  const auto tz = load(zone);
  if (!tz) return std::unexpected(tz.error());
  if (!day.ok()) return std::unexpected(kInvalidTimestamp);
  const LocalTime local = LocalTime{date::local_days{day}} + clock;
  const Instant local_ms = local.time_since_epoch().count();
  // Keeps 14 hours clear at both ends so that subtracting an accepted offset cannot leave the
  // calendar's range.
  if (local_ms < kFirstMs + kOffsetReachMs || local_ms > kLastMs - kOffsetReachMs) {
    return std::unexpected(kInvalidTimestamp);
  }
  date::local_info info;
  try {
    info = (*tz)->get_info(std::chrono::floor<seconds>(local));
  } catch (const std::exception&) {
    return std::unexpected(kRulesUnavailable);
  }
  std::array<seconds, 2> offsets{};
  // Stays zero when the local time was skipped by a clock change; the loop then does nothing and
  // the "does not exist" message follows.
  std::size_t count = 0;
  if (info.result == date::local_info::unique) {
    offsets[count++] = info.first.offset;
  } else if (info.result == date::local_info::ambiguous) {
    offsets[count++] = info.first.offset;   // before the change: the larger offset, earlier instant
    offsets[count++] = info.second.offset;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (searchable(offsets[i])) {
      // UTC is local time minus the offset, so 08:30 at -04:00 becomes 12:30. For a repeated 01:30
      // with offsets -04:00 and -05:00 the candidates are 05:30 and 06:30 UTC, and the first,
      // earlier one is returned.
      return local_ms - std::chrono::duration_cast<milliseconds>(offsets[i]).count();
    }
  }
  return std::unexpected(fmt::format("{} {} does not exist in {} (daylight saving change)", format_date(day),
                                     format_clock(clock), zone));
}

std::expected<std::optional<Window>, std::string> window(const Schedule& schedule, Date day) {
  if (schedule.exceptions.empty()) return window_with(schedule, day, nullptr);
  // Exceptions are matched as text against the zero-padded form, and the first match in the list
  // governs the day.
  const std::string key = format_date(day);
  for (const ScheduleException& e : schedule.exceptions) {
    if (e.date == key) return window_with(schedule, day, &e);
  }
  return window_with(schedule, day, nullptr);
}

std::expected<void, std::string> validate(const Schedule& schedule) {
  if (!supported(schedule.timezone)) return std::unexpected("Choose one of this host's supported IANA timezones");
  // Each policy accepts only the values listed, and the grace period goes up to 1,440 minutes,
  // which is one day.
  const auto& missed = schedule.missed_run_policy;
  const bool missed_ok = missed == "recovery_briefing" || missed == "catch_up_once" || missed == "skip";
  const bool overlap_ok = schedule.overlap_policy == "skip" || schedule.overlap_policy == "queue";
  if (!missed_ok || schedule.grace_minutes > 1440 || !overlap_ok) {
    return std::unexpected("Invalid missed-run, grace-window or overlap policy");
  }
  // Both times are checked here as well as in the windows, because a day that is closed or not
  // worked returns before its times are read.
  if (auto t = time(schedule.start); !t) return std::unexpected(t.error());
  if (auto t = time(schedule.end); !t) return std::unexpected(t.error());
  // An offset of 0 closes the same day and 1 the next; an empty list of weekdays is refused.
  bool days_ok = schedule.end_day_offset <= 1 && !schedule.weekdays.empty();
  for (const std::uint32_t w : schedule.weekdays) days_ok = days_ok && w >= 1 && w <= 7;
  if (!days_ok) return std::unexpected("Choose working days and a same-day or next-day closing");

  // The first exception written for each date text, so each window finds its exception at once.
  std::unordered_map<std::string_view, const ScheduleException*> by_text;
  // The keys are views into the schedule's own date strings, which stay alive and unchanged for
  // the whole call.
  by_text.reserve(schedule.exceptions.size());
  for (const ScheduleException& e : schedule.exceptions) by_text.emplace(e.date, &e);
  const auto governing = [&](Date day) -> const ScheduleException* {
    const auto found = by_text.find(format_date(day));
    return found == by_text.end() ? nullptr : found->second;
  };

  // 28 September 2026 is a Monday, so the seven days tried here cover each weekday once. An
  // exception dated in that week governs its day here too.
  const Date monday{date::year{2026}, date::September, date::day{28}};
  for (int i = 0; i < 7; ++i) {
    const Date day{date::sys_days{monday} + days{i}};
    if (auto w = window_with(schedule, day, governing(day)); !w) return std::unexpected(w.error());
  }

  std::unordered_set<std::int64_t> seen;
  seen.reserve(schedule.exceptions.size());
  for (const ScheduleException& e : schedule.exceptions) {
    const auto day = date(e.date);
    if (!day) return std::unexpected(day.error());
    // Duplicates are found by day number and not by text, so "2026-9-8" and "2026-09-08" count as
    // the same day.
    if (!seen.insert(date::sys_days{*day}.time_since_epoch().count()).second) {
      return std::unexpected("Duplicate schedule exception date");
    }
    if (e.end_day_offset && *e.end_day_offset > 1) return std::unexpected("Invalid exception closing day");
    if (!e.closed) {
      if (auto w = window_with(schedule, *day, governing(*day)); !w) return std::unexpected(w.error());
    }
  }
  return {};
}

std::expected<Instant, std::string> instant_from_record(std::uint64_t at) {
  // Records hold unsigned 64-bit times and instants are signed; a value above the signed maximum
  // would turn negative in the cast, so it is refused.
  if (at > static_cast<std::uint64_t>(std::numeric_limits<Instant>::max())) return std::unexpected(kInvalidTimestamp);
  return static_cast<Instant>(at);
}

std::expected<std::uint64_t, std::string> record_from_instant(Instant instant) {
  // The reverse limit: a moment before 1970 has no unsigned form, while zero itself is accepted.
  if (instant < 0) return std::unexpected(kInvalidTimestamp);
  return static_cast<std::uint64_t>(instant);
}

}  // namespace server::office::calendar
