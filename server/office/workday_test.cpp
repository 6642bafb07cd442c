/*
 * Drives the office automation against a store kept in SQLite files, with invented wall-clock
 * instants instead of real time. A test builds a team in memory, seeds rows such as an open
 * workday, a running job or a stored last tick, and then runs one entry point: a pass over one
 * date, a whole schedule tick, or the meeting sweep. It then reads workdays, jobs, meetings,
 * records and metadata back from the same store. State carries over from one call to the next, so
 * the order of calls and their instants are part of each case, and a loop over several cases opens
 * a new database for each.
 */
#include "server/office/workday.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/office/actions.h"
#include "server/office/calendar.h"
#include "server/office/clock.h"
#include "server/office/office.h"
#include "tests/support/office_rules_fixture.h"

namespace {

using common::office::Job;
using common::office::Meeting;
using common::office::OfficeTask;
using common::office::Team;
using common::office::Workday;
using server::office::Office;
namespace calendar = server::office::calendar;

// Instants here are milliseconds since the Unix epoch, so durations are built as multiples of
// this: 8 * 60 * kMinute is eight hours.
constexpr std::uint64_t kMinute = 60000;
constexpr std::uint64_t kMonday9 = 1772442000000;  // 2026-03-02 09:00 UTC

// The text must be a valid calendar date, because the parsed optional is dereferenced without a
// check.
calendar::Date date_of(const std::string& text) { return *calendar::date(text); }

// Adds calendar helpers to the shared rules fixture. The helpers that assert return void, since a
// gtest ASSERT can only leave the function it stands in; after such a failure the calling test
// still runs on.
class CalendarTest : public qm_testing::OfficeRulesTest {
 protected:
  // Replaces the store with one in a file of its own, so that rows of an earlier case cannot
  // influence the next. The number must differ between the cases of one test, or the same file
  // would be opened again with its old rows. The old store is dropped before the new one is
  // opened.
  void fresh(int n) {
    store_.reset();
    auto opened = server::office::store::Store::open(dir_ / ("case-" + std::to_string(n) + ".sqlite3"));
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }

  // Office hours 09:00 to 17:00 UTC every day, the report at 16:45.
  static Team office_team(const std::string& id) {
    // Opening and closing fall on the same local date because the day offset is 0. In UTC the
    // opening of 2026-03-02 is therefore exactly kMonday9, which lets tests state times as offsets
    // from it.
    Team t = team(id);
    t.schedule.start = "09:00";
    t.schedule.end = "17:00";
    t.schedule.end_day_offset = 0;
    t.schedule.report_minutes_before_close = 15;
    return t;
  }

  // Team "t" with one work template, "tmpl", at 11:00 for member "t-a".
  static Team inbox_team() {
    // The template lies inside the office hours, two hours after the opening, so a pass plans it.
    // Tests that need it elsewhere change local_time on the returned copy.
    Team t = office_team("t");
    common::office::WorkTemplate item;
    item.id = "tmpl";
    item.title = "Inbox";
    item.prompt = "Sort the inbox.";
    item.member_id = "t-a";
    item.local_time = "11:00";
    t.work_templates = {item};
    return t;
  }

  // Plans a single date directly, without the rest of a schedule tick. The date and the instant
  // are independent, so a test can plan tomorrow ahead of time or look at a day that has already
  // begun.
  void pass(const Team& t, const std::string& day, std::uint64_t now, bool live = true) {
    auto done = Office::workday(store(), t, date_of(day), now, live);
    ASSERT_TRUE(done) << done.error();
  }

  // Runs one full tick. The test clock reports the same instant as the argument and lives until
  // the helper returns, so it covers the whole schedule call.
  void schedule(const Team& t, std::uint64_t now) {
    server::office::TestClock clock([now] { return static_cast<std::int64_t>(now); });
    auto done = Office::schedule(store(), t, now);
    ASSERT_TRUE(done) << done.error();
  }

  // Returns no value when the workday is not stored, which some tests expect. A failed read also
  // gives no value but fails the test as well.
  std::optional<Workday> day(const std::string& id) {
    auto found = store().maybe<Workday>("workday", id);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  }

  // Finds a job by its occurrence key and expects exactly one row, so it also checks that repeated
  // passes made no duplicate. With no row or several it fails the test and returns a default Job,
  // which lets the caller's comparisons continue.
  Job by_occurrence(const std::string& key) {
    auto rows = store().db().query("SELECT payload FROM entities WHERE kind='job' AND occurrence=?", {key});
    EXPECT_TRUE(rows && rows->size() == 1) << key;
    return rows && rows->size() == 1 ? *server::office::store::decode<Job>(rows->front().at(0)) : Job{};
  }

