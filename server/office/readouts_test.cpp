/*
 * Checks the four read-outs against a real store supplied by the fixture, mostly by comparing
 * written JSON or counts joined into one string. The feed tests fill the outbox by SQL, while the
 * others store typed entities and then call the read-out. Retention tests share a fixed clock and
 * policy, so each cutoff is a known number and rows can sit exactly on it or one millisecond
 * before it. Some tests damage a stored payload at their end, because later reads of that team
 * then fail.
 */
#include "server/office/readouts.h"

#include <gtest/gtest.h>

#include <string>

#include "server/office/actions.h"
#include "tests/support/office_store_fixture.h"

namespace server::office::operations {
namespace {

using common::json::Value;
using common::office::Approval;
using common::office::Source;

constexpr std::uint64_t kDay = 86'400'000;

// Base for all tests here. It adds feed paging, bulk outbox rows and approval builders to the
// store fixture; the derived classes add the calls for retention and for report facts.
class ReadoutsTest : public qm_testing::OfficeStoreTest {
 protected:
  Value feed(std::uint64_t after, std::uint64_t limit) {
    auto page = events(store().db(), after, limit);
    EXPECT_TRUE(page) << page.error();
    return page ? *page : Value();
  }
  // The ASSERT needs a void function and on failure leaves only this helper, not the calling test.
  void fill_outbox(int rows) {
    // Adds events e1 to eN with times 1 to N. The row count is passed as a string, so the CAST
    // matters: SQLite sorts any integer below any text, and a bound compared as text would never
    // stop the recursion.
    ASSERT_TRUE(store().db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<CAST(? AS INTEGER)) "
        "INSERT INTO outbox(team_id,kind,entity_id,at) SELECT 'team-1','job','e'||i,i FROM n",
        {std::to_string(rows)}));
  }
  static std::string text(const Value& v) { return common::json::write_canonical(v); }

  Approval approval(std::string id, std::string status, std::uint64_t at) {
    Approval a;
    a.id = std::move(id);
    a.team_id = "team-1";
    a.operation = "publish";
    a.payload_hash = "h";
    a.status = std::move(status);
    a.created_at = at;
    a.expires_at = at + 1;
    return a;
  }
  // The status goes in twice, inside the approval and as its own argument, because retain filters
  // on the status column while report_facts reads the decoded approval.
  void put(const Approval& a) {
    ASSERT_TRUE(store().put("approval", a.id, a.team_id, a.status, a.created_at, a.id, a));
  }
};

// Covers both ends of the clamp with 250 events: limit 0 yields 1, limit 1000 yields 200, and from
// position 240 only the last 10 remain.
TEST_F(ReadoutsTest, FeedPagesClampAndTellWhenToRefresh) {
  EXPECT_EQ(text(feed(0, 10)), R"({"cursor":0,"events":[],"high_watermark":0,"refresh_required":false})");
  fill_outbox(250);
  EXPECT_EQ(feed(0, 0).find("events")->size(), 1u);
  EXPECT_EQ(feed(0, 1000).find("events")->size(), 200u);
  EXPECT_EQ(feed(240, 1000).find("events")->size(), 10u);
  EXPECT_EQ(text(feed(249, 5)),
            R"({"cursor":250,"events":[{"entity_id":"e250","kind":"job","sequence":250,"team_id":"team-1",)"
            R"("timestamp":250}],"high_watermark":250,"refresh_required":false})");
  // Position 250 is exactly the end, so the page is empty with no refresh. Position 900 lies
  // beyond it: the cursor comes back unchanged and a refresh is asked for.
  EXPECT_EQ(text(feed(250, 5)), R"({"cursor":250,"events":[],"high_watermark":250,"refresh_required":false})");
  EXPECT_EQ(text(feed(900, 5)), R"({"cursor":900,"events":[],"high_watermark":250,"refresh_required":true})");
  // A time that is not a number must turn into null while the rest of the event is still served.
  ASSERT_TRUE(store().db().exec("UPDATE outbox SET at='later' WHERE seq=250"));
  EXPECT_TRUE(feed(249, 1).find("events")->as_array()[0].find("timestamp")->is_null());
}

