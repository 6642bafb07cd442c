/*
 * Pins down how tool arguments turn into schedule drafts and how kept schedules turn into JSON.
 * The zone is passed in as New York, so the expected values do not depend on the clock or TZ of
 * the machine running the tests. The two draft tests walk tables whose expected column holds
 * either the value or the exact sentence of the refusal, and the last test feeds two hand-built
 * schedules to the describing side.
 */
#include "client/team_schedules.h"

#include <date/tz.h>

#include <gtest/gtest.h>

namespace {

namespace json = common::json;
namespace schedule = common::schedule;
namespace tt = client::team_tools;

const date::time_zone* new_york() { return date::locate_zone("America/New_York"); }

// Dereferences the parse result unchecked, so each literal passed in must be valid JSON.
json::Value arguments(std::string_view text) { return *json::parse(text); }

// Instants computed with python3's zoneinfo for America/New_York (fold=0 for the repeated hour).
TEST(ScheduleDraft, OnceOnTheLocalClock) {
  // Summer cases are four hours behind UTC and winter ones five: 09:05 on 4 July is 13:05 UTC,
  // 1783170300. On 8 March the clock jumps from 02:00 to 03:00, so 02:30 is refused while 03:30
  // works. 24:00 and 7:75 have the right shape but name no minute of that day, hence the same
  // sentence as the skipped hour.
  struct Case {
    const char* args;
    // Unix seconds of the single run, or the refusal.
    std::expected<std::int64_t, std::string> at;
  } cases[] = {
      {R"({"every":"once","date":"2026-07-04","time":"09:05"})", 1783170300},
      {R"({"every":"once","date":"2026-01-15","time":"23:59"})", 1768539540},
      {R"({"every":"once","date":"2026-03-08","time":"03:30"})", 1772955000},
      {R"({"every":"once","date":"2026-11-01","time":"01:30"})", 1793511000},  // the earlier of two
      {R"({"every":"once","date":"2026-03-08","time":"02:30"})",
       std::unexpected(std::string("That time does not exist on this computer's clock."))},
      {R"({"every":"once","date":"2026-07-04","time":"24:00"})",
       std::unexpected(std::string("That time does not exist on this computer's clock."))},
      {R"({"every":"once","date":"2026-07-04","time":"7:75"})",
       std::unexpected(std::string("That time does not exist on this computer's clock."))},
      {R"({"every":"once","time":"09:05"})", std::unexpected(std::string("Give the date as YYYY-MM-DD."))},
      {R"({"every":"once","date":"2026-02-30","time":"09:05"})",
       std::unexpected(std::string("Give the date as YYYY-MM-DD."))},
      {R"({"every":"once","date":"2026-07-04"})", std::unexpected(std::string("Give the time as HH:MM, 24-hour."))},
  };
  for (const auto& c : cases) {
    auto draft = tt::schedule_draft(new_york(), arguments(c.args));
    // A refusal has no draft to look into, so the case ends after its sentence is compared.
    if (!c.at) {
      ASSERT_FALSE(draft) << c.args;
      EXPECT_EQ(draft.error(), c.at.error()) << c.args;
      continue;
    }
    ASSERT_TRUE(draft) << c.args << ": " << draft.error();
    EXPECT_EQ(std::get<schedule::Once>(draft->repeat).at, *c.at) << c.args;
    // A new draft names no existing schedule and starts out active.
    EXPECT_FALSE(draft->id);
    EXPECT_FALSE(draft->paused);
  }
}

// A repeating time is checked for shape only at this step: 24:00 and 7:75 come through as given,
// unlike with "once". Numbers must fit 32 bits, so 4294967295 hours is accepted and 4294967296 is
// not. Day names are matched in lower case, and "hours" ignores a "time" it does not need.
TEST(ScheduleDraft, TimesDaysAndHours) {
  using schedule::ClockTime;
  const std::string bad_time = "Give the time as HH:MM, 24-hour.";
  struct Case {
    const char* args;
    std::expected<schedule::Repeat, std::string> repeat;
  } cases[] = {
      {R"({"every":"day","time":"24:00"})", schedule::EveryDay{ClockTime{24, 0}}},
      {R"({"every":"day","time":"7:75"})", schedule::EveryDay{ClockTime{7, 75}}},
      {R"({"every":"day","time":"9:5"})", schedule::EveryDay{ClockTime{9, 5}}},
      {R"({"every":"weekday","time":"+9:05"})", schedule::EveryWeekday{ClockTime{9, 5}}},
      {R"({"every":"week","day":"monday","time":"24:00"})",
       schedule::EveryWeek{schedule::Day::Monday, ClockTime{24, 0}}},
      {R"({"every":"day","time":"09:05:00"})", std::unexpected(bad_time)},
      {R"({"every":"day","time":"9"})", std::unexpected(bad_time)},
      {R"({"every":"day","time":":05"})", std::unexpected(bad_time)},
      {R"({"every":"day","time":"+:05"})", std::unexpected(bad_time)},
      {R"({"every":"day","time":"-1:05"})", std::unexpected(bad_time)},
      {R"({"every":"day","time":"4294967296:00"})", std::unexpected(bad_time)},
      {R"({"every":"day"})", std::unexpected(bad_time)},
      {R"({"every":"week","time":"09:00"})", std::unexpected(std::string("Name the day of the week."))},
      {R"({"every":"week","day":"Monday","time":"09:00"})", std::unexpected(std::string("Name the day of the week."))},
      {R"({"every":"hours","hours":6,"time":"garbage"})", schedule::EveryHours{6}},
      {R"({"every":"hours","hours":4294967295})", schedule::EveryHours{4294967295u}},
      {R"({"every":"hours","hours":4294967296})", std::unexpected(std::string("Give the number of hours."))},
      {R"({"every":"hours","hours":-1})", std::unexpected(std::string("Give the number of hours."))},
      {R"({"every":"hours","hours":1.5})", std::unexpected(std::string("Give the number of hours."))},
      {R"({"every":"hours"})", std::unexpected(std::string("Give the number of hours."))},
      {R"({"every":"monthly"})", std::unexpected(std::string("Say how often: once, day, weekday, week or hours."))},
      {R"({"every":3})", std::unexpected(std::string("Say how often: once, day, weekday, week or hours."))},
      {R"({})", std::unexpected(std::string("Say how often: once, day, weekday, week or hours."))},
  };
  for (const auto& c : cases) {
    auto draft = tt::schedule_draft(new_york(), arguments(c.args));
    if (!c.repeat) {
      ASSERT_FALSE(draft) << c.args;
      EXPECT_EQ(draft.error(), c.repeat.error()) << c.args;
    } else {
      ASSERT_TRUE(draft) << c.args << ": " << draft.error();
      // Compares the whole variant, so the wrong kind of repeat fails as well as a wrong number.
      EXPECT_EQ(draft->repeat, *c.repeat) << c.args;
    }
  }
  // Blanks around the time and the instruction are dropped, not refused.
  auto trimmed =
      tt::schedule_draft(new_york(), arguments(R"({"every":"day","time":" 08:00 ","instruction":"  water plants "})"));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->instruction, "water plants");
}