  // Returns the texts in the order they were written. Comparing the whole list therefore checks
  // both the wording and that nothing was recorded twice.
  std::vector<std::string> records(const std::string& kind) {
    auto rows = store().db().query("SELECT content FROM records WHERE kind=? ORDER BY seq", {kind});
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.at(0));
    }
    return out;
  }

  // Stores an open workday directly, skipping the opening decision, so no plan or report job comes
  // with it. The date is the part of the id after its last colon: "day:t:2026-03-01" gives
  // "2026-03-01". Status and start are passed to the store besides being in the workday, and the
  // two must agree. A second call with the same id replaces the times of the first.
  void open_day(const std::string& id, const std::string& team_id, std::uint64_t starts, std::uint64_t closes) {
    Workday d;
    d.id = id;
    d.team_id = team_id;
    d.local_date = id.substr(id.rfind(':') + 1);
    d.schedule_revision = 1;
    d.status = "open";
    d.phase = "working";
    d.starts_at = starts;
    d.closes_at = closes;
    d.reports_at = closes - 15 * kMinute;
    ASSERT_TRUE(store().put("workday", d.id, team_id, "open", starts, d.id, d));
  }
};

// Checks local office hours against fixed instants around daylight saving changes. The wall clock
// and elapsed time differ there: 01:00 to 04:00 in Berlin is 7,200,000 ms (two hours) on
// 2026-03-29 but 14,400,000 ms (four hours) on 2026-10-25. The overnight New York window from
// 22:00 to 06:00 spans seven real hours, not eight, as it crosses the spring change.
TEST_F(CalendarTest, WindowsAndOfficeHoursAgreeWithZoneinfo) {
  // Expected instants computed with Python's zoneinfo from the system's tz database.
  struct Case {
    const char* zone;
    const char* date;
    const char* start;
    const char* end;
    std::uint32_t next_day;
    std::uint64_t starts_at, closes_at;
  };
  const std::vector<Case> cases = {
      {"Europe/Berlin", "2026-03-29", "01:00", "04:00", 0, 1774742400000, 1774749600000},  // two real hours
      {"Europe/Berlin", "2026-10-25", "01:00", "04:00", 0, 1792882800000, 1792897200000},  // four real hours
      {"Europe/Berlin", "2026-10-25", "02:30", "05:00", 0, 1792888200000, 1792900800000},  // repeated: earlier
      {"America/New_York", "2026-03-08", "01:00", "04:00", 0, 1772949600000, 1772956800000},
      {"America/New_York", "2026-11-01", "01:00", "04:00", 0, 1793509200000, 1793523600000},
      {"America/New_York", "2026-03-07", "22:00", "06:00", 1, 1772938800000, 1772964000000},  // overnight
  };
  int n = 0;
  for (const auto& c : cases) {
    fresh(n++);
    Team t = team("z");
    t.schedule.timezone = c.zone;
    t.schedule.start = c.start;
    t.schedule.end = c.end;
    t.schedule.end_day_offset = c.next_day;
    t.schedule.report_minutes_before_close = 15;
    // One millisecond before the opening the day is planned but not opened, so the computed times
    // can be read from a pending workday.
    pass(t, c.date, c.starts_at - 1);
    auto stored = day(std::string("day:z:") + c.date);
    ASSERT_TRUE(stored) << c.zone << " " << c.date;
    EXPECT_EQ(stored->status, "pending");
    EXPECT_EQ(stored->starts_at, c.starts_at) << c.zone << " " << c.date;
    EXPECT_EQ(stored->closes_at, c.closes_at) << c.zone << " " << c.date;
    EXPECT_EQ(stored->reports_at, c.closes_at - 15 * kMinute);
    // The four checks fix the window as half-open: the opening instant is inside the hours, the
    // closing instant is already outside.
    EXPECT_EQ(server::office::in_hours(t, c.starts_at - 1), false) << c.date;
    EXPECT_EQ(server::office::in_hours(t, c.starts_at), true) << c.date;
    EXPECT_EQ(server::office::in_hours(t, c.closes_at - 1), true) << c.date;
    EXPECT_EQ(server::office::in_hours(t, c.closes_at), false) << c.date;
  }

  // An opening inside the skipped hour cannot be placed: the day is recorded missed with the reason.
  fresh(n++);
  Team gap = team("z");
  gap.schedule.timezone = "Europe/Berlin";
  gap.schedule.start = "02:30";
  gap.schedule.end = "05:00";
  gap.schedule.end_day_offset = 0;
  // The pass runs at 01:00 Berlin time, before the configured 02:30, so lateness cannot be the
  // reason the day is missed.
  pass(gap, "2026-03-29", 1774742400000, false);
  auto missed = day("day:z:2026-03-29");
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->status, "missed");
  // Zero stands for an opening that has no instant; code reading starts_at of a missed day must
  // not take it for a real time.
  EXPECT_EQ(missed->starts_at, 0u);
  EXPECT_EQ(records("missed"),
            std::vector<std::string>{"2026-03-29 02:30 does not exist in Europe/Berlin (daylight saving change)"});
}