// Sets the clock at day 100 with 10 days for activity and 20 for finished work, so the cutoffs
// fall on day 90 and day 80.
class RetentionTest : public ReadoutsTest {
 protected:
  static constexpr std::uint64_t kNow = 100 * kDay;
  void SetUp() override {
    ReadoutsTest::SetUp();
    Team t = team();
    t.policy.retention.activity_days = 10;
    t.policy.retention.completed_work_days = 20;
    ASSERT_TRUE(put_team(store(), t));
  }
  Value run() {
    auto result = retain(store(), "team-1", kNow);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Value();
  }
};

// Walks through the blockers one at a time, clearing each before adding the next, so that every
// refusal has a single cause.
TEST_F(RetentionTest, UnfinishedWorkAndPendingDecisionsRefuse) {
  const std::string refused = R"({"pruned":0,"reason":"Unfinished work or pending review protects team evidence"})";
  // Reported done but unverified still counts as unfinished. Setting verified on the same task is
  // enough to lift the refusal.
  OfficeTask done = task("done", "reported_done");
  ASSERT_TRUE(put_task(store(), done));
  EXPECT_EQ(text(run()), refused);
  done.verified = true;
  ASSERT_TRUE(put_task(store(), done));
  ASSERT_TRUE(put_task(store(), task("dropped", "cancelled")));
  // An open task of another team must not block this one, since the guard looks only at the team
  // being compacted.
  ASSERT_TRUE(put_task(store(), task("elsewhere", "open", 1, "team-2")));
  EXPECT_EQ(run().find("evidence_retained")->as_bool(), true);

  put(approval("approval-1", "pending", 5));
  EXPECT_EQ(text(run()), refused);
  // Storing the approval again under the same id settles it, which leaves the pending review as
  // the only reason for the next refusal.
  put(approval("approval-1", "approved", 5));
  Review review;
  review.id = "review-1";
  review.team_id = "team-1";
  review.status = "pending";
  ASSERT_TRUE(put_review(store(), review));
  EXPECT_EQ(text(run()), refused);
  // Four runs so far, of which one passed the guards, so there is exactly one audit entry.
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='retention'"), "1");  // refusals write nothing
  EXPECT_EQ(retain(store(), "team-404", kNow).error(), "team not found");
}

// Places rows and jobs on both sides of each cutoff, then runs twice to show that marked content
// is neither changed nor counted again.
TEST_F(RetentionTest, CutoffsAreStrictAndASecondRunFindsNothing) {
  const std::uint64_t activity = kNow - 10 * kDay, work = kNow - 20 * kDay;
  struct Row {
    const char* id;
    const char* kind;
    std::uint64_t at;
    const char* content;
    bool pruned;
  };
  // Two rows qualify: one a millisecond before day 90 and one from the very start. The others each
  // fail one condition: a time equal to the cutoff, a kind that is not pruned, or content already
  // marked.
  const Row rows[] = {
      {"old-progress", "progress", activity - 1, "step", true},
      {"old-attempt", "attempt", 1, "try", true},
      {"edge-progress", "progress", activity, "step", false},
      {"old-note", "note", 1, "keep", false},
      {"marked", "progress", 1, "[Retention gap: earlier]", false},
  };
  for (const Row& r : rows) ASSERT_TRUE(store().append(record(r.id, r.kind, r.at, r.content)));

  struct JobCase {
    const char* id;
    const char* status;
    std::optional<std::uint64_t> finished_at;
    std::optional<std::string> result;
    bool compacted;
  };
  // Three jobs qualify, one for each terminal status, and the cancelled one shows that an empty
  // result is still replaced. The rest are held back by a finish exactly on day 80, a status that
  // is not terminal, a missing result, or an existing marker.
  const JobCase jobs[] = {
      {"completed-old", "completed", work - 1, "long answer", true},
      {"failed-old", "failed", 5, "partial", true},
      {"cancelled-old", "cancelled", 5, "", true},
      {"completed-edge", "completed", work, "answer", false},
      {"running-old", "running", 5, "answer", false},
      {"no-result", "completed", 5, std::nullopt, false},
      {"already", "completed", 5, "[Retention gap: done]", false},
  };
  for (const JobCase& c : jobs) {
    Job j = job(c.id, c.status);
    j.finished_at = c.finished_at;
    j.result = c.result;
    ASSERT_TRUE(put_job(store(), j));
  }

  EXPECT_EQ(text(run()),
            R"({"evidence_retained":true,"note":"Configured routine diagnostics and redundant terminal responses )"
            R"(were compacted. Original evidence and review records are preserved.","pruned":2,)"
            R"("terminal_copies_compacted":3})");
  EXPECT_EQ(kJobRetentionMarker.size(), 119u);
  // Compares stored content with the header's constant, which catches any drift between
  // kRecordRetentionMarker and the copy of its text inside the SQL.
  for (const Row& r : rows) {
    EXPECT_EQ(sql("SELECT content FROM records WHERE id=?", {r.id}),
              r.pruned ? std::string(kRecordRetentionMarker) : std::string(r.content))
        << r.id;
  }
  for (const JobCase& c : jobs) {
    const Job stored = store().get<Job>("job", c.id).value();
    EXPECT_EQ(stored.result, c.compacted ? std::optional<std::string>(kJobRetentionMarker) : c.result) << c.id;
  }
  // The audit entry carries the time passed to retain, not the wall clock, which is why its exact
  // value can be checked.
  EXPECT_EQ(sql("SELECT content||'|'||at FROM records WHERE kind='retention'"),
            "Routine diagnostics pruned: 2; terminal run response copies compacted: 3; evidence, task history, "
            "approvals, sources and artifacts retained|" + std::to_string(kNow));

  const Value again = run();
  EXPECT_EQ(again.find("pruned")->as_uint(), 0u);
  EXPECT_EQ(again.find("terminal_copies_compacted")->as_uint(), 0u);
  // The second run changed nothing and still wrote its own audit entry.
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='retention'"), "2");
}

