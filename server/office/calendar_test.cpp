/*
 * Checks the office calendar against hand-worked values and against a second, slower way of
 * resolving local times. Expected instants come from plain UTC arithmetic in utc, so they do not
 * depend on the zone code under test. shown and shown_window flatten a result into text, which
 * lets one table column hold either a success or an exact error message. resolve_by_search reaches
 * the answer of resolve_in through local_in alone, and a sweep over the zones' offset changes
 * compares the two. The last test compares processor time at two sizes instead of setting an
 * absolute limit. The tests share no mutable state and need the IANA database to be loadable.
 */
#include "server/office/calendar.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace server::office::calendar;
using server::office::Schedule;
using server::office::ScheduleException;
using namespace std::chrono_literals;
using std::chrono::minutes;
using std::chrono::seconds;

// The ends of the Instant range. They lie far outside the calendar's years, so they must be
// refused before any date is computed from them.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Builds the date without checking that it exists; callers give real dates when the result is
// turned into days.
Date ymd(int y, unsigned m, unsigned d) { return Date{date::year{y}, date::month{m}, date::day{d}}; }

// The instant of a UTC date and clock.
Instant utc(int y, unsigned m, unsigned d, std::chrono::minutes clock) {
  // Days plus minutes gives a count of minutes, so the cast to milliseconds is exact. The clock
  // may be 24h, which means the following midnight: utc(32767, 12, 31, 24h) - 1 is the last
  // millisecond the calendar accepts.
  return std::chrono::duration_cast<std::chrono::milliseconds>(date::sys_days{ymd(y, m, d)}.time_since_epoch() + clock)
      .count();
}

// The expected text for a local time that has no instant. The caller passes the date with leading
// zeros and the clock as HH:MM, because the comparison is on the whole message.
std::string gap(std::string_view when, std::string_view zone) {
  return fmt::format("{} does not exist in {} (daylight saving change)", when, zone);
}

// Turns a result into one comparable string. A value and an error go through the same column, so a
// row that expects an error also fails when the call succeeds.
template <class T>
std::string shown(const std::expected<T, std::string>& r) {
  // The error must be taken first, since reading the value of a failed result is undefined.
  if (!r) return r.error();
  // Chosen at compile time, because the branches use operations the other types lack: an Instant
  // is a bare integer, while the last branch needs count().
  if constexpr (std::is_same_v<T, Instant>) {
    return std::to_string(*r);
  } else if constexpr (std::is_same_v<T, Date>) {
    return format_date(*r);
  } else {
    // A Clock is shown as milliseconds rather than HH:MM, so a difference in seconds or
    // milliseconds is not hidden.
    return std::to_string(r->count());
  }
}

// The resolution as first described for the office: 113 candidate offsets, +14:00 down to -14:00 in
// quarter hours, each converted back with local_in; the first exact match wins. resolve_in
// converts directly and must give the same answer everywhere.
std::expected<Instant, std::string> resolve_by_search(std::string_view zone, Date day, Clock clock) {
  // Local and UTC times are separate types. The wanted reading is first relabelled as if it were
  // UTC, then shifted by a candidate offset to get a real instant.
  const LocalTime wanted = LocalTime{date::local_days{day}} + clock;
  const UtcTime as_utc{wanted.time_since_epoch()};
  // The order matters: -840 stands for offset +14:00 and gives the earliest instant, so the first
  // match is the earlier one of a repeated hour. For New York at 01:30 on 2026-11-01, m = 240
  // gives 05:30 UTC and matches; m = 300 would match too, at 06:30 UTC, but is not reached.
  for (int m = -840; m <= 840; m += 15) {
    const UtcTime candidate = as_utc + minutes{m};
    const auto local = local_in(zone, candidate);
    // An error ends the search at once instead of counting as a mismatch, so an unsupported zone
    // is reported as such and not as a skipped hour.
    if (!local) return std::unexpected(local.error());
    if (*local == wanted) return candidate.time_since_epoch().count();
  }
  // No candidate reads back as the wanted time: it was skipped, or its offset is not on the
  // quarter-hour grid.
  return std::unexpected(gap(format_date(day) + " " + format_clock(clock), zone));
}