// Guards idempotence: a tick runs over and over, so one that finds nothing to change must leave
// the entities, records and outbox counts as they were. The stored last tick is outside these
// counts, since it moves with the clock.
TEST_F(CalendarTest, ARepeatedPassWritesNothing) {
  Team t = inbox_team();
  save(t);
  schedule(t, kMonday9 + 30000);
  const auto entities = count("entities");
  const auto records_before = count("records");
  const auto outbox = count("outbox");
  EXPECT_EQ(day("day:t:2026-03-02")->status, "open");
  // Shows that the first tick wrote something; without it the equal counts below could also come
  // from ticks that do nothing.
  EXPECT_GT(entities, 0);
  for (std::uint64_t later : {kMonday9 + 32000, kMonday9 + 34000}) {
    schedule(t, later);
    EXPECT_EQ(count("entities"), entities);
    EXPECT_EQ(count("records"), records_before);
    EXPECT_EQ(count("outbox"), outbox);
  }
  EXPECT_EQ(by_occurrence("day:t:2026-03-02:template:tmpl").due_at, kMonday9 + 2 * 60 * kMinute);
  EXPECT_EQ(by_occurrence("day:t:2026-03-02:plan").due_at, kMonday9);
  // The report falls due 480 - 15 = 465 minutes after 09:00, which is 16:45.
  EXPECT_EQ(by_occurrence("day:t:2026-03-02:report").due_at, kMonday9 + 8 * 60 * kMinute - 15 * kMinute);
}

// Tells a punctual opening from a late one. 45 seconds late still opens under "skip" with no
// grace, as a normal opening. Three minutes late opens as a catch-up when the grace is 10 minutes,
// and 12 minutes late exceeds that grace and is missed. "recovery_briefing" misses the day even
// within the grace.
TEST_F(CalendarTest, OpeningLateness) {
  struct Case {
    std::uint64_t late;
    const char* policy;
    std::uint32_t grace;
    const char* status;
    const char* record;  // the workday or missed record written
  };
  const char* skipped =
      "Workday 2026-03-02 opening skipped by configured late-start, grace-window or overlap policy; no historic model "
      "work was replayed";
  const std::vector<Case> cases = {
      {45000, "skip", 0, "open", "Workday 2026-03-02 opened in UTC"},
      {3 * kMinute, "catch_up_once", 10, "open", "Workday 2026-03-02 opened in UTC with one late-start catch-up"},
      {12 * kMinute, "catch_up_once", 10, "missed", skipped},
      {3 * kMinute, "recovery_briefing", 10, "missed", skipped},
  };
  int n = 0;
  for (const auto& c : cases) {
    fresh(n++);
    Team t = office_team("t");
    t.schedule.missed_run_policy = c.policy;
    t.schedule.grace_minutes = c.grace;
    save(t);
    pass(t, "2026-03-02", kMonday9 + c.late);
    auto d = day("day:t:2026-03-02");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, c.status) << c.late << " " << c.policy;
    const std::string kind = std::string(c.status) == "open" ? "workday" : "missed";
    EXPECT_EQ(records(kind), std::vector<std::string>{c.record}) << c.late << " " << c.policy;
    // An opened day has two jobs, its plan and its report, as this team has no templates. A missed
    // day has none, so no work is left that could run late.
    EXPECT_EQ(count("entities WHERE kind='job'"), std::string(c.status) == "open" ? 2 : 0);
    // Of the missed cases, only the briefing policy leaves a fallback report for review; running
    // out of grace under "catch_up_once" does not.
    EXPECT_EQ(count("entities WHERE kind='review' AND id='fallback-report:t:day:t:2026-03-02'"),
              std::string(c.policy) == "recovery_briefing" ? 1 : 0);
  }
}

