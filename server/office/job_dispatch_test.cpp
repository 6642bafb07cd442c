/*
 * Checks which queued jobs a dispatch tick starts, in what order, and what it leaves in the
 * database. A test stores teams, meetings, tasks and jobs through the fixture, runs a tick at a
 * fixed time, then compares the started ids and reads back rows, metadata counters and records.
 * State carries over between ticks of one test: a job started by one call is still running in the
 * next unless the test stores it with another status. Table-driven tests open a new database for
 * each case, so no job or counter leaks from one case into another. The final tests compare a
 * dispatch start with a direct start, pin down the writes of one start, and cover two changes in
 * team membership.
 */
#include "server/office/job_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "server/office/actions.h"
#include "tests/support/office_rules_fixture.h"

namespace {

using common::office::Job;
using common::office::Meeting;
using common::office::OfficeTask;
using common::office::Team;
namespace coordinator = server::office::coordinator;

// The literal day keys in these tests, such as "budget:t:2026-03-02", and the weekday cases depend
// on this instant; moving it to another day means changing them too.
constexpr std::uint64_t kNow = 1772445600000;  // Monday 2026-03-02 10:00 UTC
// Lease ids begin with this name and a colon. The lease checks further down spell out "host-test:"
// and its length of 10, so they must change along with it.
constexpr const char* kHost = "host-test";

// Adds builders that store jobs in a chosen state and readers that return what a tick left behind.
// The builders return copies: a field changed on a returned job reaches the database only after
// another put_job.
class DispatchTest : public qm_testing::OfficeRulesTest {
 protected:
  // The default due time of 1000 lies far before kNow, so a job is due unless a test says
  // otherwise. The occurrence key is built from the id, which keeps two jobs with different ids
  // from sharing one.
  Job queued(const std::string& id, const Team& t, const std::string& member, std::string kind = "task",
             std::uint64_t due = 1000, std::uint64_t ordinal = 0) {
    Job j;
    j.id = id;
    j.occurrence_key = "occ-" + id;
    j.team_id = t.id;
    j.member_id = member;
    j.kind = std::move(kind);
    j.status = "queued";
    j.due_at = due;
    j.ordinal = ordinal;
    j.created_at = 1000;
    put_job(j);
    return j;
  }

  // Stores the job as queued first, then writes it again under the same id as running. The lease
  // belongs to another host and ends 10 seconds after kNow, so the job is still validly held when
  // the tick runs.
  Job running(const std::string& id, const Team& t, const std::string& member) {
    Job j = queued(id, t, member);
    j.status = "running";
    j.attempts = 1;
    j.started_at = kNow - 1000;
    j.lease_id = "host-other:lease";
    j.lease_until = kNow + 10000;
    put_job(j);
    return j;
  }

  // A new, empty database for the next case of a table.
  void fresh(int n) {
    // Lets go of the current store before the next one is opened. The number becomes part of the
    // file name, so it must differ between calls in one test, or a case would open the database of
    // an earlier one. A failed ASSERT here leaves this helper, not the calling test.
    store_.reset();
    auto opened = server::office::store::Store::open(dir_ / ("case-" + std::to_string(n) + ".sqlite3"));
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }

  // Runs one tick and reduces its result to job ids in start order. A dispatch error is recorded
  // as a test failure and gives an empty list, so a test that expects no starts can't pass because
  // of an error. The error text is read only when the check fails.
  std::vector<std::string> started(std::uint64_t now = kNow) {
    auto out = coordinator::dispatch(store(), kHost, now);
    EXPECT_TRUE(out) << out.error();
    std::vector<std::string> ids;
    // EXPECT does not stop the function, so the result must be tested again before it is read.
    if (out) {
      for (const auto& j : *out) ids.push_back(j.id);
    }
    return ids;
  }

  // Reads the row again instead of relying on a copy held by the test. On an error it records a
  // failure and returns a default job, so the checks that follow still run.
  Job stored(const std::string& id) {
    auto j = store().get<Job>("job", id);
    EXPECT_TRUE(j) << j.error();
    return j ? *j : Job{};
  }

  // Returns the stored JSON text itself, so a test can compare it character for character.
  // Anything but exactly one matching row is a failure and gives an empty string.
  std::string payload(const std::string& kind, const std::string& id) {
    auto rows = store().db().query("SELECT payload FROM entities WHERE kind=? AND id=?", {kind, id});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && rows->size() == 1 ? rows->front().at(0) : std::string();
  }

  // Ordered by seq, so a test can compare the whole list, which also shows that no further record
  // of that kind was written.
  std::vector<std::string> records(const std::string& kind) {
    auto rows = store().db().query("SELECT content FROM records WHERE kind=? ORDER BY seq", {kind});
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.at(0));
    }
    return out;
  }
};

