/*
 * Checks the schedule preview and its hash against literal texts, dates and instants. Small
 * helpers build dates, instants and exceptions, and run() unwraps a preview that is expected to
 * succeed. The tests cover the hashed text, the fixed members, which dates are listed, a skipped
 * opening, the next-day flag and the refusals. `now` is passed in each time, so no result depends
 * on the real clock.
 */
#include "server/office/preview.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest.h"

namespace {

namespace json = common::json;
namespace calendar = server::office::calendar;
using server::office::Schedule;
using server::office::ScheduleException;
using server::office::operations::configuration_hash;
using server::office::operations::configuration_text;
using server::office::operations::preview;
using namespace std::chrono_literals;

// The text of a default-constructed Schedule, split over adjacent raw literals that the compiler
// joins without a gap.
constexpr const char* kDefaultText =
    R"({"enabled":false,"timezone":"America/Toronto","weekdays":[1,2,3,4,5],"start":"08:30","end":"18:30",)"
    R"("end_day_offset":0,"report_minutes_before_close":15,"exceptions":[],"missed_run_policy":"catch_up_once",)"
    R"("grace_minutes":720,"overlap_policy":"queue"})";

calendar::Date ymd(int y, unsigned m, unsigned d) {
  return calendar::Date{date::year{y}, date::month{m}, date::day{d}};
}

// The instant clocks in `zone` show `day` at `clock`.
calendar::Instant at(const char* zone, calendar::Date day, calendar::Clock clock) {
  // value() throws if the zone has no such local time, so a badly chosen date ends the test
  // instead of giving a wrong instant.
  return calendar::resolve_in(zone, day, clock).value();
}

// Arguments left out stay empty optionals, which the hashed text writes as null.
ScheduleException exc(std::string day, bool closed, std::optional<std::string> start = {},
                      std::optional<std::string> end = {}, std::optional<std::uint32_t> offset = {}) {
  return ScheduleException{std::move(day), closed, std::move(start), std::move(end), offset};
}

// A failed preview is recorded with its error text, and an empty value is returned because the
// function must still return something.
json::Value run(const Schedule& s, calendar::Instant now) {
  auto p = preview(s, now);
  EXPECT_TRUE(p.has_value()) << p.error();
  return p ? *p : json::Value{};
}

// Takes every entry, so missed days appear beside the open ones.
std::vector<std::string> dates_of(const json::Value& p) {
  std::vector<std::string> out;
  for (const json::Value& o : p.find("occurrences")->as_array()) out.push_back(o.find("local_date")->as_string());
  return out;
}

TEST(SchedulePreview, HashedTextIsTheFieldOrderFormWithEnabledFalse) {
  Schedule s;
  EXPECT_EQ(configuration_text(s), kDefaultText);
  // The length and the digest pin the exact bytes: a reordered field or an added space would
  // change the hash of every schedule.
  EXPECT_EQ(configuration_text(s).size(), 248u);
  EXPECT_EQ(configuration_hash(s), "b3aad1b505c5e6eeedebe4ad44f2e6808460279f899eb82339daad665c97a36f");
  // The digest stays the same because configuration_text writes `enabled` as false whatever the
  // schedule holds.
  s.enabled = true;
  EXPECT_EQ(configuration_hash(s), "b3aad1b505c5e6eeedebe4ad44f2e6808460279f899eb82339daad665c97a36f");

  Schedule e;
  // The second date has no zero padding on purpose. It appears in the text exactly as given, which
  // shows that this step neither validates nor normalises.
  e.exceptions = {exc("2026-09-28", true), exc("2026-9-29", false, "09:00", std::nullopt, 1)};
  EXPECT_EQ(configuration_text(e),
            R"({"enabled":false,"timezone":"America/Toronto","weekdays":[1,2,3,4,5],"start":"08:30","end":"18:30",)"
            R"("end_day_offset":0,"report_minutes_before_close":15,"exceptions":[)"
            R"({"date":"2026-09-28","closed":true,"start":null,"end":null,"end_day_offset":null},)"
            R"({"date":"2026-9-29","closed":false,"start":"09:00","end":null,"end_day_offset":1}],)"
            R"("missed_run_policy":"catch_up_once","grace_minutes":720,"overlap_policy":"queue"})");
  Schedule swapped = e;
  // The list is hashed in its stored order, so the same two exceptions the other way round give
  // another hash.
  std::swap(swapped.exceptions[0], swapped.exceptions[1]);
  EXPECT_NE(configuration_hash(swapped), configuration_hash(e));

  Schedule odd;
  // The explicit length of 10 counts bytes, with the last two forming one UTF-8 character. In the
  // expected text the tab, the control byte 0x01, the quote and the backslash are escaped, while
  // 0x7f, the slash and the UTF-8 bytes stay as they are.
  odd.timezone = std::string("a\tb\x01\x7f/\"\\\xc3\xa9", 10);
  // A repeated day and the largest 32-bit value are kept too, since the text is made without
  // calling calendar::validate.
  odd.weekdays = {7, 7, 4294967295u};
  EXPECT_NE(configuration_text(odd).find(R"("timezone":"a\tb\u0001)"
                                         "\x7f"
                                         R"(/\"\\)"
                                         "\xc3\xa9"
                                         R"(","weekdays":[7,7,4294967295],)"),
            std::string::npos)
      << configuration_text(odd);
  EXPECT_EQ(configuration_hash(odd), common::digest::sha256_hex(configuration_text(odd)));
}

