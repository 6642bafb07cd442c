/*
 * Checks the shared office actions and rules with inputs whose results can be worked out by hand.
 * The rules that need no records are called directly; the actions that write run on the fixture's
 * store, and what they wrote is read back as typed records and as raw columns through SQL. The
 * columns matter because status, at, occurrence and parent_id are stored beside the payload. When
 * a query yields several rows, sql() joins them with a space, which the expected strings rely on.
 */
#include "server/office/actions.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/office_store_fixture.h"

namespace server::office {
namespace {

using common::office::Record;

class ActionsTest : public qm_testing::OfficeStoreTest {
 protected:
  Job stored_job(std::string_view id) { return store().get<Job>("job", id).value(); }
  // ifnull is needed because joining NULL with || makes the whole SQL text NULL, so a record
  // without a job would lose its kind and content too. Ordering by seq shows the records as
  // appended.
  std::string records() { return sql("SELECT kind||':'||ifnull(job_id,'')||':'||content FROM records ORDER BY seq"); }
};

TEST(Bounded, CountsTrimmedCharactersAndRefusesNul) {
  struct Case {
    std::string text;
    std::uint64_t min, max;
    bool ok;
  };
  std::string accented;
  // Each é is one character in two bytes, so the text ends with 160 characters in 320 bytes. A
  // limit that counted bytes would refuse it.
  for (int i = 0; i < 160; ++i) accented += "\xc3\xa9";
  // After trimming, "  ab  " counts 2 characters and passes a maximum of 2. The text with a NUL is
  // built with an explicit length, because a plain literal would stop at the NUL and leave just
  // "a".
  const Case cases[] = {
      {"   ", 1, 160, false},
      {"\u00a0\u3000", 1, 160, false},  // no-break and ideographic spaces are white space too
      {"  ab  ", 1, 2, true},
      {"abc", 1, 2, false},
      {std::string("a\0b", 3), 1, 160, false},
      {std::string(160, 'x'), 1, 160, true},
      {std::string(161, 'x'), 1, 160, false},
      {accented, 1, 160, true},
      {accented + "\xc3\xa9", 1, 160, false},
      {"", 0, 5, true},
  };
  for (const Case& c : cases) {
    auto result = bounded(c.text, c.min, c.max, "Assignment title");
    EXPECT_EQ(result.has_value(), c.ok) << c.text.size();
    if (!result) {
      EXPECT_EQ(result.error(),
                "Assignment title must contain " + std::to_string(c.min) + "\u2013" + std::to_string(c.max) +
                    " characters");
    }
  }
}

TEST(Members, FirstEnabledMatchWinsAndStateMustBeActive) {
  // The disabled m1 stands before the enabled one, so a lookup that stopped at the first matching
  // id would refuse a member who can work.
  const std::vector<Member> roster = {qm_testing::OfficeStoreTest::member("m1", "Off", false),
                                      qm_testing::OfficeStoreTest::member("m1", "On"),
                                      qm_testing::OfficeStoreTest::member("m2", "Gone", false)};
  EXPECT_EQ(member(roster, "m1").value().name, "On");
  EXPECT_EQ(member(roster, "m2").error(), "Employee is not an enabled member of this team");
  EXPECT_EQ(member(roster, "M1").error(), "Employee is not an enabled member of this team");
  Team team;
  team.state = "paused";
  EXPECT_EQ(active(team).error(), "Team is paused");
  team.state = "active";
  EXPECT_TRUE(active(team));
}

TEST(Identifiers, AreVersion4UuidsAfterThePrefix) {
  const std::regex form("event-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = id("event"), b = id("event");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(Clock, BeforeTheEpochIsZero) {
  {
    // now() is unsigned, so -5 passed through unchanged would wrap to 18446744073709551611 and
    // look like a far future time. The braces end this replacement clock before the next one
    // begins.
    TestClock clock([] { return std::int64_t{-5}; });
    EXPECT_EQ(now(), 0u);
  }
  {
    TestClock clock([] { return std::int64_t{1234}; });
    EXPECT_EQ(now(), 1234u);
  }
  EXPECT_GT(now(), 1'700'000'000'000u);
  // The literal is split because \xff followed by b would be read as one longer hex escape. The
  // lone byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(invocation_path(std::filesystem::path("/w/a\xff" "b")), "/w/a\xef\xbf\xbd" "b");
}

TEST(OfficeHours, WindowEdgesAndOvernight) {
  Team team = qm_testing::OfficeStoreTest::team();  // UTC, 08:30-18:30 Monday to Friday
  // The two times are 36000000 ms apart, the ten hours from 08:30 to 18:30. The window includes
  // its first millisecond and excludes its end, so the closing time itself is already outside.
  const std::uint64_t monday_open = 1790584200000, monday_close = 1790620200000;
  EXPECT_TRUE(in_hours(team, monday_open).value());
  EXPECT_FALSE(in_hours(team, monday_open - 1).value());
  EXPECT_TRUE(in_hours(team, monday_close - 1).value());
  EXPECT_FALSE(in_hours(team, monday_close).value());

  team.schedule.start = "22:00";
  team.schedule.end = "06:00";
  team.schedule.end_day_offset = 1;
  // Tuesday's own window opens at 22:00, so 01:00 counts only because Monday's window runs on to
  // Tuesday 06:00. The end stays excluded here too.
  const std::uint64_t tuesday_one_am = 1790643600000, tuesday_six_am = 1790661600000;
  EXPECT_TRUE(in_hours(team, tuesday_one_am).value());
  EXPECT_FALSE(in_hours(team, tuesday_six_am).value());
  // A window that cannot be formed is no window, not an error; a zone the office lacks is one.
  team.schedule.end = "22:00";
  team.schedule.end_day_offset = 0;
  EXPECT_FALSE(in_hours(team, tuesday_one_am).value());
  team.schedule.timezone = "Mars/Olympus";
  EXPECT_EQ(in_hours(team, tuesday_one_am).error(), "Timezone is not supported by this host.");
}

TEST_F(ActionsTest, QueueJobOncePerOccurrenceForEnabledMembersOnly) {
  Team team = this->team();
  team.members.push_back(member("m3", "Cy", false));
  // The due time 77 and the creation time 70 differ so that the at column checked below shows
  // which one it takes: the due time.
  auto queued = queue_job(store(), team, "m1", "task", "meeting-1", std::nullopt, "day-1", 4, "Do", 77, "occ-1", 70);
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(stored_job(queued->id), *queued);
  EXPECT_EQ((queued->status + "|" + std::to_string(queued->attempts) + "|" + queued->team_id), "queued|0|team-1");
  EXPECT_EQ(sql("SELECT status||'|'||at||'|'||occurrence||'|'||parent_id FROM entities WHERE kind='job'"),
            "queued|77|occ-1|meeting-1");

  EXPECT_EQ(queue_job(store(), team, "m1", "task", {}, {}, {}, 0, "Do", 1, "occ-1", 1).error(),
            "This work occurrence already exists");
  // A disabled member, an unknown id and a guest id get the same refusal, and the count below
  // shows that no row was left behind.
  for (const char* who : {"m3", "m404", "guest:team-2:g1"}) {
    EXPECT_EQ(queue_job(store(), team, who, "task", {}, {}, {}, 0, "Do", 1, "occ-2", 1).error(),
              "Employee is not an enabled member of this team")
        << who;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='job'"), "1");

  Guest guest{this->team("team-2"), member("g1", "Gia")};
  auto turn = queue_guest_job(store(), team, guest, "meeting_turn", "meeting-1", std::nullopt, 1, "Speak", 5, "occ-g", 5);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->member_id, "guest:team-2:g1");
  EXPECT_EQ(turn->meeting_id, "meeting-1");
  EXPECT_EQ(queue_guest_job(store(), team, guest, "meeting_turn", "meeting-1", {}, 1, "Speak", 5, "occ-g", 5).error(),
            "This work occurrence already exists");
}

TEST_F(ActionsTest, CreateTaskQueuesItsFirstJobAtOnce) {
  const Team team = this->team();
  // The due time 9000000 and the creation time 500 are far apart to show where each goes: the task
  // keeps the first, and its job is due at the second.
  auto task = create_task(store(), team, "m2", "  Plan  ", "Write it", 9'000'000, std::nullopt, "day-1", 500, "occ-t");
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(store().get<OfficeTask>("task", task->id).value(), *task);
  EXPECT_EQ(task->title, "  Plan  ");
  EXPECT_EQ((task->status + "|" + std::to_string(task->priority)), "open|2");
  EXPECT_EQ(task->due_at, 9'000'000u);
  EXPECT_TRUE(task->acceptance == common::office::Acceptance{});
  // The task's occurrence column holds its own id, while the caller's key occ-t goes to the job.
  // With no meeting given, the workday is the parent.
  EXPECT_EQ(sql("SELECT status||'|'||at||'|'||occurrence||'|'||parent_id FROM entities WHERE kind='task'"),
            "open|500|" + task->id + "|day-1");
  auto jobs = store().list<Job>("job", "team-1", store::kAll).value();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ((jobs[0].kind + "|" + jobs[0].member_id + "|" + jobs[0].occurrence_key), "task|m2|occ-t");
  EXPECT_EQ(jobs[0].task_id, task->id);
  EXPECT_EQ(jobs[0].due_at, 500u);
  EXPECT_EQ(jobs[0].instruction, "Write it");

  EXPECT_EQ(create_task(store(), team, "m1", " ", "x", {}, {}, {}, 1, "o2").error(),
            "Assignment title must contain 1\u2013160 characters");
  EXPECT_EQ(create_task(store(), team, "m1", "t", "", {}, {}, {}, 1, "o3").error(),
            "Assignment instructions must contain 1\u201316000 characters");
  EXPECT_EQ(create_task(store(), team, "guest:team-2:g1", "t", "x", {}, {}, {}, 1, "o4").error(),
            "Employee is not an enabled member of this team");
}

TEST_F(ActionsTest, CancelJobByStatusAttemptsAndTask) {
  ASSERT_TRUE(put_job(store(), job("done", "completed")));
  // Cancelling a finished job succeeds without changing its status or adding an audit record.
  ASSERT_TRUE(cancel_job(store(), "done", "stop", 900));
  EXPECT_EQ(stored_job("done").status, "completed");
  EXPECT_EQ(records(), "");
  EXPECT_EQ(cancel_job(store(), "job-404", "stop", 900).error(), "job not found");

  ASSERT_TRUE(put_job(store(), job("fresh")));
  ASSERT_TRUE(cancel_job(store(), "fresh", "stop", 900));
  Job fresh = stored_job("fresh");
  EXPECT_EQ((fresh.status + "|" + fresh.error.value_or("-")), "cancelled|stop");
  EXPECT_EQ(fresh.finished_at, 900u);
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='attempt'"), "0");

  // The task starts as reported_done to show that cancelling its job blocks it even after a result
  // was reported.
  ASSERT_TRUE(put_task(store(), task("task-1", "reported_done")));
  Job started = job("started", "running");
  started.attempts = 3;
  started.started_at = 800;
  started.usage = "tokens=5";
  started.task_id = "task-1";
  started.meeting_id = "meeting-1";
  ASSERT_TRUE(put_job(store(), started));
  ASSERT_TRUE(cancel_job(store(), "started", "owner said so", 950));
  // The attempt id joins the job id and its attempts count, here started:3. The payload is
  // compared as exact text, so its field names and their sorted order are part of the check.
  EXPECT_EQ(sql("SELECT id||'|'||status||'|'||at||'|'||payload FROM entities WHERE kind='attempt'"),
            R"(started:3|cancelled|950|{"attempt":3,"finished_at":950,"outcome":"cancelled; previously submitted )"
            R"(effects remain recorded","ownership_fence":null,"raw_usage":"tokens=5","reason":"owner said so",)"
            R"("run_id":"started","started_at":800})");
  const OfficeTask blocked = store().get<OfficeTask>("task", "task-1").value();
  EXPECT_EQ(blocked.status, "blocked");
  EXPECT_EQ(blocked.updated_at, 950u);
  EXPECT_EQ(records(), "cancellation:fresh:stop cancellation:started:owner said so");
  EXPECT_EQ(sql("SELECT meeting_id||'|'||member_id||'|'||at FROM records WHERE job_id='started'"), "meeting-1|m1|950");
  // A second cancel is a no-op.
  ASSERT_TRUE(cancel_job(store(), "started", "again", 990));
  EXPECT_EQ(sql("SELECT count(*) FROM records"), "2");
}

TEST_F(ActionsTest, CancelMeetingLeavesFinishedOnesAndFinishedJobs) {
  // partial is an end state for cancelling, so the call succeeds and the meeting stays as it was.
  ASSERT_TRUE(put_meeting(store(), meeting("partial", "partial")));
  ASSERT_TRUE(cancel_meeting(store(), "partial", "stop", 5));
  EXPECT_EQ(store().get<Meeting>("meeting", "partial").value().status, "partial");

  ASSERT_TRUE(put_meeting(store(), meeting("meeting-1", "queued")));
  const char* statuses[] = {"queued", "running", "response_saved", "completed"};
  for (const char* status : statuses) {
    Job j = job(std::string("j-") + status, status);
    j.meeting_id = "meeting-1";
    ASSERT_TRUE(put_job(store(), j));
  }
  ASSERT_TRUE(cancel_meeting(store(), "meeting-1", "called off", 60));
  const Meeting m = store().get<Meeting>("meeting", "meeting-1").value();
  EXPECT_EQ((m.status + "|" + m.minutes.value_or("-")), "cancelled|called off");
  EXPECT_EQ(m.finished_at, 60u);
  EXPECT_EQ(sql("SELECT id||'='||status FROM entities WHERE kind='job' ORDER BY id"),
            "j-completed=completed j-queued=cancelled j-response_saved=cancelled j-running=cancelled");
}

TEST_F(ActionsTest, CancelTeamTakesJobsBeforeMeetingsAndOnlyItsOwn) {
  ASSERT_TRUE(put_meeting(store(), meeting("meeting-1", "in_progress", 1)));
  Job in_meeting = job("j-meeting", "queued", 50);
  in_meeting.meeting_id = "meeting-1";
  ASSERT_TRUE(put_job(store(), in_meeting));
  ASSERT_TRUE(put_job(store(), job("j-alone", "response_saved", 40)));
  ASSERT_TRUE(put_job(store(), job("j-other", "queued", 30, "team-2")));
  // Marks the outbox position before the call, so that rows written by the set-up above stay out
  // of the order check.
  const std::string mark = sql("SELECT max(seq) FROM outbox");
  ASSERT_TRUE(cancel_team(store(), "team-1", "closing", 70));
  // j-meeting appears once: the job pass cancels it first, and the meeting pass then finds it
  // already cancelled and leaves it alone.
  EXPECT_EQ(sql("SELECT kind||':'||entity_id FROM outbox WHERE seq>? AND kind IN ('job','meeting') ORDER BY seq",
                {mark}),
            "job:j-meeting job:j-alone meeting:meeting-1");
  EXPECT_EQ(stored_job("j-other").status, "queued");
  EXPECT_EQ(store().get<Meeting>("meeting", "meeting-1").value().status, "cancelled");
}

TEST_F(ActionsTest, AuditCutsCharactersNotBytes) {
  std::string long_text;
  for (int i = 0; i < 70000; ++i) long_text += "\xc3\xa9";
  ASSERT_TRUE(audit(store(), "team-1", std::nullopt, "m1", std::nullopt, "note", long_text, 42));
  // 70000 characters of two bytes each are cut to 64000 characters, which is 128000 bytes; a cut
  // by bytes would have left 64000.
  const std::string stored = sql("SELECT content FROM records");
  EXPECT_EQ(stored.size(), 128000u);
  EXPECT_EQ(sql("SELECT (id LIKE 'event-%')||'|'||ifnull(meeting_id,'')||'|'||member_id||'|'||at FROM records"),
            "1||m1|42");
}

TEST_F(ActionsTest, OwnerOnlyReviews) {
  Job report = job("job-report");
  report.kind = "report";
  ASSERT_TRUE(put_job(store(), report));
  ASSERT_TRUE(put_job(store(), job("job-work")));
  struct Case {
    const char* id;
    const char* kind;
    const char* job_id;
    bool owner_only;
  };
  // Without a job_id the job is taken from the review id. In decision:job-work:x:y it is the text
  // between the first and the last colon, job-work:x, which is not stored, so the owner must
  // decide. An id that yields no job is not owner-only, and a job_id that is set wins over the id.
  const Case cases[] = {
      {"any", "report", nullptr, true},
      {"output-review:job-gone", "output", nullptr, true},
      {"output-review:job-work", "output", nullptr, false},
      {"output-review:job-report", "output", nullptr, true},
      {"decision:job-work:x:y", "decision", nullptr, true},  // job "job-work:x" is not stored
      {"decision:job-work:1", "decision", nullptr, false},
      {"artifact-review:job-report:3", "artifact", nullptr, true},
      {"artifact-review:job-work", "artifact", nullptr, false},  // no colon: no job
      {"artifact-review:job-work", "artifact", "job-report", true},
      {"plain", "output", nullptr, false},
  };
  for (const Case& c : cases) {
    Review review;
    review.id = c.id;
    review.kind = c.kind;
    if (c.job_id) review.job_id = c.job_id;
    EXPECT_EQ(ceo_only_review(store(), review).value(), c.owner_only) << c.id;
  }
}

TEST_F(ActionsTest, LatestProgressOfRunningJobs) {
  // run-b runs without a progress record, and idle has a record without running; neither may
  // appear in the result.
  std::vector<Job> jobs = {job("run-a", "running"), job("run-b", "running"), job("idle", "queued")};
  for (const auto& [id, content, at] : {std::tuple{"run-a", "first", "1"}, std::tuple{"run-a", "second", ""},
                                        std::tuple{"idle", "queued one", "3"}}) {
    ASSERT_TRUE(store().db().exec(
        "INSERT INTO records(id,team_id,job_id,kind,at,content) VALUES(?,'team-1',?,'progress',?,?)",
        {std::string(id) + content, id, at, content}));
  }
  auto progress = latest_progress(store(), jobs);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(common::json::write_canonical(*progress), R"({"run-a":{"message":"second","timestamp":null}})");
}

}  // namespace
}  // namespace server::office