// Each team has two jobs for two different members, so a busy member can't be what holds back a2
// and b2; the limit of one start per team is.
TEST_F(DispatchTest, TwoTeamsTakeTurnsAfterTheLastServedTeam) {
  Team a = team("a");
  Team b = team("b");
  save(a);
  save(b);
  queued("a1", a, "a-a");
  queued("a2", a, "a-b");
  queued("b1", b, "b-a");
  queued("b2", b, "b-b");
  ASSERT_TRUE(store().set_meta("last_dispatch_team", "a"));
  // One start per team while two teams wait; the team after the last served one goes first.
  EXPECT_EQ(started(), (std::vector<std::string>{"b1", "a1"}));
  // The value is the same as before the tick because a1 was the last job started, after b1.
  EXPECT_EQ(meta("last_dispatch_team"), "a");
}

// "z" names no team, so there is no place to continue from and the team order stays as it is. b1
// is queued before a1 to show that the order of queueing does not decide between teams.
TEST_F(DispatchTest, AnUnknownLastTeamLeavesTheOrderAndOneTeamMayStartSeveral) {
  Team a = team("a");
  Team b = team("b");
  save(a);
  save(b);
  queued("b1", b, "b-a");
  queued("a1", a, "a-a");
  ASSERT_TRUE(store().set_meta("last_dispatch_team", "z"));
  EXPECT_EQ(started(), (std::vector<std::string>{"a1", "b1"}));

  // a1 and b1 are running by now, so c is the sole team with waiting jobs and the limit of one
  // start per team does not apply. c2 belongs to the leader, who may also take a team's last slot.
  Team c = team("c");
  save(c);
  queued("c1", c, "c-a");
  queued("c2", c, "c-lead");
  EXPECT_EQ(started(), (std::vector<std::string>{"c1", "c2"}));
}

// The report and the plan are due at 900 yet start before the tasks due at 500 and 600: kind
// outranks due time. Among the tasks 500 comes before 600, and the two due at 600 follow their
// ordinals, 1 before 2.
TEST_F(DispatchTest, PriorityKindsThenDueTimeThenOrdinal) {
  Team t = team("t");
  // Every job has a member of its own and the team enough slots, so the start order is the sort.
  for (int i = 0; i < 5; ++i) {
    common::office::Member m;
    m.id = "t-m" + std::to_string(i);
    m.name = m.id;
    t.members.push_back(m);
  }
  // Five jobs in ten slots never reach the last slot, which is kept for the leader.
  t.limits.max_workers = 10;
  save(t);
  queued("task-early", t, "t-m0", "task", 500);
  queued("report-late", t, "t-m1", "report", 900);
  // Queued ahead of the job with the lower ordinal, so insertion order can't pass for ordinal
  // order.
  queued("turn-second", t, "t-m2", "task", 600, 2);
  queued("turn-first", t, "t-m3", "task", 600, 1);
  queued("plan", t, "t-m4", "plan", 900);
  EXPECT_EQ(started(), (std::vector<std::string>{"report-late", "plan", "task-early", "turn-first", "turn-second"}));
}

// A start is allowed while the running count plus this tick's starts is at most 15. With 14
// running, the checks see 14 and then 15, so both jobs start and 16 run; with 15 running one more
// fits; with 16 none does.
TEST_F(DispatchTest, HostLimitOfSixteenRunningJobs) {
  struct Case {
    int running;
    std::size_t expected;
  };
  for (const Case c : {Case{14, 2}, Case{15, 1}, Case{16, 0}}) {
    fresh(c.running);
    Team t = team("h" + std::to_string(c.running));
    // Running jobs use at most members 0 to 15 and the queued ones use 18 and 19, so nobody has
    // two jobs and the capacity key rule stays out of the result.
    for (int i = 0; i < 20; ++i) {
      common::office::Member m;
      m.id = t.id + "-m" + std::to_string(i);
      m.name = m.id;
      t.members.push_back(m);
    }
    // At most 18 jobs meet 40 slots, which leaves the host limit as the one bound that can stop a
    // start.
    t.limits.max_workers = 40;
    save(t);
    for (int i = 0; i < c.running; ++i) running(t.id + "-r" + std::to_string(i), t, t.id + "-m" + std::to_string(i));
    queued(t.id + "-q1", t, t.id + "-m18");
    queued(t.id + "-q2", t, t.id + "-m19");
    EXPECT_EQ(started().size(), c.expected) << c.running << " running";
  }
}