TEST(SchedulePreview, FixedMembersAndPolicies) {
  Schedule s;
  s.missed_run_policy = "skip";
  s.grace_minutes = 30;
  // A Monday at 07:00, before the 08:30 opening, so the first occurrence is this same day.
  const auto now = at("America/Toronto", ymd(2026, 9, 28), 7h);
  const json::Value p = run(s, now);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(json::write_canonical(*p.find("supported_timezones")),
            R"(["America/Toronto","America/New_York","America/Chicago","America/Denver","America/Los_Angeles",)"
            R"("America/Vancouver","America/Halifax","America/St_Johns","Europe/London","Europe/Paris",)"
            R"("Europe/Berlin","Asia/Tokyo","Asia/Singapore","Asia/Kolkata","Australia/Sydney","Pacific/Auckland","UTC"])");
  EXPECT_EQ(p.find("timezone")->as_string(), "America/Toronto");
  EXPECT_EQ(p.find("dst_policy")->as_string(),
            "nonexistent local opening: skip with recorded reason; repeated time: first occurrence once");
  EXPECT_EQ(p.find("working_days")->as_string(), "refer to shift start date");
  EXPECT_EQ(p.find("market_calendar")->as_string(), "not configured; office days do not imply an exchange is open");
  EXPECT_EQ(p.find("missed_run_policy")->as_string(), "skip");
  EXPECT_EQ(*p.find("grace_minutes"), json::Value(30));
  EXPECT_EQ(p.find("configuration_hash")->as_string(), configuration_hash(s));
  // The checks in this test name every member, so the count catches one that is added without a
  // check.
  EXPECT_EQ(p.size(), 9u);
  // The hash names the schedule, not the moment of the preview.
  EXPECT_EQ(run(s, now + 86'400'000LL * 40).find("configuration_hash")->as_string(), configuration_hash(s));

  // A whole occurrence, keys sorted as written.
  const json::Value& first = p.find("occurrences")->as_array().at(0);
  const auto opening = at("America/Toronto", ymd(2026, 9, 28), 8h + 30min);
  const auto closing = at("America/Toronto", ymd(2026, 9, 28), 18h + 30min);
  // With the default of 15 minutes before close, an 18:30 closing puts reports_at at 18:15. The
  // subtraction is in milliseconds: 15 times 60,000.
  EXPECT_EQ(json::write_canonical(first),
            "{\"closes_at\":" + std::to_string(closing) + ",\"end_next_day\":false,\"local_date\":\"2026-09-28\"," +
                "\"reports_at\":" + std::to_string(closing - 15 * 60'000) + ",\"starts_at\":" + std::to_string(opening) +
                "}");
}

TEST(SchedulePreview, WhichDatesAreListed) {
  Schedule weekdays;  // Monday to Friday, 08:30 to 18:30 in Toronto
  const char* toronto = "America/Toronto";
  struct Case {
    const char* name;
    Schedule schedule;
    calendar::Instant now;
    std::vector<std::string> dates;
  };
  Schedule wednesdays = weekdays;
  // Days are numbered from Monday as 1, so 3 is Wednesday.
  wednesdays.weekdays = {3};
  Schedule all_closed = weekdays;
  // Closes 2026-09-26 to 2026-10-27, exactly the 32 dates that a preview made on the 26th looks
  // at, so none is left to list.
  for (int k = 0; k < 32; ++k) {
    all_closed.exceptions.push_back(
        exc(calendar::format_date(calendar::Date{date::sys_days{ymd(2026, 9, 26)} + date::days{k}}), true));
  }
  Schedule one_open = all_closed;
  // Only the closed flag changes. The exception still has no times of its own, yet the date gets a
  // window.
  one_open.exceptions[20].closed = false;  // 2026-10-16, a Friday
  // The cases on 30 September move `now` across one day: at 07:00 and 10:00 the day is listed, at
  // 18:30 it is gone because a window closing at `now` is over. For Wednesdays the offsets from 30
  // September are 0, 7, 14, 21 and 28, which makes five. From 1 October they are 6, 13, 20 and 27,
  // and the next, 34, lies beyond the last offset of 31.
  const Case cases[] = {
      {"Saturday start", weekdays, at(toronto, ymd(2026, 9, 26), 12h),
       {"2026-09-28", "2026-09-29", "2026-09-30", "2026-10-01", "2026-10-02", "2026-10-05", "2026-10-06"}},
      {"before opening", weekdays, at(toronto, ymd(2026, 9, 30), 7h),
       {"2026-09-30", "2026-10-01", "2026-10-02", "2026-10-05", "2026-10-06", "2026-10-07", "2026-10-08"}},
      {"in hours", weekdays, at(toronto, ymd(2026, 9, 30), 10h),
       {"2026-09-30", "2026-10-01", "2026-10-02", "2026-10-05", "2026-10-06", "2026-10-07", "2026-10-08"}},
      {"at closing", weekdays, at(toronto, ymd(2026, 9, 30), 18h + 30min),
       {"2026-10-01", "2026-10-02", "2026-10-05", "2026-10-06", "2026-10-07", "2026-10-08", "2026-10-09"}},
      {"after closing", weekdays, at(toronto, ymd(2026, 9, 30), 19h),
       {"2026-10-01", "2026-10-02", "2026-10-05", "2026-10-06", "2026-10-07", "2026-10-08", "2026-10-09"}},
      {"one weekday, five in 32 dates", wednesdays, at(toronto, ymd(2026, 9, 30), 7h),
       {"2026-09-30", "2026-10-07", "2026-10-14", "2026-10-21", "2026-10-28"}},
      {"one weekday, four in 32 dates", wednesdays, at(toronto, ymd(2026, 10, 1), 7h),
       {"2026-10-07", "2026-10-14", "2026-10-21", "2026-10-28"}},
      {"every date closed", all_closed, at(toronto, ymd(2026, 9, 26), 12h), {}},
      {"one exception open", one_open, at(toronto, ymd(2026, 9, 26), 12h), {"2026-10-16"}},
  };
  for (const Case& c : cases) EXPECT_EQ(dates_of(run(c.schedule, c.now)), c.dates) << c.name;

  // In hours, today's window comes first and has already opened.
  const auto now = at(toronto, ymd(2026, 9, 30), 10h);
  // The filter looks at the closing only, so a window that is already open is kept with a
  // starts_at in the past.
  const json::Value in_hours = run(weekdays, now);
  const json::Value& today = in_hours.find("occurrences")->as_array().at(0);
  EXPECT_LT(today.find("starts_at")->as_int(), now);
  EXPECT_GT(today.find("closes_at")->as_int(), now);
}

// New York clocks jump from 02:00 to 03:00 on 2026-03-08, so an opening at 02:30 does not exist
// that day. The day still takes one of the seven places, and the list ends on 11 March, not the
// 12th.
TEST(SchedulePreview, SkippedOpeningIsAMissedDayThatCounts) {
  Schedule s;
  s.timezone = "America/New_York";
  // 8 March is a Sunday, which the default Monday to Friday would leave out.
  s.weekdays = {1, 2, 3, 4, 5, 6, 7};
  s.start = "02:30";
  const json::Value p = run(s, at("America/New_York", ymd(2026, 3, 5), 12h));
  EXPECT_EQ(dates_of(p), (std::vector<std::string>{"2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08",
                                                    "2026-03-09", "2026-03-10", "2026-03-11"}));
  // Index 3 is 8 March. The entry holds a reason and a status but no instants. The last literal
  // needs the x delimiter because its text contains a parenthesis followed by a quote, which would
  // end a plain raw string.
  EXPECT_EQ(json::write_canonical(p.find("occurrences")->as_array().at(3)),
            R"({"local_date":"2026-03-08","reason":"2026-03-08 02:30 does not exist in America/New_York )"
            R"x((daylight saving change)","status":"missed_dst_gap"})x");
}