// 4,000,000,000 days come to 345,600,000,000,000,000 ms, which fits in 64 bits but is far more
// than the 8,640,000,000 ms of kNow. The cutoff is therefore 0, and even a record and a job at
// time 0 are not older than that. A wrapped subtraction would have compacted both.
TEST_F(RetentionTest, DaysBeyondTheEpochPruneNothing) {
  Team t = store().get<Team>("team", "team-1").value();
  t.policy.retention.activity_days = 4'000'000'000u;
  t.policy.retention.completed_work_days = 4'000'000'000u;
  ASSERT_TRUE(put_team(store(), t));
  ASSERT_TRUE(store().append(record("old", "progress", 0, "step")));
  Job j = job("j", "completed");
  j.finished_at = 0;
  j.result = "r";
  ASSERT_TRUE(put_job(store(), j));
  const Value result = run();
  EXPECT_EQ(result.find("pruned")->as_uint(), 0u);
  EXPECT_EQ(result.find("terminal_copies_compacted")->as_uint(), 0u);
}

// Jobs b and a share time 5 and are stored in reverse, so only the id can put a first; c comes
// before both through its earlier time. The receipt and the profile revision must not show up,
// while the team_revision row that comes with put_team does.
TEST_F(ReadoutsTest, ExportLeavesOutReceiptsAndOrdersByKindTimeId) {
  ASSERT_TRUE(put_team(store(), team()));
  ASSERT_TRUE(put_job(store(), job("b", "queued", 5)));
  ASSERT_TRUE(put_job(store(), job("a", "queued", 5)));
  ASSERT_TRUE(put_job(store(), job("c", "queued", 1)));
  ASSERT_TRUE(store().put_value("receipt", "r", "team-1", "completed", 1, "r", Value::object()));
  ASSERT_TRUE(store().put_value("profile_revision", "p", "team-1", "saved", 1, "p", Value::object()));
  auto doc = export_team(store(), "team-1");
  ASSERT_TRUE(doc) << doc.error();
  std::string order;
  for (const Value& e : doc->find("entities")->as_array()) {
    order += e.find("kind")->as_string() + ":" + e.find("record")->find("id")->as_string() + " ";
  }
  EXPECT_EQ(order, "job:c job:a job:b team:team-1 team_revision:team-1 ");
  EXPECT_EQ(text(*doc->find("records")), "[]");
  EXPECT_EQ(doc->find("schema")->as_uint(), 3u);

  // Cuts one payload short to show that the export fails as a whole, with an error that names the
  // kind and id of the bad row.
  ASSERT_TRUE(store().db().exec("UPDATE entities SET payload='{oops' WHERE id='a'"));
  EXPECT_EQ(export_team(store(), "team-1").error(), "job a: key must be a string at line 1 column 2");
}