// Each case queues a, b and the leader in that order. With two slots, a takes the first, b is
// passed over because the remaining one is the leader's, and the leader still starts in the same
// tick. With three slots, a and b fill two and the leader takes the third.
TEST_F(DispatchTest, WorkerSlotsKeepTheLastOneForTheLeader) {
  struct Case {
    std::uint64_t max_workers;
    bool one_running;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {0, false, {}},
      {1, false, {"a"}},               // the only slot is open to anyone
      {2, false, {"a", "lead"}},       // the second employee waits for the leader's slot
      {2, true, {"lead"}},             // one running: only the leader may take the last slot
      {3, false, {"a", "b", "lead"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fresh(n);
    // The number is raised here, after fresh has used it, so the database and the team of a case
    // share the same one.
    Team t = team("s" + std::to_string(n++));
    t.limits.max_workers = c.max_workers;
    // A further employee holds the running job, so that a, b and the leader are all free and the
    // slot count alone decides.
    common::office::Member extra;
    extra.id = t.id + "-c";
    extra.name = extra.id;
    t.members.push_back(extra);
    save(t);
    if (c.one_running) running(t.id + "-running", t, t.id + "-c");
    queued(t.id + "-a", t, t.id + "-a");
    queued(t.id + "-b", t, t.id + "-b");
    queued(t.id + "-lead", t, t.id + "-lead");
    std::vector<std::string> expected;
    for (const auto& suffix : c.expected) expected.push_back(t.id + "-" + suffix);
    EXPECT_EQ(started(), expected) << "max_workers " << c.max_workers;
  }
}

// Two different reasons keep a free-looking job waiting: its member already runs another job, or a
// live meeting has reserved the member. Both jobs are skipped and stay queued; neither is blocked
// or cancelled.
TEST_F(DispatchTest, OneJobPerCapacityKeyAndMeetingReservations) {
  Team t = team("t");
  save(t);
  Meeting live = meeting("m-live", t, {"t-lead", "t-a"}, "in_progress");
  live.started_at = kNow - 5000;
  ASSERT_TRUE(server::office::put_meeting(store(), live));
  running("busy", t, "t-b");
  queued("b-other", t, "t-b");                             // the member already runs a job
  queued("a-task", t, "t-a");                              // reserved by the live meeting
  queued("a-turn", t, "t-a", "meeting_turn", 1000, 1);     // the meeting's own work may start
  // The builder takes no meeting, so the row is read back, linked to the meeting and stored again.
  // Without the link, t-a's reservation would hold this job back as well.
  Job turn = stored("a-turn");
  turn.meeting_id = "m-live";
  put_job(turn);
  EXPECT_EQ(started(), (std::vector<std::string>{"a-turn"}));
  EXPECT_EQ(stored("b-other").status, "queued");
  EXPECT_EQ(stored("a-task").status, "queued");
}

// Follows one meeting over several ticks, each a millisecond later than the last. The tests on
// status between the ticks stand in for the worker that would run the turns.
TEST_F(DispatchTest, MeetingTurnsGoInOrderAndWaitForBusyParticipants) {
  Team t = team("t");
  t.limits.max_workers = 5;
  save(t);
  meeting("m1", t, {"t-lead", "t-a"});
  // The ordinal gives a job its place in the meeting: the two turns are 0 and 1 and the summary
  // comes last with 2.
  auto turn = [&](const std::string& id, const std::string& member, std::uint64_t ordinal, std::string kind) {
    Job j = queued(id, t, member, std::move(kind), 1000, ordinal);
    j.meeting_id = "m1";
    put_job(j);
  };
  turn("turn0", "t-lead", 0, "meeting_turn");
  turn("turn1", "t-a", 1, "meeting_turn");
  turn("summary", "t-lead", 2, "summary");

  // A participant busy elsewhere holds back a meeting that has not started.
  running("a-elsewhere", t, "t-a");
  // turn0 belongs to the leader, who is free; it waits because t-a, another attendee, is busy.
  EXPECT_EQ(started(), std::vector<std::string>{});
  // Frees t-a, so the next tick can start the meeting.
  ASSERT_TRUE(server::office::cancel_job(store(), "a-elsewhere", "done", kNow));

  EXPECT_EQ(started(), std::vector<std::string>{"turn0"});
  Meeting m = *store().get<Meeting>("meeting", "m1");
  EXPECT_EQ(m.status, "in_progress");
  EXPECT_EQ(m.started_at, kNow);
  // The deadline is set by the start of the first turn: kNow plus 30 minutes, or 1,800,000 ms.
  EXPECT_EQ(m.deadline, kNow + 30 * 60000);
  // The second turn waits while the first one runs, then again while its reply is saved.
  EXPECT_EQ(started(kNow + 1), std::vector<std::string>{});
  Job first = stored("turn0");
  first.status = "response_saved";
  put_job(first);
  EXPECT_EQ(started(kNow + 2), std::vector<std::string>{});
  // Neither "running" nor "response_saved" lets the next turn go; "completed" does.
  first.status = "completed";
  put_job(first);
  EXPECT_EQ(started(kNow + 3), std::vector<std::string>{"turn1"});
  // A started meeting keeps its deadline.
  EXPECT_EQ(store().get<Meeting>("meeting", "m1")->deadline, kNow + 30 * 60000);

  // Work of a stopped meeting is cancelled.
  Meeting stopped = meeting("m2", t, {"t-b"}, "partial");
  // t-b has no other job in this test, so the cancellation comes from the state of the meeting and
  // not from a busy member.
  Job late = queued("late", t, "t-b", "meeting_turn");
  late.meeting_id = "m2";
  put_job(late);
  // The returned list is not compared here; what matters is what the tick did to the stored job.
  started(kNow + 4);
  EXPECT_EQ(stored("late").status, "cancelled");
  EXPECT_EQ(stored("late").error, "Meeting already stopped");
}

// Monday 20:00 is past closing time for the first two teams. Closed hours lead to different ends:
// an ordinary job is moved to the next opening, a job tied to that workday is cancelled, and an
// excepted job or a turn of an after-hours meeting starts.
TEST_F(DispatchTest, OfficeHoursExceptionsAndAfterHoursMeetings) {
  Team t = team("t");
  t.schedule.start = "08:00";
  t.schedule.end = "17:00";
  t.schedule.end_day_offset = 0;
  t.schedule.weekdays = {1, 2, 3, 4, 5};
  t.limits.max_workers = 10;
  save(t);
  const std::uint64_t evening = 1772481600000;  // Monday 20:00 UTC
  queued("adhoc", t, "t-a");
  Job day = queued("day-job", t, "t-b");
  day.workday_id = "day:t:2026-03-02";
  // The workday id ties the job to Monday. That day's hours are over, so moving the job to Tuesday
  // would take it out of its day.
  put_job(day);
  queued("excepted", t, "t-lead");
  // The key ends in the job id, so the exception covers this job and not the rest of the team's
  // work.
  ASSERT_TRUE(store().set_meta("exception:excepted", "owner"));
  EXPECT_EQ(started(evening), std::vector<std::string>{"excepted"});
  EXPECT_EQ(stored("adhoc").status, "queued");
  // The first number is Tuesday 09:00 UTC; one hour less gives 08:00, twelve hours after the tick.
  EXPECT_EQ(stored("adhoc").due_at, 1772528400000u - 3600000u);  // Tuesday 08:00 UTC
  EXPECT_EQ(stored("day-job").status, "cancelled");
  EXPECT_EQ(stored("day-job").error, "Office hours ended before work could start");

  Team u = team("u");
  // The same closed hours as team t, so the meeting's after_hours flag is what lets the turn
  // start.
  u.schedule = t.schedule;
  save(u);
  Meeting late = meeting("late", u, {"u-a"});
  late.draft.after_hours = true;
  ASSERT_TRUE(server::office::put_meeting(store(), late));
  Job turn = queued("late-turn", u, "u-a", "meeting_turn");
  turn.meeting_id = "late";
  put_job(turn);
  EXPECT_EQ(started(evening), std::vector<std::string>{"late-turn"});

  Team closed = team("closed");
  // Without working days the search for an opening finds none. The job is then blocked instead of
  // moved, its task is blocked with it, and the reason is also kept as a failure record.
  closed.schedule.weekdays = {};
  save(closed);
  Job nowhere = queued("nowhere", closed, "closed-a");
  // The new variable is also called task and already hides the fixture's method inside its own
  // initializer, so the call needs this->.
  OfficeTask task = this->task("nowhere-task", "closed");
  nowhere.task_id = task.id;
  put_job(nowhere);
  // This tick runs at kNow again, ten hours before the evening ones; adhoc, moved to Tuesday, is
  // not due.
  EXPECT_EQ(started(), std::vector<std::string>{});
  const std::string text =
      "No office opening found in the next 32 days. Review working days and exceptions before retrying.";
  EXPECT_EQ(stored("nowhere").status, "blocked");
  EXPECT_EQ(stored("nowhere").error, text);
  EXPECT_EQ(store().get<OfficeTask>("task", "nowhere-task")->status, "blocked");
  EXPECT_EQ(records("failure"), std::vector<std::string>{text});
}

// Three ways a dependency can be unmet: dep is not verified, foreign is verified but belongs to
// another team, and "gone" does not exist. In each case the job just stays queued, so it can start
// later.
TEST_F(DispatchTest, DependenciesAndTheAttemptAllowance) {
  Team t = team("t");
  t.policy.task_attempts = 2;
  save(t);
  Team other = team("o");
  save(other);
  OfficeTask dep = task("dep", "t");
  OfficeTask foreign = task("foreign", "o");
  foreign.verified = true;
  ASSERT_TRUE(server::office::put_task(store(), foreign));
  OfficeTask waiting = task("waiting", "t", {"dep"});
  OfficeTask elsewhere = task("elsewhere", "t", {"foreign"});
  OfficeTask missing = task("missing", "t", {"gone"});
  Job w = queued("w", t, "t-a");
  w.task_id = "waiting";
  put_job(w);
  Job e = queued("e", t, "t-b");
  e.task_id = "elsewhere";
  put_job(e);
  Job m = queued("m", t, "t-lead");
  m.task_id = "missing";
  put_job(m);
  EXPECT_EQ(started(), std::vector<std::string>{});

  dep.verified = true;
  ASSERT_TRUE(server::office::put_task(store(), dep));
  // An earlier failed job of the same task with 2 attempts uses up the allowance of 2. With dep
  // now verified, w gets past the dependency check and is blocked on the allowance instead.
  Job tried = queued("tried", t, "t-a", "task", 1);
  tried.status = "failed";
  tried.attempts = 2;
  tried.task_id = "waiting";
  put_job(tried);
  started();
  EXPECT_EQ(stored("w").status, "blocked");
  EXPECT_EQ(stored("w").error, "Task attempt allowance reached; human review required");
  EXPECT_EQ(stored("e").status, "queued");
  EXPECT_EQ(stored("m").status, "queued");
}

// The circuit is stored per team and day, so the key must carry the day of kNow. The three jobs
// belong to three members, which leaves their kind as the difference between them.
TEST_F(DispatchTest, CircuitBlocksAllButSmoke) {
  Team t = team("t");
  save(t);
  ASSERT_TRUE(store().set_meta("circuit:t:2026-03-02", "open"));
  queued("work", t, "t-a");
  queued("smoke", t, "t-b", "smoke");
  queued("report", t, "t-lead", "report");
  EXPECT_EQ(started(), std::vector<std::string>{"smoke"});
  EXPECT_EQ(stored("work").status, "blocked");
  EXPECT_EQ(stored("work").error, "Failure circuit breaker is open; human correction and retry required");
  // A blocked report leaves the owner the coordinator's own report in its place.
  EXPECT_EQ(stored("report").status, "blocked");
  EXPECT_EQ(count("entities WHERE kind='review' AND id='fallback-report:t:manual'"), 1);
}

// "abc", "-1" and 2^64, one more than 64 bits can hold, count as 0, so a start writes "1". "+3"
// counts as 3: an allowance of 3 is used up and the stored text stays as it was, while an
// allowance of 4 permits one more start, which writes "4" without the sign.
TEST_F(DispatchTest, CountersThatDoNotParseCountAsZero) {
  struct Case {
    const char* stored;
    std::uint64_t allowance;
    bool starts;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"abc", 1, true, "1"}, {"-1", 1, true, "1"}, {"+3", 3, false, "+3"}, {"+3", 4, true, "4"},
      {"18446744073709551616", 1, true, "1"},  // beyond 64 bits
  };
  int n = 0;
  for (const auto& c : cases) {
    fresh(n);
    Team t = team("c" + std::to_string(n++));
    t.policy.member_daily_turns = c.allowance;
    save(t);
    // The parts are the team whose allowance counts, the member's home team, the member and the
    // day. For a team's own employee the first two are the same; for a guest they differ.
    const std::string key = "member-budget:" + t.id + ":" + t.id + ":" + t.id + "-a:2026-03-02";
    ASSERT_TRUE(store().set_meta(key, c.stored));
    queued(t.id + "-j", t, t.id + "-a");
    EXPECT_EQ(started().size(), c.starts ? 1u : 0u) << c.stored;
    EXPECT_EQ(meta(key), c.after) << c.stored;
    if (!c.starts) {
      EXPECT_EQ(stored(t.id + "-j").error, "Member execution allowance reached");
    }
  }
}

// An allowance of 0 refuses even the first turn of the day. The job is linked to both a task and a
// meeting, so one refusal shows all its effects: the job's error, the blocked task, the partial
// meeting and a single budget record.
TEST_F(DispatchTest, TeamAllowanceBlocksTaskMeetingAndRecordsIt) {
  Team t = team("t");
  t.limits.daily_turns = 0;
  save(t);
  task("job-task", "t");
  Meeting m = meeting("m", t, {"t-a"});
  Job j = queued("j", t, "t-a", "meeting_turn");
  j.task_id = "job-task";
  j.meeting_id = "m";
  put_job(j);
  EXPECT_EQ(started(), std::vector<std::string>{});
  EXPECT_EQ(stored("j").error, "Daily turn allowance reached");
  EXPECT_EQ(store().get<OfficeTask>("task", "job-task")->status, "blocked");
  EXPECT_TRUE(store().get<Meeting>("meeting", "m")->partial);
  EXPECT_EQ(records("budget"), std::vector<std::string>{"Daily turn allowance reached; work waits for CEO review"});
}

// A guest visit is granted on both sides: the host names the home team's member, and the home team
// names the host team together with the same member.
TEST_F(DispatchTest, GuestsCountAgainstTheirHomeTeam) {
  Team home = team("g");
  Team host = team("h");
  common::office::GuestGrant to_home;
  to_home.team_id = "g";
  to_home.member_id = "g-a";
  host.policy.guest_grants = {to_home};
  common::office::GuestGrant to_host;
  to_host.team_id = "h";
  to_host.member_id = "g-a";
  home.policy.guest_grants = {to_host};
  save(home);
  save(host);
  Meeting m = meeting("m", host, {"h-lead"});
  common::office::GuestInvitation invite;
  invite.team_id = "g";
  invite.member_id = "g-a";
  invite.reason = "Expert";
  m.draft.guests = {invite};
  m.draft.after_hours = true;
  ASSERT_TRUE(server::office::put_meeting(store(), m));
  // A guest's job belongs to the host team, while its member id, "guest:g:g-a", names the home
  // team and the member there.
  auto guest_turn = [&](const std::string& id) {
    Job j = queued(id, host, "guest:g:g-a", "meeting_turn");
    j.meeting_id = "m";
    put_job(j);
  };

  // The home team's daily allowance is spent: the guest's turn is blocked.
  ASSERT_TRUE(store().set_meta("budget:g:2026-03-02", "40"));
  guest_turn("spent");
  EXPECT_EQ(started(), std::vector<std::string>{});
  EXPECT_EQ(stored("spent").error, "Guest team's capacity, hours or execution allowance is unavailable");

  // Within its allowance the turn starts and both teams' counters move.
  ASSERT_TRUE(store().set_meta("budget:g:2026-03-02", "+7"));
  guest_turn("fine");
  EXPECT_EQ(started(), std::vector<std::string>{"fine"});
  // "+7" is read as 7 and written back as 8. One guest start moves four counters, the team's and
  // the member's on each side. The host's stand at 1, so the blocked turn before it was not
  // counted.
  EXPECT_EQ(meta("budget:g:2026-03-02"), "8");
  EXPECT_EQ(meta("member-budget:g:g:g-a:2026-03-02"), "1");
  EXPECT_EQ(meta("budget:h:2026-03-02"), "1");
  EXPECT_EQ(meta("member-budget:h:g:g-a:2026-03-02"), "1");
}

// Shows that the home team's slots limit its guests, wherever the work that fills those slots is
// done.
TEST_F(DispatchTest, AGuestWaitsWhileItsHomeTeamsSlotsAreFull) {
  // The home team "g" has one worker slot. What fills it: its own running job, or a running guest
  // turn of another of its members in a third team's meeting (which counts for the home team too).
  struct Case {
    const char* name;
    bool own_running;
    bool guest_running;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"home slot free", false, false, true},
      {"home job running", true, false, false},
      {"home member a guest elsewhere", false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fresh(100 + n++);
    Team home = team("g");
    home.limits.max_workers = 1;
    Team host = team("h");
    Team third = team("k");
    for (const char* member : {"g-a", "g-b"}) {
      common::office::GuestGrant grant;
      grant.team_id = "g";
      grant.member_id = member;
      host.policy.guest_grants.push_back(grant);
      third.policy.guest_grants.push_back(grant);
      // The home team's side of the grants. The same object is added twice, first for team h and
      // then, with the team id changed, for team k.
      common::office::GuestGrant back;
      back.team_id = "h";
      back.member_id = member;
      home.policy.guest_grants.push_back(back);
      back.team_id = "k";
      home.policy.guest_grants.push_back(back);
    }
    save(home);
    save(host);
    save(third);
    auto invite = [&](const std::string& id, const Team& t, const std::string& guest, std::string status) {
      Meeting m = meeting(id, t, {t.leader_id}, std::move(status));
      common::office::GuestInvitation invitation;
      invitation.team_id = "g";
      invitation.member_id = guest;
      invitation.reason = "Expert";
      m.draft.guests = {invitation};
      if (m.status == "in_progress") m.started_at = kNow - 1000;
      ASSERT_TRUE(server::office::put_meeting(store(), m));
    };
    invite("m", host, "g-a", "queued");
    // The leader runs this job, not g-a, so the full slot holds the guest back and not a busy
    // member.
    if (c.own_running) running("g-own", home, "g-lead");
    if (c.guest_running) {
      invite("elsewhere", third, "g-b", "in_progress");
      // The builder stores a plain task; the kind and the meeting are set afterwards to make it a
      // guest turn held in team k.
      Job busy = running("g-away", third, "guest:g:g-b");
      busy.kind = "meeting_turn";
      busy.meeting_id = "elsewhere";
      put_job(busy);
    }
    Job turn = queued("turn", host, "guest:g:g-a", "meeting_turn");
    turn.meeting_id = "m";
    put_job(turn);

    EXPECT_EQ(started(), c.starts ? std::vector<std::string>{"turn"} : std::vector<std::string>{}) << c.name;
    if (!c.starts) {
      // Skipped, not blocked: nothing about the job or either team's counters changed.
      EXPECT_EQ(stored("turn").status, "queued") << c.name;
      EXPECT_EQ(stored("turn").error, std::nullopt) << c.name;
      // The pattern matches both "budget:" and "member-budget:" keys, so it covers the team and
      // member counters of both teams.
      EXPECT_EQ(count("metadata WHERE key LIKE '%budget:%'"), 0) << c.name;
    }
  }
}

// Disabling the schedule ends the work that belongs to a workday; a job without a workday id is
// not touched by it.
TEST_F(DispatchTest, WorkdayJobsOfADisabledScheduleAreCancelled) {
  Team t = team("t");
  t.schedule.enabled = false;
  save(t);
  Job day = queued("day-job", t, "t-a");
  day.workday_id = "day:t:2026-03-02";
  put_job(day);
  queued("adhoc", t, "t-b");
  EXPECT_EQ(started(), std::vector<std::string>{"adhoc"}) << "work without a day still starts";
  EXPECT_EQ(stored("day-job").status, "cancelled");
  EXPECT_EQ(stored("day-job").error, "Automatic scheduling was disabled");
}

// The same office in two databases: one job started by dispatch in the first and by `start_job`
// in the second must leave the same rows, but for the lease's random part.
TEST_F(DispatchTest, StartJobWritesWhatADispatchStartWrites) {
  // Must build the same office on each call, since the test compares whole databases. The counters
  // start at "+4" and "2", so both ways of starting also have to read and rewrite existing values.
  auto build = [&](int n) {
    fresh(200 + n);
    Team home = team("g");
    Team host = team("h");
    common::office::GuestGrant grant;
    grant.team_id = "g";
    grant.member_id = "g-a";
    host.policy.guest_grants = {grant};
    grant.team_id = "h";
    home.policy.guest_grants = {grant};
    save(home);
    save(host);
    Meeting m = meeting("m", host, {"h-lead"});
    common::office::GuestInvitation invitation;
    invitation.team_id = "g";
    invitation.member_id = "g-a";
    invitation.reason = "Expert";
    m.draft.guests = {invitation};
    ASSERT_TRUE(server::office::put_meeting(store(), m));
    task("the-task", "h");
    ASSERT_TRUE(store().set_meta("budget:h:2026-03-02", "+4"));
    ASSERT_TRUE(store().set_meta("budget:g:2026-03-02", "2"));
  };
  // Rows of the database with every lease's random part cut off.
  auto rows = [&] {
    std::vector<std::string> out;
    // Each query has a fixed order, so two equal databases give equal lists. Records and outbox
    // events are read by seq, which makes their order of writing part of the comparison.
    for (const char* sql : {"SELECT key||'='||value FROM metadata ORDER BY key",
                            // An attribution's id is random; the teams are as built.
                            "SELECT kind||' '||CASE kind WHEN 'record_attribution' THEN '' ELSE id END||' '||status||"
                            "' '||payload FROM entities WHERE kind NOT IN ('team','team_revision') ORDER BY kind,id",
                            "SELECT kind||' '||COALESCE(job_id,'')||' '||content FROM records ORDER BY seq",
                            "SELECT kind FROM outbox ORDER BY seq"}) {
      auto got = store().db().query(sql);
      EXPECT_TRUE(got) << got.error();
      if (!got) continue;
      for (const auto& row : *got) {
        std::string text = row.at(0);
        // The text "host-test:" is 10 characters long and is followed by a 36-character UUID,
        // which is replaced wherever it occurs, also inside JSON payloads. The search then goes on
        // from the next position, so a replaced id is not found again.
        for (auto at = text.find("host-test:"); at != std::string::npos; at = text.find("host-test:", at + 1))
          text.replace(at + 10, 36, "<uuid>");
        out.push_back(text);
      }
    }
    return out;
  };
  const struct {
    const char* name;
    const char* member;
    const char* kind;
    bool in_meeting;
    bool with_task;
  } cases[] = {{"employee task", "h-a", "task", false, true},
               {"guest meeting turn", "guest:g:g-a", "meeting_turn", true, false}};
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> seen[2];
    for (int way = 0; way < 2; ++way) {
      // Both ways of both cases get a number of their own, so none of the four runs sees rows of
      // another.
      build(n++);
      Team host = *store().get<Team>("team", "h");
      Job j = queued("j", host, c.member, c.kind);
      if (c.in_meeting) j.meeting_id = "m";
      if (c.with_task) j.task_id = "the-task";
      put_job(j);
      if (way == 0) {
        EXPECT_EQ(started(), std::vector<std::string>{"j"}) << c.name;
      } else {
        // start_job makes none of dispatch's checks, so it gets the stored job directly. Using the
        // same kNow keeps the times in both databases equal.
        auto out = coordinator::start_job(store(), kHost, stored("j"), kNow);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, stored("j"));
      }
      seen[way] = rows();
    }
    EXPECT_EQ(seen[0], seen[1]) << c.name;
    // Two empty lists would also be equal; this makes sure there was something to compare.
    EXPECT_FALSE(seen[0].empty());
  }
  // The guest's start raised both teams' counters.
  EXPECT_EQ(meta("budget:h:2026-03-02"), "5");
  // The open store is the one from the last run, the guest turn started by start_job: the home
  // team goes from 2 to 3 and the host from 4 to 5.
  EXPECT_EQ(meta("budget:g:2026-03-02"), "3");
  EXPECT_EQ(meta("member-budget:g:g:g-a:2026-03-02"), "1");
}