// The flag is read from the schedule's own end_day_offset, not from a date's exception. The
// overnight schedule has an exception closing the same day and the daytime one an exception
// closing the next day, yet the flag is the same on all seven dates of each.
TEST(SchedulePreview, NextDayFlagFollowsTheSchedule) {
  Schedule overnight;
  overnight.timezone = "UTC";
  overnight.start = "22:00";
  overnight.end = "06:00";
  overnight.end_day_offset = 1;
  overnight.exceptions = {exc("2026-09-29", false, std::nullopt, "23:00", 0)};
  Schedule daytime;
  daytime.timezone = "UTC";
  daytime.exceptions = {exc("2026-09-29", false, "20:00", "02:00", 1)};
  const auto now = calendar::resolve_in("UTC", ymd(2026, 9, 28), 0h).value();
  for (const auto& [schedule, flag] : {std::pair{overnight, true}, std::pair{daytime, false}}) {
    const json::Value p = run(schedule, now);
    // Checked first, because the loop below would pass on an empty list without testing anything.
    ASSERT_EQ(p.find("occurrences")->size(), 7u);
    for (const json::Value& o : p.find("occurrences")->as_array()) {
      EXPECT_EQ(o.find("end_next_day")->as_bool(), flag) << o.find("local_date")->as_string();
    }
  }
  // The exception's own closing is used for its date all the same.
  const json::Value p = run(daytime, now);
  // Index 1 is 29 September, the date of the exception. It closes at 02:00 on the 30th although
  // its end_next_day is false.
  const json::Value& tuesday = p.find("occurrences")->as_array().at(1);
  EXPECT_EQ(tuesday.find("closes_at")->as_int(), calendar::resolve_in("UTC", ymd(2026, 9, 30), 2h).value());
}