TEST_F(CalendarTest, AnOverlappingOpenDayQueuesOrSkips) {
  for (const char* policy : {"queue", "skip"}) {
    // The first letter serves as the case number: 'q' and 's' have different character codes, so
    // the two policies get separate databases.
    fresh(policy[0]);
    Team t = office_team("t");
    t.schedule.overlap_policy = policy;
    save(t);
    // Sunday's workday runs until 10:00 on Monday, one hour past Monday's opening, so the two days
    // overlap at the time of the pass.
    open_day("day:t:2026-03-01", "t", kMonday9 - 20 * 60 * kMinute, kMonday9 + 60 * kMinute);
    pass(t, "2026-03-02", kMonday9 + 1000);
    auto d = day("day:t:2026-03-02");
    if (std::string(policy) == "queue") {
      // Storing nothing keeps the decision open: a later pass can still open the day. Under "skip"
      // the day is stored as missed instead.
      EXPECT_FALSE(d) << "a waiting new day is not even stored";
      // Once the other day has closed, the next pass opens this one.
      open_day("day:t:2026-03-01", "t", kMonday9 - 20 * 60 * kMinute, kMonday9 + 2000);
      // The rewritten Sunday row still has status "open"; what changed is its closing, now two
      // seconds after nine and so before this pass. The overlap is thus judged by the closing time
      // and not by the status alone.
      pass(t, "2026-03-02", kMonday9 + 3000);
      EXPECT_EQ(day("day:t:2026-03-02")->status, "open");
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->status, "missed");
      EXPECT_EQ(d->phase, "missed");
    }
  }
}

// A plan job queued by hand under the manual-opening key takes the place of the scheduled plan. It
// is tied to the workday, the report job is still created, and the second pass adds neither
// another plan nor another record.
TEST_F(CalendarTest, AManualOpeningIsReusedOnce) {
  Team t = office_team("t");
  save(t);
  auto manual = server::office::queue_job(store(), t, "t-lead", "plan", std::nullopt, std::nullopt, std::nullopt, 0,
                                          "Plan by hand", kMonday9, "manual-opening:t:2026-03-02", kMonday9);
  ASSERT_TRUE(manual) << manual.error();
  pass(t, "2026-03-02", kMonday9 + 1000);
  pass(t, "2026-03-02", kMonday9 + 2000);
  EXPECT_EQ(by_occurrence("manual-opening:t:2026-03-02").workday_id, "day:t:2026-03-02");
  EXPECT_EQ(count("entities WHERE kind='job' AND occurrence='day:t:2026-03-02:plan'"), 0);
  EXPECT_EQ(count("entities WHERE kind='job' AND occurrence='day:t:2026-03-02:report'"), 1);
  EXPECT_EQ(count("records WHERE kind='workday' AND content='Manual opening reused for this workday; no second "
                  "scheduled standup was dispatched'"),
            1);
}

// Follows one recurring responsibility over two days. Its job and its task have separate lives:
// cancelling the job leaves the task unfinished, and that unfinished task is what keeps the next
// day from creating a copy.
TEST_F(CalendarTest, RemovedTemplatesAreCancelledAndUnfinishedWorkIsCarriedOver) {
  Team t = inbox_team();
  save(t);
  pass(t, "2026-03-02", kMonday9 + 1000);
  const Job made = by_occurrence("day:t:2026-03-02:template:tmpl");
  EXPECT_EQ(made.status, "queued");
  ASSERT_TRUE(made.task_id);
  // The task is due at the 17:00 closing, although its job falls due at the template's own time,
  // 11:00.
  EXPECT_EQ(store().get<OfficeTask>("task", *made.task_id)->due_at, kMonday9 + 8 * 60 * kMinute);

  // Moved outside the hours: the untried job is cancelled; the task stays unfinished (blocked).
  t.work_templates[0].local_time = "18:00";
  pass(t, "2026-03-02", kMonday9 + 2000);
  // The cancelled job stays in the store under its occurrence key, so the lookup still finds
  // exactly one row.
  EXPECT_EQ(by_occurrence("day:t:2026-03-02:template:tmpl").status, "cancelled");
  EXPECT_EQ(by_occurrence("day:t:2026-03-02:template:tmpl").error,
            "Recurring work was removed or moved outside office hours");

  // The next day the same responsibility is still unfinished: retained once, not cloned.
  t.work_templates[0].local_time = "11:00";
  const std::uint64_t tuesday9 = kMonday9 + 24 * 60 * kMinute;
  common::office::WorkTemplate broken = t.work_templates[0];
  broken.id = "broken";
  // An unreadable time skips just this template and leaves a record; the pass itself succeeds and
  // the other template is still handled.
  broken.local_time = "25:00";
  t.work_templates.push_back(broken);
  pass(t, "2026-03-03", tuesday9 + 1000);
  // The second pass shows that the skipped and the carried-over template are each recorded once,
  // with the metadata keys checked below as their marks.
  pass(t, "2026-03-03", tuesday9 + 2000);
  EXPECT_EQ(records("missed"), std::vector<std::string>{"Recurring work Inbox on 2026-03-03 was skipped: Invalid time: "
                                                        "25:00"});
  EXPECT_EQ(meta("missed-template:day:t:2026-03-03:broken"), "recorded");
  // Tuesday's key contains its own date, so Monday's job could not have blocked it by key; the job
  // is absent because the work was carried over.
  EXPECT_EQ(count("entities WHERE kind='job' AND occurrence='day:t:2026-03-03:template:tmpl'"), 0);
  EXPECT_EQ(records("carryover"), std::vector<std::string>{"Unfinished recurring responsibility Inbox retained "
                                                           "without cloning"});
  EXPECT_EQ(meta("carry:day:t:2026-03-03:template:tmpl"), "retained");
}