TEST(DescribeSchedules, LocalTimesAndNulls) {
  // The next run is 09:00 UTC, shown as 04:00 in New York. It differs from the 9:00 of the repeat,
  // which shows that the text comes from the stored instant and is not worked out again from the
  // repeat.
  schedule::Schedule kept{"s1",        "check mail", schedule::EveryWeek{schedule::Day::Monday, {9, 0}},
                          false,       1772442000,   std::nullopt,
                          "owner away"};
  // 2^50 seconds is some 35 million years ahead, which has to give null instead of a wrapped date.
  // The last run of 0 is a real instant, the epoch, and must not be taken for "has not run".
  schedule::Schedule far{"s2", "x", schedule::EveryHours{2}, true, std::int64_t(1) << 50, 0, std::nullopt};
  const json::Array described = tt::describe_schedules(new_york(), {kept, far});
  ASSERT_EQ(described.size(), 2u);
  // Comparing the full text also catches a key that is added, renamed or missing.
  EXPECT_EQ(json::write_canonical(described[0]),
            R"({"id":"s1","instruction":"check mail","last_run":null,"next_run":"2026-03-02 04:00","paused":false,)"
            R"("repeat":{"day":"monday","every":"week","time":{"hour":9,"minute":0}},"waiting":"owner away"})");
  EXPECT_TRUE(described[1].find("next_run")->is_null());  // beyond the calendar
  EXPECT_EQ(described[1].find("last_run")->as_string(), "1969-12-31 19:00");
}

}  // namespace