// Adds the report call, with the workday optional, and a short reader for numeric fields.
class FactsTest : public ReadoutsTest {
 protected:
  Value facts(std::optional<std::string_view> day = std::nullopt) {
    auto out = report_facts(store(), "team-1", day);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : Value();
  }
  static std::uint64_t n(const Value& v, std::string_view key) { return v.find(key)->as_uint(); }
};

TEST_F(FactsTest, EmptyTeamAndUnknownTeam) {
  const Value empty = facts();
  EXPECT_EQ((std::to_string(n(empty, "runs")) + std::to_string(n(empty, "attempts"))), "00");
  // With no jobs there were no attempts and no completed runs, so both flags are true.
  EXPECT_TRUE(empty.find("no_work_occurred")->as_bool());
  EXPECT_TRUE(empty.find("no_results_completed")->as_bool());
  EXPECT_EQ(text(*empty.find("scope")),
            R"({"task_counts":"current team inventory, including carryover","team_id":"team-1","workday_id":null})");
  EXPECT_EQ(n(empty, "detail_limit"), 64u);
}

// Stores 70 pending approvals and 70 sources, timed 100 to 169. The newest 64 run from 169 down to
// 106, while the approval count must still say 70.
TEST_F(FactsTest, CountsAreExactAndListsKeepTheNewest64) {
  ASSERT_TRUE(store().transaction([&](Store& s) -> std::expected<void, std::string> {
    for (int i = 0; i < 70; ++i) {
      Approval a = approval("ap-" + std::to_string(100 + i), "pending", 100 + i);
      if (auto ok = s.put("approval", a.id, a.team_id, a.status, a.created_at, a.id, a); !ok) return ok;
    }
    for (int i = 0; i < 70; ++i) {
      Source src;
      src.id = "src-" + std::to_string(100 + i);
      src.title = "t";
      if (auto ok = s.put("source", src.id, "team-1", "approved_input", 100 + i, src.id, src); !ok) return ok;
    }
    return {};
  }));
  // The newest approval of all, but not pending. It must neither raise the count nor take a slot
  // in the list, so filtering has to come before the cap.
  put(approval("ap-done", "approved", 999));
  // Verified and accepted by a person at once, yet counted a single time, and not as unverified in
  // spite of its reported_done status.
  OfficeTask both = task("both", "reported_done");
  both.verified = true;
  both.acceptance.review_status = "human_accepted";
  ASSERT_TRUE(put_task(store(), both));
  ASSERT_TRUE(put_task(store(), task("unverified", "reported_done")));
  ASSERT_TRUE(put_task(store(), task("completed", "completed")));
  ASSERT_TRUE(put_task(store(), task("stuck", "blocked")));

  const Value f = facts();
  EXPECT_EQ(n(f, "pending_approval_count"), 70u);
  const auto& listed = f.find("pending_approvals")->as_array();
  ASSERT_EQ(listed.size(), 64u);
  EXPECT_EQ(listed.front().find("id")->as_string(), "ap-169");
  EXPECT_EQ(listed.back().find("id")->as_string(), "ap-106");
  const auto& sources = f.find("sources")->as_array();
  ASSERT_EQ(sources.size(), 64u);
  EXPECT_EQ(sources.back().find("id")->as_string(), "src-106");
  // One accepted, one unverified, one blocked and four in total. The task with status "completed"
  // raises only the total, since status alone does not make a task accepted.
  EXPECT_EQ((std::to_string(n(f, "accepted")) + std::to_string(n(f, "submitted_unverified")) +
             std::to_string(n(f, "blockers")) + std::to_string(n(f, "task_count"))),
            "1114");
}