// Starts from attempts 1 and a team counter of 4, so the raised values, 2 and 5, show that a start
// adds to what is stored and does not reset it.
TEST_F(DispatchTest, AStartWritesItsTenStepsInOrder) {
  Team t = team("t");
  save(t);
  task("the-task", "t");
  Job j = queued("j", t, "t-a");
  j.task_id = "the-task";
  j.attempts = 1;
  put_job(j);
  ASSERT_TRUE(store().set_meta("budget:t:2026-03-02", "4"));
  // Storing the team, task and job may already have produced events; the highest seq so far
  // separates those from the events of the start.
  auto before = store().db().query("SELECT COALESCE(MAX(seq),0) FROM outbox");
  ASSERT_TRUE(before);

  // Called directly and not through started(), because the returned job itself is checked,
  // including its equality with the stored row.
  auto out = coordinator::dispatch(store(), kHost, kNow);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  const Job& job = out->front();
  EXPECT_EQ(job, stored("j"));
  EXPECT_EQ(job.status, "running");
  EXPECT_EQ(job.started_at, kNow);
  EXPECT_EQ(job.attempts, 2u);
  ASSERT_TRUE(job.lease_id);
  EXPECT_TRUE(job.lease_id->starts_with("host-test:"));
  EXPECT_EQ(job.lease_id->size(), std::string("host-test:").size() + 36);
  EXPECT_EQ(job.lease_until, kNow + 15000);
  EXPECT_EQ(meta("stopped:j"), "");
  // The entity id is the job id and the attempt number. The payload repeats the lease id as its
  // ownership_fence, which ties this attempt to the one lease it ran under.
  EXPECT_EQ(payload("attempt", "j:2"),
            R"({"attempt":2,"member_id":"t-a","outcome":"running; not evidence of completion","ownership_fence":")" +
                *job.lease_id + R"(","purpose":"task","run_id":"j","started_at":1772445600000,"team_id":"t"})");
  EXPECT_EQ(meta("member-budget:t:t:t-a:2026-03-02"), "1");
  EXPECT_EQ(meta("budget:t:2026-03-02"), "5");
  EXPECT_EQ(store().get<OfficeTask>("task", "the-task")->status, "in_progress");
  EXPECT_EQ(records("attempt"),
            std::vector<std::string>{"Started task attempt 2 using a durable employee reservation"});
  EXPECT_EQ(meta("last_dispatch_team"), "t");
  // The stored changes reach the event feed in the order they were made.
  auto kinds = store().db().query("SELECT kind FROM outbox WHERE seq>? ORDER BY seq", {before->front().at(0)});
  ASSERT_TRUE(kinds);
  std::vector<std::string> order;
  for (const auto& row : *kinds) order.push_back(row.at(0));
  // Four events for the whole start: the writes to metadata, such as the counters and the last
  // served team, add none to the feed.
  EXPECT_EQ(order, (std::vector<std::string>{"job", "attempt", "task", "record"}));
}