// The first two errors come from validating the schedule. The default schedule passes that step,
// so the two extreme instants fail later, when today's date is looked up.
TEST(SchedulePreview, Refusals) {
  Schedule bad_zone;
  bad_zone.timezone = "Mars/Olympus";
  EXPECT_EQ(preview(bad_zone, 0).error(), "Choose one of this host's supported IANA timezones");
  Schedule bad_policy;
  // The largest 32-bit unsigned value, refused by validation before any date is worked out.
  bad_policy.grace_minutes = 4294967295u;
  EXPECT_EQ(preview(bad_policy, 0).error(), "Invalid missed-run, grace-window or overlap policy");
  EXPECT_EQ(preview(Schedule{}, std::numeric_limits<std::int64_t>::max()).error(), "Invalid timestamp");
  EXPECT_EQ(preview(Schedule{}, std::numeric_limits<std::int64_t>::min()).error(), "Invalid timestamp");
  // Near the end of the calendar the dates run out instead of overflowing.
  const auto late = calendar::resolve_in("UTC", ymd(32767, 12, 20), 12h).value();
  Schedule daily;
  daily.timezone = "UTC";
  // With every day open and noon before the 18:30 closing, the 20th itself counts, and seven
  // entries run from the 20th to the 26th.
  daily.weekdays = {1, 2, 3, 4, 5, 6, 7};
  const json::Value p = run(daily, late);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(dates_of(p).front(), "32767-12-20");
  EXPECT_EQ(dates_of(p).back(), "32767-12-26");
}

}  // namespace