// Two jobs and one meeting belong to day-1; the rest belong to another day or to none. The same
// data is then read without a day to show what the filter removed.
TEST_F(FactsTest, AWorkdayNarrowsRunsMeetingsAndDissent) {
  Job today = job("today", "completed");
  today.workday_id = "day-1";
  today.attempts = 2;
  // One character over the 600 kept for errors, as with the minutes below. Usage sits on its own
  // limit: 1000 must survive whole here, and yesterday's 1001 must lose one.
  today.error = std::string(601, 'e');
  today.usage = std::string(1000, 'u');
  Job idle = job("idle", "queued");
  idle.workday_id = "day-1";
  Job yesterday = job("yesterday", "failed");
  yesterday.workday_id = "day-0";
  yesterday.attempts = 5;
  yesterday.usage = std::string(1001, 'v');
  for (const Job& j : {today, idle, yesterday}) ASSERT_TRUE(put_job(store(), j));
  Meeting m = meeting("meeting-1", "completed");
  m.workday_id = "day-1";
  m.minutes = std::string(601, 'm');
  ASSERT_TRUE(put_meeting(store(), m));
  ASSERT_TRUE(put_meeting(store(), meeting("meeting-none", "queued")));
  for (const auto& [id, job_id] : {std::pair{"d-today", "today"}, std::pair{"d-yesterday", "yesterday"},
                                   std::pair{"d-nobody", ""}}) {
    auto r = record(id, "dissent");
    // An empty id leaves the record without a job. Such dissent shows up in the team-wide report
    // but not in that of a day, where it matches no job.
    if (*job_id) r.job_id = job_id;
    ASSERT_TRUE(store().append(r));
  }

  const Value day = facts("day-1");
  // Runs today and idle, attempts 2 + 0, one completed run, one meeting, one failure. That failure
  // is today's job, which completed but carries an error; the failed job of day-0 is filtered out.
  EXPECT_EQ((std::to_string(n(day, "runs")) + "/" + std::to_string(n(day, "attempts")) + "/" +
             std::to_string(n(day, "completed_runs")) + "/" + std::to_string(n(day, "meeting_count")) + "/" +
             std::to_string(n(day, "failure_count"))),
            "2/2/1/1/1");
  EXPECT_FALSE(day.find("no_work_occurred")->as_bool());
  const auto& dissent = day.find("dissent")->as_array();
  ASSERT_EQ(dissent.size(), 1u);
  EXPECT_EQ(dissent[0].find("run_id")->as_string(), "today");
  EXPECT_EQ(day.find("failures")->as_array()[0].find("error")->as_string().size(), 600u);
  EXPECT_EQ(day.find("meetings")->as_array()[0].find("minutes")->as_string().size(), 600u);
  EXPECT_EQ(text(*day.find("usage")->find("raw")),
            R"([{"attempt":2,"cumulative_session":false,"provenance":"provider","reported":")" +
                std::string(1000, 'u') + R"(","run_id":"today"}])");
  EXPECT_EQ(day.find("scope")->find("workday_id")->as_string(), "day-1");

  const Value all = facts();
  // Without a day all three jobs count, attempts are 2 + 0 + 5 = 7, the meeting without a workday
  // is back, and all three dissent records are listed.
  EXPECT_EQ((std::to_string(n(all, "runs")) + "/" + std::to_string(n(all, "attempts")) + "/" +
             std::to_string(n(all, "meeting_count")) + "/" + std::to_string(all.find("dissent")->size())),
            "3/7/2/3");
  EXPECT_EQ(all.find("usage")->find("raw")->as_array()[0].find("reported")->as_string(), std::string(1000, 'v'));

  // Zero attempts on every day job: no work occurred even though jobs exist.
  today.attempts = 0;
  ASSERT_TRUE(put_job(store(), today));
  EXPECT_TRUE(facts("day-1").find("no_work_occurred")->as_bool());

  // A job that cannot be decoded fails the whole report instead of quietly lowering its counts.
  ASSERT_TRUE(store().db().exec("UPDATE entities SET payload='[' WHERE id='idle'"));
  EXPECT_EQ(report_facts(store(), "team-1", std::nullopt).error(),
            "job idle: EOF while parsing a list at line 1 column 1");
}

}  // namespace
}  // namespace server::office::operations