TEST(OfficeCalendar, ZoneTableInOrderAndEveryZoneLoads) {
  // Order is part of the contract, because the schedule preview lists the zones in this order. A
  // new or moved zone must be changed here too.
  const std::vector<std::string_view> expected{
      "America/Toronto", "America/New_York", "America/Chicago", "America/Denver", "America/Los_Angeles",
      "America/Vancouver", "America/Halifax", "America/St_Johns", "Europe/London", "Europe/Paris",
      "Europe/Berlin", "Asia/Tokyo", "Asia/Singapore", "Asia/Kolkata", "Australia/Sydney", "Pacific/Auckland", "UTC"};
  std::vector<std::string_view> names;
  for (const Zone& z : zones()) names.push_back(z.iana);
  EXPECT_EQ(names, expected);
  // Index 7 is America/St_Johns; the check ties the second name to its row in the table.
  EXPECT_EQ(zones()[7].windows, "Newfoundland Standard Time");
  for (const Zone& z : zones()) {
    EXPECT_TRUE(supported(z.iana));
    // Converting the epoch makes the database load the zone, which a lookup in the table alone
    // would not prove.
    EXPECT_TRUE(local_in(z.iana, UtcTime{}).has_value()) << z.iana;
  }
  // Near misses in case, blanks and a trailing newline, plus names that are real elsewhere:
  // Etc/UTC is a valid IANA name but is not in the table, and the Windows name is not matched.
  for (const char* name : {"america/new_york", "AMERICA/NEW_YORK", " UTC", "UTC ", "utc", "Etc/UTC",
                           "Eastern Standard Time", "", "America/New_York\n"}) {
    EXPECT_FALSE(supported(name)) << name;
    // Both entry points must refuse the name with the same text, so callers see one message
    // whichever they use.
    EXPECT_EQ(shown(resolve_in(name, ymd(2026, 9, 28), 9h)), "Timezone is not supported by this host.") << name;
    EXPECT_EQ(local_in(name, UtcTime{}).error(), "Timezone is not supported by this host.") << name;
  }
}

TEST(OfficeCalendar, DateTexts) {
  // Accepted texts are written back through format_date, so "2026-9-8" must return as
  // "2026-09-08". The rest cover missing days, wrong digit counts, signs, other separators and
  // surrounding characters.
  struct Case {
    const char* text;
    const char* expected;  // the date written back, or the error
  } cases[] = {
      {"2026-09-28", "2026-09-28"}, {"2026-9-8", "2026-09-08"},   {"2026-09-8", "2026-09-08"},
      {"0000-01-01", "0000-01-01"}, {"2028-02-29", "2028-02-29"}, {"9999-12-31", "9999-12-31"},
      {"2026-02-30", "Use a date such as 2026-09-28"},   // no such day
      {"2027-02-29", "Use a date such as 2026-09-28"},   {"2026-13-01", "Use a date such as 2026-09-28"},
      {"2026-00-10", "Use a date such as 2026-09-28"},   {"2026-01-00", "Use a date such as 2026-09-28"},
      {"26-09-28", "Use a date such as 2026-09-28"},     {"02026-09-28", "Use a date such as 2026-09-28"},
      {"+2026-09-28", "Use a date such as 2026-09-28"},  {"-2026-09-28", "Use a date such as 2026-09-28"},
      {"2026-009-28", "Use a date such as 2026-09-28"},  {"2026-09-028", "Use a date such as 2026-09-28"},
      {"2026-09-28 ", "Use a date such as 2026-09-28"},  {" 2026-09-28", "Use a date such as 2026-09-28"},
      {"2026/09/28", "Use a date such as 2026-09-28"},   {"2026-09-", "Use a date such as 2026-09-28"},
      {"2026-09-28T00", "Use a date such as 2026-09-28"}, {"", "Use a date such as 2026-09-28"},
      {"2026--9-28", "Use a date such as 2026-09-28"},
  };
  // The full qualification is needed: plain date would be ambiguous between the function and the
  // date library's namespace.
  for (const Case& c : cases) EXPECT_EQ(shown(server::office::calendar::date(c.text)), c.expected) << c.text;
}

TEST(OfficeCalendar, ClockTexts) {
  // Length decides the message before content does. "8:30" has four bytes and gets the hint, while
  // "8:30 " has five and gets "Invalid time: " with its trailing blank kept.
  struct Case {
    const char* text;
    const char* expected;  // minutes after midnight, or the error
  } cases[] = {
      {"08:30", "08:30"},  {"00:00", "00:00"},  {"23:59", "23:59"},
      {"8:30", "Use a 24-hour time such as 08:30"},   {"08:30:00", "Use a 24-hour time such as 08:30"},
      {"", "Use a 24-hour time such as 08:30"},       {"0830", "Use a 24-hour time such as 08:30"},
      {"24:00", "Invalid time: 24:00"},  {"08:60", "Invalid time: 08:60"},  {" 8:30", "Invalid time:  8:30"},
      {"8:30 ", "Invalid time: 8:30 "},  {"08-30", "Invalid time: 08-30"},  {"ab:cd", "Invalid time: ab:cd"},
      {"8:305", "Invalid time: 8:305"},  {"-1:30", "Invalid time: -1:30"},  {"08:3x", "Invalid time: 08:3x"},
  };
  for (const Case& c : cases) {
    // Unqualified time also finds the C library function, but a character pointer does not convert
    // to its time_t pointer, so the calendar's overload is chosen.
    const auto t = time(c.text);
    EXPECT_EQ(t ? format_clock(*t) : t.error(), c.expected) << c.text;
  }
  // format_clock drops seconds, so the exact value is checked once: 8.5 hours of 3,600,000 ms is
  // 30,600,000.
  EXPECT_EQ(time("08:30")->count(), 30'600'000);
}