// Each tick is compared with the stored one, not with the highest seen so far. After 10 s, the
// tick at 5 s is recorded and becomes the stored tick, so 6 s counts as forward. The tick at 1 s
// then lies below the stored 6 s and gives the second record.
TEST_F(CalendarTest, AClockGoingBackIsRecordedOncePerStoredTick) {
  Team t = office_team("t");
  save(t);
  schedule(t, kMonday9 + 10000);
  schedule(t, kMonday9 + 5000);  // back: recorded
  schedule(t, kMonday9 + 6000);  // forward again from the stored tick: nothing
  schedule(t, kMonday9 + 6000);
  EXPECT_EQ(records("clock").size(), 1u);
  schedule(t, kMonday9 + 1000);  // below the stored tick again
  EXPECT_EQ(records("clock").size(), 2u);
  EXPECT_EQ(meta("last-tick:t"), std::to_string(kMonday9 + 1000));
  // The key carries the stored tick that the clock fell below, here 10 s, and not the earlier time
  // it went back to.
  EXPECT_EQ(meta("clock-backward:t:" + std::to_string(kMonday9 + 10000)), "recorded");

  // An unparsable stored tick counts as absent.
  ASSERT_TRUE(store().set_meta("last-tick:t", "soon"));
  // This instant is below the last tick of 1 s, so it would add a third record if the unreadable
  // value were still compared.
  schedule(t, kMonday9);
  EXPECT_EQ(records("clock").size(), 2u);
}

// Covers ticks that resume after a pause. With the last date one or two days back, yesterday alone
// is recorded missed; three days back adds 2026-02-28. A gap of 400 days goes past the limit on
// single records, so 367 workdays are stored and one summary is written.
TEST_F(CalendarTest, MissedDaysAreRecordedWithoutReplayingTheirWork) {
  struct Case {
    int gap;
    std::int64_t missed_days;  // workdays recorded missed, yesterday's live pass included
    bool summary;
  };
  int n = 0;
  for (const Case c : {Case{1, 1, false}, Case{2, 1, false}, Case{3, 2, false}, Case{400, 367, true}}) {
    fresh(n++);
    Team t = office_team("t");
    save(t);
    // Going through sys_days makes the subtraction cross month and year ends correctly: three days
    // before 2026-03-02 is 2026-02-27.
    const calendar::Date last{date::sys_days(date_of("2026-03-02")) - date::days{c.gap}};
    ASSERT_TRUE(store().set_meta("last-date:t", calendar::format_date(last)));
    schedule(t, kMonday9 + 1000);
    EXPECT_EQ(count("entities WHERE kind='workday' AND status='missed'"), c.missed_days) << c.gap;
    // Occurrence keys can be compared as text because the ISO date sorts by time. Today's keys,
    // such as the one ending in ":plan", are longer than the bound and sort after it, so they are
    // not counted.
    EXPECT_EQ(count("entities WHERE kind='job' AND status='queued' AND occurrence < 'day:t:2026-03-02'"), 0)
        << "no work for past days";
    const auto summary = records("missed");
    EXPECT_EQ(std::count(summary.begin(), summary.end(), "33 earlier calendar days were missed; no backlog was replayed"),
              c.summary ? 1 : 0)
        << c.gap;
    EXPECT_EQ(meta("last-date:t"), "2026-03-02");
  }
  // The day before the stored last date is not replayed.
  EXPECT_FALSE(day("day:t:2025-01-25"));
  // The last date of the 400-day case is 2025-01-26, so the 27th is the first day that needed a
  // record.
  EXPECT_TRUE(day("day:t:2025-01-27"));
}

