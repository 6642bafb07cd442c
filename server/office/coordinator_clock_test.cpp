#include "server/office/coordinator_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace server::office::coordinator {
namespace {

// Instants of America/Toronto wall-clock times (EDT, UTC-4, until 2026-11-01 02:00), taken from
// Python's zoneinfo.
constexpr std::uint64_t kOct5_2159 = 1791251940000;
constexpr std::uint64_t kOct5_2200 = 1791252000000;
constexpr std::uint64_t kOct6_0100 = 1791262800000;
constexpr std::uint64_t kOct6_0200 = 1791266400000;
constexpr std::uint64_t kOct6_0600 = 1791280800000;
constexpr std::uint64_t kOct6_0700 = 1791284400000;
constexpr std::uint64_t kOct6_1200 = 1791302400000;
constexpr std::uint64_t kOct6_2200 = 1791338400000;
constexpr std::uint64_t kOct6_2300 = 1791342000000;
constexpr std::uint64_t kHour = 3'600'000;

// A night shift every day of the week: 22:00 to 06:00 the next morning.
Team night_team() {
  Team team;
  team.id = "team-1";
  team.schedule.timezone = "America/Toronto";
  team.schedule.weekdays = {1, 2, 3, 4, 5, 6, 7};
  team.schedule.start = "22:00";
  team.schedule.end = "06:00";
  team.schedule.end_day_offset = 1;
  return team;
}

TEST(BudgetDate, OvernightWindowBelongsToItsOpeningDate) {
  const Team team = night_team();
  struct Case {
    std::uint64_t at;
    const char* expected;
  };
  const Case cases[] = {
      {kOct5_2159, "2026-10-05"},  // before the shift opens: the plain date
      {kOct5_2200, "2026-10-05"},  // the opening instant belongs to the window
      {kOct6_0200, "2026-10-05"},  // after midnight inside the shift
      {kOct6_0600, "2026-10-06"},  // the closing instant is outside the window
      {kOct6_0700, "2026-10-06"},
      {kOct6_2300, "2026-10-06"},
  };
  for (const auto& c : cases) {
    auto got = budget_date(team, c.at);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected) << c.at;
  }
}

TEST(BudgetDate, AfterMidnightOfAClosedEveningIsItsOwnDate) {
  Team team = night_team();
  team.schedule.weekdays = {2};  // only the Tuesday shift (2026-10-06 22:00 to 10-07 06:00)
  auto monday_night = budget_date(team, kOct6_0200);
  ASSERT_TRUE(monday_night) << monday_night.error();
  EXPECT_EQ(*monday_night, "2026-10-06");
  auto wednesday_morning = budget_date(team, kOct6_0200 + 24 * kHour);
  ASSERT_TRUE(wednesday_morning) << wednesday_morning.error();
  EXPECT_EQ(*wednesday_morning, "2026-10-06");
}

TEST(BudgetDate, UnsupportedZoneIsAnError) {
  Team team = night_team();
  team.schedule.timezone = "Mars/Olympus";
  auto got = budget_date(team, kOct6_0200);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Timezone is not supported by this host.");
}

TEST(BudgetDate, BrokenWindowCountsAsNoWindow) {
  Team team = night_team();
  team.schedule.start = "25:00";
  auto got = budget_date(team, kOct6_0200);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "2026-10-06");
}

TEST(BudgetDate, SharedWindowsAnswerLikeFreshLookups) {
  // One lookup object over 40 days around the autumn change, every 37 minutes, against a fresh
  // lookup per instant: reusing a date's window must never hand back another date's.
  const Team team = night_team();
  BudgetDates shared(team);
  const std::uint64_t start = kOct5_2200 + 20 * 24 * kHour;
  for (std::uint64_t at = start; at < start + 40 * 24 * kHour; at += 37 * 60'000) {
    auto fresh = budget_date(team, at);
    auto reused = shared.of(at);
    ASSERT_TRUE(fresh && reused);
    ASSERT_EQ(*reused, *fresh) << at;
  }
}

TEST(NextOpen, InsideOrAheadOfAWindow) {
  const Team team = night_team();
  struct Case {
    std::uint64_t at;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {kOct6_0200, kOct6_0200},  // inside the shift that opened the evening before
      {kOct5_2200, kOct5_2200},  // at the opening instant
      {kOct5_2159, kOct5_2200},  // just before the opening
      {kOct6_0600, kOct6_2200},  // at the closing instant: the next shift
      {kOct6_0700, kOct6_2200},
  };
  for (const auto& c : cases) {
    auto got = next_open(team, c.at);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value()) << c.at;
    EXPECT_EQ(**got, c.expected) << c.at;
  }
}

TEST(NextOpen, DayShiftAfterClosingGivesTomorrowsOpening) {
  Team team = night_team();
  team.schedule.start = "08:30";
  team.schedule.end = "18:30";
  team.schedule.end_day_offset = 0;
  // 2026-10-06 23:00 local: the next opening is 2026-10-07 08:30, 9.5 hours later.
  auto got = next_open(team, kOct6_2300);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, kOct6_2300 + 9 * kHour + kHour / 2);
}

TEST(NextOpen, ClosedForTheNext33DatesGivesNone) {
  Team team = night_team();
  team.schedule.weekdays = {};
  auto got = next_open(team, kOct6_0200);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());

  // Open only through exceptions: on the 32nd date after today it is found, on the 33rd not.
  common::office::ScheduleException open_day;
  open_day.date = "2026-11-07";
  team.schedule.exceptions = {open_day};
  auto within = next_open(team, kOct6_1200);
  ASSERT_TRUE(within) << within.error();
  EXPECT_TRUE(within->has_value());
  open_day.date = "2026-11-08";
  team.schedule.exceptions = {open_day};
  auto beyond = next_open(team, kOct6_1200);
  ASSERT_TRUE(beyond) << beyond.error();
  EXPECT_FALSE(beyond->has_value());
}

TEST(TemplateDue, OvernightWorkdayTakesEarlyClocksOnTheNextDate) {
  const Team team = night_team();
  Workday day;
  day.id = "day:team-1:2026-10-05";
  day.team_id = team.id;
  day.local_date = "2026-10-05";
  day.starts_at = kOct5_2200;
  day.closes_at = kOct6_0600;
  const auto date = calendar::date(day.local_date);
  ASSERT_TRUE(date);

  struct Case {
    const char* clock;
    bool due;
    std::uint64_t at;
  };
  const Case cases[] = {
      {"01:00", true, kOct6_0100},   // after midnight: the next date
      {"22:00", true, kOct5_2200},   // the opening clock itself stays on the date
      {"12:00", false, kOct6_1200},  // before the opening clock: the next date, after closing
      {"06:00", false, kOct6_0600},  // the closing instant is outside the workday
  };
  for (const auto& c : cases) {
    WorkTemplate item;
    item.local_time = c.clock;
    auto got = template_due(team, day, *date, item);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first, c.due) << c.clock;
    EXPECT_EQ(got->second, c.at) << c.clock;
  }

  WorkTemplate bad;
  bad.local_time = "1:00";
  auto refused = template_due(team, day, *date, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Use a 24-hour time such as 08:30");
}

TEST(Terminal, OnlyFinalStatuses) {
  for (const char* status : {"failed", "blocked", "completed", "uncertain", "cancelled"}) {
    EXPECT_TRUE(terminal(status)) << status;
  }
  for (const char* status : {"queued", "running", "response_saved", "partial", "Cancelled", ""}) {
    EXPECT_FALSE(terminal(status)) << status;
  }
}

}  // namespace
}  // namespace server::office::coordinator