TEST(OfficeCalendar, ResolvesAcrossDaylightSavingChanges) {
  // Rows sit on both edges of a change. In New York on 2026-03-08, 01:45 is still at -05:00 (06:45
  // UTC), 02:00 is the first missing reading, and 03:00 is the first at -04:00 (07:00 UTC).
  struct Case {
    const char* zone;
    Date day;
    Clock clock;
    std::string expected;
  } cases[] = {
      // Clocks set forward: no instant.
      {"America/New_York", ymd(2026, 3, 8), 2h + 30min, gap("2026-03-08 02:30", "America/New_York")},
      {"America/New_York", ymd(2026, 3, 8), 2h, gap("2026-03-08 02:00", "America/New_York")},
      {"America/New_York", ymd(2026, 3, 8), 3h, std::to_string(utc(2026, 3, 8, 7h))},
      {"America/New_York", ymd(2026, 3, 8), 1h + 45min, std::to_string(utc(2026, 3, 8, 6h + 45min))},
      // Clocks set back: the earlier, daylight-time instant.
      {"America/New_York", ymd(2026, 11, 1), 1h + 30min, std::to_string(utc(2026, 11, 1, 5h + 30min))},
      {"America/New_York", ymd(2026, 11, 1), 1h, std::to_string(utc(2026, 11, 1, 5h))},
      {"America/New_York", ymd(2026, 11, 1), 2h, std::to_string(utc(2026, 11, 1, 7h))},
      {"Asia/Kolkata", ymd(2026, 9, 28), 9h, std::to_string(utc(2026, 9, 28, 3h + 30min))},
      {"America/St_Johns", ymd(2026, 7, 1), 9h, std::to_string(utc(2026, 7, 1, 11h + 30min))},
      {"America/St_Johns", ymd(2026, 1, 15), 9h, std::to_string(utc(2026, 1, 15, 12h + 30min))},
      {"Australia/Sydney", ymd(2026, 10, 4), 2h, gap("2026-10-04 02:00", "Australia/Sydney")},
      {"Australia/Sydney", ymd(2026, 10, 4), 2h + 45min, gap("2026-10-04 02:45", "Australia/Sydney")},
      {"Australia/Sydney", ymd(2026, 10, 4), 3h, std::to_string(utc(2026, 10, 3, 16h))},
      {"Australia/Sydney", ymd(2026, 10, 4), 1h + 45min, std::to_string(utc(2026, 10, 3, 15h + 45min))},
      {"Pacific/Auckland", ymd(2026, 9, 27), 2h + 15min, gap("2026-09-27 02:15", "Pacific/Auckland")},
      {"Europe/London", ymd(2026, 10, 25), 1h + 30min, std::to_string(utc(2026, 10, 25, 0h + 30min))},
      {"UTC", ymd(2026, 3, 29), 1h + 30min, std::to_string(utc(2026, 3, 29, 1h + 30min))},
      // Local mean time had an offset off the quarter-hour grid: such a local time is not found.
      {"America/New_York", ymd(1850, 6, 1), 12h, gap("1850-06-01 12:00", "America/New_York")},
      {"UTC", ymd(0, 1, 1), 0min, std::to_string(utc(0, 1, 1, 0min))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(resolve_in(c.zone, c.day, c.clock)), c.expected) << c.zone << " " << format_date(c.day);
    // The search is held to the same written values, so the sweep in the next test compares
    // against a reference that has itself been checked.
    EXPECT_EQ(shown(resolve_by_search(c.zone, c.day, c.clock)), c.expected) << c.zone << " " << format_date(c.day);
  }
}