// Both policies stop queued work at the first tick after the closing and differ in running work.
// "cancel" ends it and closes the day at once, even with a grace of 15 minutes configured;
// "bounded_finish" keeps the day open in phase "closing" until the grace is over.
TEST_F(CalendarTest, ClosingCancelsAtOnceOrAfterTheGrace) {
  const std::uint64_t close = kMonday9 + 8 * 60 * kMinute;
  for (const char* policy : {"cancel", "bounded_finish"}) {
    fresh(policy[0]);
    Team t = office_team("t");
    t.policy.shift_end_policy = policy;
    t.limits.closing_grace_minutes = 15;
    save(t);
    open_day("day:t:2026-03-02", "t", kMonday9, close);
    Job waiting = job("waiting", t, "t-a");
    waiting.workday_id = "day:t:2026-03-02";
    put_job(waiting);
    Job busy = job("busy", t, "t-b", "running");
    busy.started_at = kMonday9 + 60 * kMinute;
    busy.attempts = 1;
    // The lease outlasts the closing by an hour, so an expired lease cannot be what ends this job.
    busy.lease_until = close + 60 * kMinute;
    put_job(busy);

    schedule(t, close + kMinute);
    EXPECT_EQ(store().get<Job>("job", "waiting")->error, "Workday closed; unfinished work checkpointed");
    if (std::string(policy) == "cancel") {
      EXPECT_EQ(day("day:t:2026-03-02")->status, "closed");
      EXPECT_EQ(store().get<Job>("job", "busy")->error,
                "Closing grace period ended; check external effects before retry");
      EXPECT_EQ(count("entities WHERE kind='review' AND id='fallback-report:t:day:t:2026-03-02'"), 1);
      EXPECT_EQ(count("records WHERE kind='workday' AND content='Workday 2026-03-02 closed; unfinished work remains "
                      "recorded'"),
                1);
      continue;
    }
    EXPECT_EQ(day("day:t:2026-03-02")->status, "open");
    EXPECT_EQ(day("day:t:2026-03-02")->phase, "closing");
    EXPECT_EQ(store().get<Job>("job", "busy")->status, "running");
    schedule(t, close + 14 * kMinute);
    EXPECT_EQ(store().get<Job>("job", "busy")->status, "running");
    // The end of the grace is inclusive: the job still runs 14 minutes after the closing and is
    // cancelled at exactly 15.
    schedule(t, close + 15 * kMinute);
    EXPECT_EQ(day("day:t:2026-03-02")->status, "closed");
    EXPECT_EQ(store().get<Job>("job", "busy")->status, "cancelled");
  }
}

// A closing under "cancel" spares two kinds of work: a job with an exception mark, and a meeting
// allowed after hours along with its turn. The workday closes regardless, so running work can
// belong to a closed day.
TEST_F(CalendarTest, ExceptionsAndAfterHoursMeetingsSurviveTheClose) {
  const std::uint64_t close = kMonday9 + 8 * 60 * kMinute;
  Team t = office_team("t");
  t.policy.shift_end_policy = "cancel";
  save(t);
  open_day("day:t:2026-03-02", "t", kMonday9, close);
  auto running = [&](const std::string& id, const std::string& member) {
    Job j = job(id, t, member, "running");
    j.workday_id = "day:t:2026-03-02";
    j.attempts = 1;
    j.started_at = kMonday9 + kMinute;
    put_job(j);
    return j;
  };
  running("excepted", "t-a");
  // The mark is found by job id, so it protects this one job and not the member or the workday.
  ASSERT_TRUE(store().set_meta("exception:excepted", ""));
  Meeting late = meeting("late", t, {"t-b"}, "in_progress");
  late.draft.after_hours = true;
  late.workday_id = "day:t:2026-03-02";
  ASSERT_TRUE(server::office::put_meeting(store(), late));
  // The helper has already stored this job without a meeting; storing it again adds the link to
  // the after-hours meeting.
  Job turn = running("late-turn", "t-b");
  turn.meeting_id = "late";
  put_job(turn);
  Meeting plain = meeting("plain", t, {"t-lead"});
  plain.workday_id = "day:t:2026-03-02";
  ASSERT_TRUE(server::office::put_meeting(store(), plain));

  // The tick is at the closing instant itself, which already counts as closed.
  schedule(t, close);
  EXPECT_EQ(day("day:t:2026-03-02")->status, "closed");
  EXPECT_EQ(store().get<Job>("job", "excepted")->status, "running");
  EXPECT_EQ(store().get<Job>("job", "late-turn")->status, "running");
  EXPECT_EQ(store().get<Meeting>("meeting", "late")->status, "in_progress");
  EXPECT_EQ(store().get<Meeting>("meeting", "plain")->status, "cancelled");
  EXPECT_EQ(store().get<Meeting>("meeting", "plain")->minutes, "Office closed");
}