// The check-in is assigned to t-a while t-lead is the leader, which is the state a change of
// leader leaves behind. The job is cancelled, not kept for later.
TEST_F(DispatchTest, AChangedLeaderCancelsTheOldLeadersCheckIn) {
  Team t = team("t");
  save(t);
  Job review = queued("review", t, "t-a", "leader_review");
  EXPECT_EQ(started(), std::vector<std::string>{});
  EXPECT_EQ(stored("review").status, "cancelled");
  EXPECT_EQ(stored("review").error, "Appointed leader changed");
}

// Unlike a queued job that fails a check, this makes the whole call fail: q belongs to another,
// enabled member and does not start either. The caller then has to roll the tick back.
TEST_F(DispatchTest, ARunningJobOfADisabledMemberStopsAllDispatch) {
  Team t = team("t");
  save(t);
  running("r", t, "t-b");
  queued("q", t, "t-a");
  // The job is stored while its member is still enabled; the member is disabled afterwards and the
  // team saved under a new revision. The test counts on index 2 being t-b.
  t.members[2].enabled = false;
  t.revision = 2;
  save(t);
  // Calls dispatch directly, since started() would report the expected error as a failure.
  auto out = coordinator::dispatch(store(), kHost, kNow);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Employee is not an enabled member of this team");
}

}  // namespace