// Around every offset change of every zone from its first rule to 2040, at each quarter hour of
// the local clock from an hour before to an hour after the skipped or repeated stretch (and at its
// exact ends, which are odd for local mean time), the direct resolution equals the search.
TEST(OfficeCalendar, DirectResolutionEqualsCandidateSearchAtEveryChange) {
  // A fixed end is needed because recurring daylight saving rules produce changes without limit.
  const date::sys_seconds stop = date::sys_days{ymd(2040, 1, 1)};
  std::size_t compared = 0;
  for (const Zone& z : zones()) {
    // Goes to the library directly, so the changes to be tested are found without the calendar's
    // own code. An unknown name throws and fails the test.
    const date::time_zone* tz = date::locate_zone(z.iana);
    date::sys_seconds t = date::sys_days{ymd(1800, 1, 1)};
    bool first_change = true;
    while (t < stop) {
      const date::sys_info info = tz->get_info(t);
      // A zone with no further change has an end far beyond stop and leaves here. UTC does so on
      // its first pass and adds no comparisons.
      if (info.end >= stop) break;
      const date::sys_seconds change = info.end;
      const seconds before = info.offset;
      const seconds after = tz->get_info(change).offset;
      // Moves on before the filter below can continue the loop; otherwise a skipped change would
      // be read again without end.
      t = change;
      // Before 1900 only the first change (out of local mean time): the others add little.
      const bool keep = first_change || change >= date::sys_days{ymd(1900, 1, 1)};
      first_change = false;
      if (!keep) continue;
      // What the clock shows at the change under the old and the new offset. For New York's change
      // at 07:00 UTC on 2026-03-08 these are 02:00 and 03:00.
      const date::local_seconds wall_old{change.time_since_epoch() + before};
      const date::local_seconds wall_new{change.time_since_epoch() + after};
      // Clocks set forward make the new reading the larger, clocks set back the smaller. Taking
      // the minimum and maximum covers a skipped and a repeated stretch with the same code.
      const auto lo = std::min(wall_old, wall_new);
      const auto hi = std::max(wall_old, wall_new);
      // The exact ends and one second outside them, where a wrong choice between inclusive and
      // exclusive bounds would show.
      std::vector<date::local_seconds> walls{lo, hi, lo - 1s, hi + 1s};
      auto w = date::floor<minutes>(lo - 1h);
      // Rounds down to a quarter hour. The remainder is negative before 1970, hence the added 15:
      // for -7 minutes it is -7, then 8, and -7 - 8 gives -15, whereas subtracting -7 would round
      // up to 0.
      w -= (w.time_since_epoch() % 15min + 15min) % 15min;
      // For a spring change from 02:00 to 03:00 this adds 01:00 to 04:00 inclusive, 13 readings
      // besides the four above.
      for (; w <= hi + 1h; w += 15min) walls.push_back(w);
      for (const auto w : walls) {
        // Floor, not truncation, so that a reading before 1970 belongs to the day it falls in and
        // the clock left over is not negative.
        const auto day = date::floor<date::days>(w);
        const Clock clock = std::chrono::duration_cast<Clock>(w - day);
        const Date d{day};
        // Errors are compared as text along with instants, so both ways must also agree on which
        // times are missing. The assertion stops at the first difference, which keeps one fault
        // from printing thousands of lines.
        ASSERT_EQ(shown(resolve_in(z.iana, d, clock)), shown(resolve_by_search(z.iana, d, clock)))
            << z.iana << " " << format_date(d) << " " << clock.count();
        ++compared;
      }
    }
  }
  // Guards against an empty pass: if the loop left early or the database held few changes, the
  // comparisons above would succeed without testing much.
  EXPECT_GT(compared, 10'000u);
}

TEST(OfficeCalendar, LocalDateAndClockUseFloorDivision) {
  // For -1, floor division by 86,400,000 gives day -1 and remainder 86,399,999; truncation would
  // give day 0 and a negative clock. In Kolkata the offset is added first, so the same instant
  // reads 05:29:59.999 on 1970-01-01. The two New York rows at 06:00 UTC are one millisecond
  // apart, yet the clock falls from 01:59:59.999 to 01:00.
  struct Case {
    const char* zone;
    Instant instant;
    const char* date;
    Instant clock_ms;
  } cases[] = {
      {"UTC", 0, "1970-01-01", 0},
      {"UTC", -1, "1969-12-31", 86'399'999},
      {"UTC", -999, "1969-12-31", 86'399'001},
      {"UTC", -86'400'000, "1969-12-31", 0},
      {"UTC", -86'400'001, "1969-12-30", 86'399'999},
      {"Asia/Kolkata", -1, "1970-01-01", 5 * 3'600'000 + 30 * 60'000 - 1},
      {"America/New_York", 0, "1969-12-31", 19 * 3'600'000},
      {"America/New_York", utc(2026, 11, 1, 6h) - 1, "2026-11-01", 3'600'000 + 59 * 60'000 + 59'999},
      {"America/New_York", utc(2026, 11, 1, 6h), "2026-11-01", 3'600'000},
      {"America/St_Johns", utc(2026, 7, 1, 11h + 30min), "2026-07-01", 9 * 3'600'000},
      {"UTC", utc(32767, 12, 31, 24h) - 1, "32767-12-31", 86'399'999},
  };
  for (const Case& c : cases) {
    // Date and clock come from separate calls, so both are checked for the same instant: a
    // mismatched pair would name a moment a day off.
    EXPECT_EQ(shown(local_date_in(c.zone, c.instant)), c.date) << c.zone << " " << c.instant;
    EXPECT_EQ(shown(local_clock_in(c.zone, c.instant)), std::to_string(c.clock_ms)) << c.zone << " " << c.instant;
  }
}

TEST(OfficeCalendar, InstantsOutsideTheCalendarAreRefused) {
  // The two accepted ends, built so that one step outward is the first refused instant on either
  // side.
  const Instant last = utc(32767, 12, 31, 24h) - 1;
  const Instant first = utc(-32767, 1, 1, 0min);
  for (const Instant i : {kI64Max, kI64Min, last + 1, first - 1}) {
    // Different zones are used for the two calls; the refusal must not depend on the offset.
    EXPECT_EQ(shown(local_date_in("UTC", i)), "Invalid timestamp") << i;
    EXPECT_EQ(shown(local_clock_in("America/New_York", i)), "Invalid timestamp") << i;
  }
  // Out of range wins over the zone; inside the range the zone is checked.
  EXPECT_EQ(shown(local_date_in("nowhere", kI64Max)), "Invalid timestamp");
  // Instant 0 is in range, so this time the unknown zone is what gets reported.
  EXPECT_EQ(shown(local_date_in("nowhere", 0)), "Timezone is not supported by this host.");
  // The offset carries the local reading past the last day.
  EXPECT_EQ(shown(local_date_in("Asia/Tokyo", last)), "Invalid timestamp");
  // The mirror case: an offset behind UTC pulls the first instant back into year -32768.
  EXPECT_EQ(shown(local_date_in("America/New_York", first)), "Invalid timestamp");
  // The same offset keeps the last instant inside the range, at an earlier hour of the same day.
  EXPECT_EQ(shown(local_date_in("America/New_York", last)), "32767-12-31");
  // Both dates are themselves within the range; at its very ends the expected answer is still a
  // refusal, even with UTC's zero offset.
  EXPECT_EQ(shown(resolve_in("UTC", ymd(32767, 12, 31), 23h)), "Invalid timestamp");
  EXPECT_EQ(shown(resolve_in("UTC", ymd(-32767, 1, 1), 1h)), "Invalid timestamp");
  // The date is built directly because date() would refuse the text. A Date value can therefore
  // name a day that does not exist, and resolve_in has to check for it.
  EXPECT_EQ(shown(resolve_in("UTC", Date{date::year{2026}, date::month{2}, date::day{30}}, 1h)), "Invalid timestamp");
}

TEST(OfficeCalendar, RecordTimesConvertInOneCheckedPlace) {
  EXPECT_EQ(shown(instant_from_record(0)), "0");
  EXPECT_EQ(shown(instant_from_record(static_cast<std::uint64_t>(kI64Max))), std::to_string(kI64Max));
  // The addition is done on the unsigned value, where it is well defined; on the signed one it
  // would overflow.
  EXPECT_EQ(shown(instant_from_record(static_cast<std::uint64_t>(kI64Max) + 1)), "Invalid timestamp");
  EXPECT_EQ(shown(instant_from_record(std::numeric_limits<std::uint64_t>::max())), "Invalid timestamp");
  EXPECT_EQ(record_from_instant(1'790'000'000'000).value(), 1'790'000'000'000u);
  EXPECT_EQ(record_from_instant(0).value(), 0u);
  // Without the check, -1 would turn into the largest unsigned value, a record time far in the
  // future.
  EXPECT_EQ(record_from_instant(-1).error(), "Invalid timestamp");
}

// An omitted start, end or offset stays empty, which means the exception takes that value from the
// schedule. The arguments keep the field order of ScheduleException, as the braces fill it by
// position.
ScheduleException exc(std::string day, bool closed, std::optional<std::string> start = {},
                      std::optional<std::string> end = {}, std::optional<std::uint32_t> offset = {}) {
  return ScheduleException{std::move(day), closed, std::move(start), std::move(end), offset};
}

// Fields not set here keep the defaults of Schedule. The expectations below lean on them: Saturday
// is not a working day, and the report comes 15 minutes before closing.
Schedule in_zone(std::string zone, std::string start, std::string end, std::uint32_t offset = 0) {
  Schedule s;
  s.timezone = std::move(zone);
  s.start = std::move(start);
  s.end = std::move(end);
  s.end_day_offset = offset;
  return s;
}

// Keeps three outcomes apart: an error, a closed day and an open window. The outer result must be
// tested before the optional inside it.
std::string shown_window(const std::expected<std::optional<Window>, std::string>& w) {
  if (!w) return w.error();
  if (!*w) return "none";
  return fmt::format("{} {} {}", (*w)->starts_at, (*w)->closes_at, (*w)->reports_at);
}

// Must print in the same form as shown_window, since the two strings are compared directly.
std::string window_at(Instant open, Instant close, Instant report) { return fmt::format("{} {} {}", open, close, report); }

TEST(OfficeCalendar, Windows) {
  // The weekday matters: without an exception the default schedule opens on this Monday and stays
  // closed on the Saturday below.
  const Date monday = ymd(2026, 9, 28);
  const Date saturday = ymd(2026, 10, 3);
  struct Case {
    const char* name;
    Schedule schedule;
    Date day;
    std::string expected;
  };
  Schedule utc_day = in_zone("UTC", "08:00", "18:00");
  Schedule padded = utc_day;
  padded.exceptions = {exc("2026-09-28", true)};
  Schedule unpadded = utc_day;
  // Exceptions are matched by text against the form format_date writes, so this one closes nothing
  // and the weekly rule applies.
  unpadded.exceptions = {exc("2026-9-28", true)};
  Schedule first_wins = utc_day;
  // Two entries for one date that disagree, so the result shows which was used: opening at 10:00
  // means the first.
  first_wins.exceptions = {exc("2026-09-28", false, "10:00"), exc("2026-09-28", true)};
  Schedule weekend_open = utc_day;
  // Has only its own closing; the opening comes from the schedule, giving 08:00 to 12:00 on a day
  // that is otherwise off.
  weekend_open.exceptions = {exc("2026-10-03", false, std::nullopt, "12:00")};
  Schedule own_offset = utc_day;
  // The offset of 1 replaces the schedule's 0, so 02:00 is read on 2026-09-29. With the schedule's
  // own offset, closing would precede opening.
  own_offset.exceptions = {exc("2026-09-28", false, "20:00", "02:00", 1)};
  Schedule huge_offset = utc_day;
  // The largest offset puts the closing day millions of years ahead. It must end as an error and
  // not wrap round to a plausible date.
  huge_offset.exceptions = {exc("2026-09-28", false, std::nullopt, std::nullopt, 4'294'967'295u)};
  Schedule both_bad = utc_day;
  // The two clocks fail with different messages, by length and by content, so the expected text
  // proves which one is read first.
  both_bad.exceptions = {exc("2026-09-28", false, "8:00", "99:99")};
  Schedule sunday_ny = in_zone("America/New_York", "00:00", "12:00");
  // Weekday 7 is Sunday, the day on which New York changes its clocks. In spring, midnight is
  // 05:00 UTC and noon is 16:00 UTC, so the window lasts 11 hours.
  sunday_ny.weekdays = {7};
  Schedule long_lead = utc_day;
  // The largest lead puts the report thousands of years before opening. The subtraction has to be
  // done in a wide signed type for this to be refused rather than wrapped.
  long_lead.report_minutes_before_close = 4'294'967'295u;
  const Case cases[] = {
      {"weekly rule", utc_day, monday, window_at(utc(2026, 9, 28, 8h), utc(2026, 9, 28, 18h), utc(2026, 9, 28, 17h + 45min))},
      {"not a working day", utc_day, saturday, "none"},
      {"closed exception", padded, monday, "none"},
      {"exception without leading zeros never matches", unpadded, monday,
       window_at(utc(2026, 9, 28, 8h), utc(2026, 9, 28, 18h), utc(2026, 9, 28, 17h + 45min))},
      {"first exception of a date wins", first_wins, monday,
       window_at(utc(2026, 9, 28, 10h), utc(2026, 9, 28, 18h), utc(2026, 9, 28, 17h + 45min))},
      {"exception opens a non-working day", weekend_open, saturday,
       window_at(utc(2026, 10, 3, 8h), utc(2026, 10, 3, 12h), utc(2026, 10, 3, 11h + 45min))},
      {"exception's own closing day", own_offset, monday,
       window_at(utc(2026, 9, 28, 20h), utc(2026, 9, 29, 2h), utc(2026, 9, 29, 1h + 45min))},
      {"closing day out of the calendar", huge_offset, monday, "Invalid timestamp"},
      {"opening clock is checked first", both_bad, monday, "Use a 24-hour time such as 08:30"},
      {"overnight without next-day closing", in_zone("UTC", "22:00", "06:00"), monday,
       "Office closing must follow opening, within 36 hours; use next-day closing for overnight shifts"},
      {"overnight with next-day closing", in_zone("UTC", "22:00", "06:00", 1), monday,
       window_at(utc(2026, 9, 28, 22h), utc(2026, 9, 29, 6h), utc(2026, 9, 29, 5h + 45min))},
      {"equal ends", in_zone("UTC", "08:00", "08:00"), monday,
       "Office closing must follow opening, within 36 hours; use next-day closing for overnight shifts"},
      // Elapsed time on the days the clocks change: 11 and 13 hours for a 12-hour clock span.
      {"spring day is shorter", sunday_ny, ymd(2026, 3, 8),
       window_at(utc(2026, 3, 8, 5h), utc(2026, 3, 8, 16h), utc(2026, 3, 8, 15h + 45min))},
      {"autumn day is longer", sunday_ny, ymd(2026, 11, 1),
       window_at(utc(2026, 11, 1, 4h), utc(2026, 11, 1, 17h), utc(2026, 11, 1, 16h + 45min))},
      {"largest report lead", long_lead, monday, "Report time must fall inside office hours"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_window(window(c.schedule, c.day)), c.expected) << c.name;
}

// Every refusal of the schedule check, in the order the checks run.
TEST(OfficeCalendar, ValidateRefusalsInOrder) {
  constexpr const char* kZoneText = "Choose one of this host's supported IANA timezones";
  constexpr const char* kPolicyText = "Invalid missed-run, grace-window or overlap policy";
  constexpr const char* kDaysText = "Choose working days and a same-day or next-day closing";
  constexpr const char* kBoundText =
      "Office closing must follow opening, within 36 hours; use next-day closing for overnight shifts";
  constexpr const char* kReportText = "Report time must fall inside office hours";
  constexpr const char* kDateText = "Use a date such as 2026-09-28";
  constexpr const char* kDupText = "Duplicate schedule exception date";
  constexpr const char* kClosingDayText = "Invalid exception closing day";
  using Edit = std::function<void(Schedule&)>;
  // Rows with two faults fix the order of the checks: zone, policies, clocks, working days, then a
  // sample week, then the exceptions one by one. Moving a check changes which message the user
  // sees.
  struct Case {
    const char* name;
    // Changes a fresh default schedule, so a row shows just what differs from an accepted one.
    Edit edit;
    // Limits are tested on both sides: grace of 1440 minutes passes and 1441 fails; a lead of 600
    // equals the default ten-hour window and passes, 601 fails. The sample week includes Sunday
    // 2026-10-04, when Sydney skips 02:00 to 03:00, so that gap is found without an exception. New
    // York's gap in March is found only through an exception on its date. Duplicates are compared
    // as dates, so "2026-12-1" repeats "2026-12-01".
    std::string expected;
  } cases[] = {
      {"default schedule", [](Schedule&) {}, "ok"},
      {"zone in another case", [](Schedule& s) { s.timezone = "america/toronto"; }, kZoneText},
      {"zone with a blank", [](Schedule& s) { s.timezone = "UTC "; }, kZoneText},
      {"windows identifier", [](Schedule& s) { s.timezone = "Eastern Standard Time"; }, kZoneText},
      {"zone before policy", [](Schedule& s) { s.timezone = "x"; s.overlap_policy = "x"; }, kZoneText},
      {"missed-run policy", [](Schedule& s) { s.missed_run_policy = "Skip"; }, kPolicyText},
      {"other missed-run policies",
       [](Schedule& s) { s.missed_run_policy = "recovery_briefing"; s.overlap_policy = "skip"; }, "ok"},
      {"grace at its bound", [](Schedule& s) { s.grace_minutes = 1440; }, "ok"},
      {"grace over its bound", [](Schedule& s) { s.grace_minutes = 1441; }, kPolicyText},
      {"largest grace", [](Schedule& s) { s.grace_minutes = 4'294'967'295u; }, kPolicyText},
      {"overlap policy", [](Schedule& s) { s.overlap_policy = "wait"; }, kPolicyText},
      {"policy before times", [](Schedule& s) { s.overlap_policy = ""; s.start = "x"; }, kPolicyText},
      {"short opening", [](Schedule& s) { s.start = "8:30"; }, "Use a 24-hour time such as 08:30"},
      {"opening 24:00", [](Schedule& s) { s.start = "24:00"; }, "Invalid time: 24:00"},
      {"opening before closing", [](Schedule& s) { s.start = "8:30"; s.end = "24:00"; },
       "Use a 24-hour time such as 08:30"},
      {"closing", [](Schedule& s) { s.end = "18:61"; }, "Invalid time: 18:61"},
      {"times before days", [](Schedule& s) { s.end = "18:61"; s.weekdays = {}; }, "Invalid time: 18:61"},
      {"closing day 2", [](Schedule& s) { s.end_day_offset = 2; }, kDaysText},
      {"no working days", [](Schedule& s) { s.weekdays = {}; }, kDaysText},
      {"weekday 0", [](Schedule& s) { s.weekdays = {0, 1}; }, kDaysText},
      {"weekday 8", [](Schedule& s) { s.weekdays = {1, 8}; }, kDaysText},
      {"repeated weekdays", [](Schedule& s) { s.weekdays = {1, 1, 7}; }, "ok"},
      {"overnight on one day", [](Schedule& s) { s.start = "22:00"; s.end = "06:00"; }, kBoundText},
      {"overnight with next-day closing", [](Schedule& s) { s.start = "22:00"; s.end = "06:00"; s.end_day_offset = 1; },
       "ok"},
      {"36 hours in UTC",
       [](Schedule& s) { s.timezone = "UTC"; s.start = "08:00"; s.end = "20:00"; s.end_day_offset = 1; }, "ok"},
      {"36 hours and a minute in UTC",
       [](Schedule& s) { s.timezone = "UTC"; s.start = "08:00"; s.end = "20:01"; s.end_day_offset = 1; }, kBoundText},
      {"report lead equal to the window", [](Schedule& s) { s.report_minutes_before_close = 600; }, "ok"},
      {"report lead a minute longer", [](Schedule& s) { s.report_minutes_before_close = 601; }, kReportText},
      {"largest report lead", [](Schedule& s) { s.report_minutes_before_close = 4'294'967'295u; }, kReportText},
      {"Sydney Sunday opening in the gap",
       [](Schedule& s) { s.timezone = "Australia/Sydney"; s.weekdays = {7}; s.start = "02:30"; },
       gap("2026-10-04 02:30", "Australia/Sydney")},
      {"Sydney Sunday closing in the gap",
       [](Schedule& s) { s.timezone = "Australia/Sydney"; s.weekdays = {6, 7}; s.start = "01:00"; s.end = "02:00"; },
       gap("2026-10-04 02:00", "Australia/Sydney")},
      {"Sydney Sunday closing after the gap",
       [](Schedule& s) { s.timezone = "Australia/Sydney"; s.weekdays = {7}; s.start = "01:00"; s.end = "03:00"; }, "ok"},
      {"Sydney gap on a day off",
       [](Schedule& s) { s.timezone = "Australia/Sydney"; s.start = "02:30"; }, "ok"},
      {"sample-week exception before later exceptions",
       [](Schedule& s) { s.exceptions = {exc("bad", true), exc("2026-09-29", false, "25:00")}; }, "Invalid time: 25:00"},
      {"sample-week closed exception", [](Schedule& s) { s.exceptions = {exc("2026-09-29", true, "25:00")}; }, "ok"},
      {"exception date month 13", [](Schedule& s) { s.exceptions = {exc("2026-13-01", true)}; }, kDateText},
      {"exception date February 30", [](Schedule& s) { s.exceptions = {exc("2026-02-30", true)}; }, kDateText},
      {"empty exception date", [](Schedule& s) { s.exceptions = {ScheduleException{}}; }, kDateText},
      {"closed exception on a day off", [](Schedule& s) { s.exceptions = {exc("2026-10-03", true)}; }, "ok"},
      {"exception without leading zeros", [](Schedule& s) { s.exceptions = {exc("2026-9-28", true)}; }, "ok"},
      {"duplicate written alike", [](Schedule& s) { s.exceptions = {exc("2026-12-01", true), exc("2026-12-01", true)}; },
       kDupText},
      {"duplicate written otherwise", [](Schedule& s) { s.exceptions = {exc("2026-12-01", true), exc("2026-12-1", false)}; },
       kDupText},
      {"duplicate before closing day",
       [](Schedule& s) { s.exceptions = {exc("2026-12-01", true), exc("2026-12-01", true, {}, {}, 5)}; }, kDupText},
      {"exception closing day 2", [](Schedule& s) { s.exceptions = {exc("2026-12-01", false, {}, {}, 2)}; },
       kClosingDayText},
      {"closed exception closing day 2", [](Schedule& s) { s.exceptions = {exc("2026-12-01", true, {}, {}, 2)}; },
       kClosingDayText},
      {"exception next-day closing", [](Schedule& s) { s.exceptions = {exc("2026-12-01", false, "22:00", "06:00", 1)}; },
       "ok"},
      {"exception window too long", [](Schedule& s) { s.exceptions = {exc("2026-12-01", false, "22:00", "06:00")}; },
       kBoundText},
      {"exception opening in a gap",
       [](Schedule& s) { s.timezone = "America/New_York"; s.start = "02:30"; s.exceptions = {exc("2026-03-08", false)}; },
       gap("2026-03-08 02:30", "America/New_York")},
      {"gap outside the sample week without exception",
       [](Schedule& s) { s.timezone = "America/New_York"; s.start = "02:30"; s.weekdays = {1, 2, 3, 4, 5, 6, 7}; },
       "ok"},
      {"closed exception with bad clocks", [](Schedule& s) { s.exceptions = {exc("2026-12-01", true, "x", "y")}; }, "ok"},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so that edits do not add up.
    Schedule s;
    c.edit(s);
    const auto r = validate(s);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.name;
  }
}

// The processor time this thread spends validating: time the thread waits for a processor on a
// busy machine does not count, so the comparison below is of work alone.
double seconds_to_validate(const Schedule& s) {
  const auto thread_seconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  // Starts above any real time. The smallest of three runs is kept, since disturbances such as
  // cold caches only add time.
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double start = thread_seconds();
    const auto r = validate(s);
    // Read before the check below, so the test library's own work is not measured.
    const double took = thread_seconds() - start;
    // A refusal would end validation early and make the timing meaningless. The error is read only
    // when the check fails, so it is not touched on success.
    EXPECT_TRUE(r.has_value()) << r.error();
    best = std::min(best, took);
  }
  return best;
}

// As many exceptions as a 1 MiB schedule holds: each date is checked against a set and each
// exception's window finds its exception at once, so four times the exceptions take about four
// times as long (a scan per exception would take sixteen).
TEST(OfficeCalendar, ValidateIsLinearInExceptions) {
  const auto build = [](int count) {
    Schedule s;
    // UTC has no skipped hours, so none of the generated windows can be refused for a daylight
    // saving change.
    s.timezone = "UTC";
    // Consecutive days are distinct, which avoids the duplicate refusal; 30,000 of them reach
    // early 2032, still four-digit years that date() can read.
    const date::sys_days first = date::sys_days{ymd(1950, 1, 1)};
    for (int i = 0; i < count; ++i) {
      ScheduleException e;
      // Written with leading zeros, the form by which window finds an exception.
      e.date = format_date(Date{first + date::days{i}});
      // Half are closed and half open, so both paths are timed. The open ones take their closing
      // time from the schedule.
      e.closed = i % 2 == 0;
      if (!e.closed) e.start = "09:00";
      s.exceptions.push_back(std::move(e));
    }
    return s;
  };
  const double small = seconds_to_validate(build(7'500));
  const double large = seconds_to_validate(build(30'000));
  // Linear work gives a ratio near 4 and quadratic work near 16. The limit of 8 leaves a factor of
  // two for noise on one side and for detection on the other.
  EXPECT_LT(large, small * 8) << small << " s for 7500, " << large << " s for 30000";
}

}  // namespace