// Moves one day through its phases by changing the facts they derive from: finishing the plan job
// ends "opening", and finishing the standup ends "standup". The extra tick at 3 s finds the same
// phase and must not add a record.
TEST_F(CalendarTest, PhasesOfAnOpenDayAreRecordedOnChange) {
  Team t = office_team("t");
  save(t);
  schedule(t, kMonday9 + 1000);  // opens the day; its plan job is queued
  EXPECT_EQ(day("day:t:2026-03-02")->phase, "opening");
  Job plan = by_occurrence("day:t:2026-03-02:plan");
  plan.status = "completed";
  put_job(plan);
  Meeting standup = meeting("standup", t, {"t-lead"});
  standup.draft.kind = "standup";
  standup.workday_id = "day:t:2026-03-02";
  ASSERT_TRUE(server::office::put_meeting(store(), standup));
  schedule(t, kMonday9 + 2000);
  schedule(t, kMonday9 + 3000);
  EXPECT_EQ(day("day:t:2026-03-02")->phase, "standup");
  standup.status = "completed";
  ASSERT_TRUE(server::office::put_meeting(store(), standup));
  schedule(t, kMonday9 + 4000);
  EXPECT_EQ(day("day:t:2026-03-02")->phase, "working");
  schedule(t, kMonday9 + 8 * 60 * kMinute - 15 * kMinute);
  EXPECT_EQ(day("day:t:2026-03-02")->phase, "closing");
  EXPECT_EQ(records("workday").size(), 4u);  // opened, then standup, working, closing once each
}

// Puts four meetings through the same sweeps, each with a different reason to end or to go on. The
// sweep instants sit on both sides of the 15-minute wait, which runs from the scheduled time of
// 10:00.
TEST_F(CalendarTest, MeetingsThatCannotSucceedAreEnded) {
  Team t = team("t");
  t.policy.meeting_wait_minutes = 15;
  save(t);
  auto meeting_job = [&](const std::string& id, const std::string& meeting_id, std::string status,
                         std::uint64_t ordinal) {
    Job j = job(id, t, "t-lead", std::move(status));
    j.kind = "meeting_turn";
    j.meeting_id = meeting_id;
    j.ordinal = ordinal;
    put_job(j);
  };
  const std::uint64_t ten = kMonday9 + 60 * kMinute;

  Meeting waiting = meeting("waiting", t, {"t-lead"});
  waiting.draft.scheduled_for = ten;
  ASSERT_TRUE(server::office::put_meeting(store(), waiting));
  meeting_job("waiting-0", "waiting", "queued", 0);

  Meeting timed = meeting("timed", t, {"t-lead", "t-a"}, "in_progress");
  timed.started_at = ten - 60 * kMinute;
  // The deadline is 10:10 and the first sweep runs just before 10:15, so the allowance is used up.
  // Two of the five turns are completed, which gives the "2 of 5" in the minutes; the running and
  // the queued turns are stopped.
  timed.deadline = ten + 10 * kMinute;
  ASSERT_TRUE(server::office::put_meeting(store(), timed));
  meeting_job("timed-0", "timed", "completed", 0);
  meeting_job("timed-1", "timed", "completed", 1);
  meeting_job("timed-2", "timed", "running", 2);
  meeting_job("timed-3", "timed", "queued", 3);
  meeting_job("timed-4", "timed", "queued", 4);

  Meeting ended = meeting("ended", t, {"t-lead"}, "in_progress");
  ended.started_at = ten - 60 * kMinute;
  // Minutes that already exist are kept when the meeting is blocked, so the standard text does not
  // overwrite them.
  ended.minutes = "Earlier notes";
  ASSERT_TRUE(server::office::put_meeting(store(), ended));
  meeting_job("ended-0", "ended", "failed", 0);

  Meeting open = meeting("open", t, {"t-lead"}, "in_progress");
  // Started ten hours earlier with a turn still queued and no deadline set here: age alone does
  // not end a meeting.
  open.started_at = ten - 600 * kMinute;
  ASSERT_TRUE(server::office::put_meeting(store(), open));
  meeting_job("open-0", "open", "queued", 0);

  // One millisecond before the wait ends the queued meeting must still be waiting; the next sweep,
  // exactly at 15 minutes, blocks it.
  ASSERT_TRUE(Office::advance_meetings(store(), t, ten + 15 * kMinute - 1));
  EXPECT_EQ(store().get<Meeting>("meeting", "waiting")->status, "queued") << "the wait has not expired yet";
  EXPECT_EQ(store().get<Meeting>("meeting", "timed")->status, "partial");
  EXPECT_EQ(store().get<Meeting>("meeting", "timed")->minutes,
            "Meeting ended at its time allowance. 2 of 5 contributions completed; see the transcript for the actual "
            "evidence. No synthesis or verification is implied.");
  for (const char* id : {"timed-2", "timed-3", "timed-4"})
    EXPECT_EQ(store().get<Job>("job", id)->error, "Meeting time allowance reached") << id;
  EXPECT_EQ(store().get<Meeting>("meeting", "ended")->status, "blocked");
  EXPECT_EQ(store().get<Meeting>("meeting", "ended")->minutes, "Earlier notes");
  EXPECT_TRUE(store().get<Meeting>("meeting", "ended")->partial);
  EXPECT_EQ(store().get<Meeting>("meeting", "open")->status, "in_progress");
  // Three turns were stopped, but the meeting leaves a single budget record.
  EXPECT_EQ(records("budget"), std::vector<std::string>{"Meeting time allowance reached; remaining workers stopped"});

  ASSERT_TRUE(Office::advance_meetings(store(), t, ten + 15 * kMinute));
  EXPECT_EQ(store().get<Meeting>("meeting", "waiting")->status, "blocked");
  EXPECT_EQ(store().get<Meeting>("meeting", "waiting")->minutes, std::string(server::office::automation::kNoQuorum));
  EXPECT_EQ(store().get<Job>("job", "waiting-0")->error, "Meeting quorum/attendance could not be established");

  // An attendee who is no longer enabled ends a running meeting at once.
  t.members[0].enabled = false;
  ASSERT_TRUE(Office::advance_meetings(store(), t, ten + 15 * kMinute));
  EXPECT_EQ(store().get<Meeting>("meeting", "open")->status, "blocked");
  EXPECT_EQ(records("attendance").size(), 2u);
}

// A pending day takes over the new start and revision, while an open day keeps the times it was
// opened with, so a schedule edit cannot shift a day in progress.
TEST_F(CalendarTest, PendingDaysFollowScheduleEditsOpenDaysKeepTheirTimes) {
  Team t = office_team("t");
  save(t);
  const std::uint64_t tuesday9 = kMonday9 + 24 * 60 * kMinute;
  pass(t, "2026-03-02", kMonday9 + 1000);  // opens Monday
  pass(t, "2026-03-03", kMonday9 + 2000);  // plans Tuesday ahead: pending
  t.revision = 2;
  t.schedule.start = "10:00";
  pass(t, "2026-03-02", kMonday9 + 3000);
  pass(t, "2026-03-03", kMonday9 + 4000);
  EXPECT_EQ(day("day:t:2026-03-02")->starts_at, kMonday9);
  EXPECT_EQ(day("day:t:2026-03-03")->starts_at, tuesday9 + 60 * kMinute);
  EXPECT_EQ(day("day:t:2026-03-03")->schedule_revision, 2u);
  // The plan job's due time moves with the opening, from 09:00 to 10:00, and the lookup confirms
  // that there is still one plan job for the day.
  EXPECT_EQ(by_occurrence("day:t:2026-03-03:plan").due_at, tuesday9 + 60 * kMinute);

  // A team created after a day's closing gets no workday for it.
  Team late = office_team("late");
  late.created_at = kMonday9 + 9 * 60 * kMinute;  // 18:00, after the 17:00 closing
  save(late);
  pass(late, "2026-03-02", late.created_at + 1000);
  EXPECT_FALSE(day("day:late:2026-03-02"));

  // Without an available leader the day is blocked and the owner gets the coordinator's report.
  Team leaderless = office_team("nolead");
  for (auto& m : leaderless.members) {
    if (m.id == leaderless.leader_id) m.enabled = false;
  }
  save(leaderless);
  pass(leaderless, "2026-03-02", kMonday9 + 1000);
  EXPECT_EQ(day("day:nolead:2026-03-02")->status, "blocked");
  EXPECT_EQ(count("entities WHERE kind='review' AND id='fallback-report:nolead:day:nolead:2026-03-02'"), 1);
  // A blocked day gets no plan or report job, so nothing is queued for the disabled leader.
  EXPECT_EQ(count("entities WHERE kind='job' AND team_id='nolead'"), 0);
}

}  // namespace
