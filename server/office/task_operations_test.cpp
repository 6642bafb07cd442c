/*
 * Exercises the task operations on a store fixture with a fixed clock, checking answers, stored
 * rows and audit records. Set-up stores one submitted task with two jobs and a third job that
 * names another task, so each test can tell whether an operation kept to its own jobs. Calls that
 * write go through a store transaction, which lets the refusal test compare complete table dumps
 * before and after.
 */
#include "server/office/task_operations.h"

#include <gtest/gtest.h>

#include "server/office/actions.h"
#include "server/office/clock.h"
#include "tests/support/office_store_fixture.h"

namespace server::office {
namespace {

using common::json::Value;
namespace requests = common::office::requests;

// Signed, as the clock callback returns it; the check on updated_at casts it to the unsigned type
// of the stored field.
constexpr std::int64_t kNow = 1'800'000'000'000;

class TaskOperationsTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    OfficeStoreTest::SetUp();
    Team t = team();
    // A role of its own lets the detail test tell a real lookup from the "former employee"
    // fallback.
    t.members[0].role = "Analyst";
    ASSERT_TRUE(put_team(store(), t));
    ASSERT_TRUE(put_task(store(), task("t1", "reported_done")));
    // The attempts are chosen so that a wrong sum shows: t1's jobs give 2 + 1 = 3, and letting j3
    // slip in would give 8.
    Job mine = job("j1", "queued");
    mine.task_id = "t1";
    mine.attempts = 2;
    Job also = job("j2", "completed");
    also.task_id = "t1";
    also.attempts = 1;
    Job other = job("j3", "running");
    // Only the job names t2 here; the detail test stores that task itself.
    other.task_id = "t2";
    other.attempts = 5;
    for (const Job& j : {mine, also, other}) ASSERT_TRUE(put_job(store(), j));
  }

  // Whole rows as text, so comparing two dumps catches a changed, added or removed row in these
  // tables without naming the column.
  std::string dump() {
    std::string out;
    for (std::string table : {"entities", "records", "metadata", "outbox"}) out += sql("SELECT * FROM " + table) + "\n";
    return out;
  }

  std::expected<Value, std::string> update(const requests::TaskUpdate& r) {
    TaskScope scope{store(), dir_.path(), "local-owner:abc"};
    // An error returned from the lambda rolls the transaction back. Calling `task_update` directly
    // would leave the writes made before a refusal in place.
    return store().transaction([&](Store&) { return task_update(scope, r); });
  }
  OfficeTask stored(std::string_view id = "t1") { return store().get<OfficeTask>("task", id).value(); }
  std::string job_status(std::string_view id) {
    return sql("SELECT status FROM entities WHERE kind='job' AND id=?", {std::string(id)});
  }

  TestClock clock_{[] { return kNow; }};
};

TEST_F(TaskOperationsTest, DetailSumsOnlyThisTasksRunsAndNamesFormerEmployees) {
  auto d = task_detail(store(), {"t1"});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->find("runs")->size(), 2u);
  const std::string projection = common::json::write_canonical(*d->find("projection"));
  EXPECT_NE(projection.find("Analyst"), std::string::npos) << projection;
  // The expected value comes from the same projection function, so this pins the role and attempts
  // passed to it and not the projection's format.
  EXPECT_EQ(*d->find("projection"), common::message::to_json(common::office::task_projection(stored(), "Analyst", 3)));

  OfficeTask orphan = task("t2");
  // No member has this id, so the role falls back. The task takes over j3 from set-up, hence the 5
  // attempts expected below.
  orphan.member_id = "gone";
  ASSERT_TRUE(put_task(store(), orphan));
  EXPECT_EQ(*task_detail(store(), {"t2"}).value().find("projection"),
            common::message::to_json(common::office::task_projection(orphan, "former employee", 5)));
  EXPECT_EQ(task_detail(store(), {"t9"}).error(), "task not found");
}

TEST_F(TaskOperationsTest, UpdateRefusalsChangeNothing) {
  // One more than the 16 criteria allowed.
  std::vector<std::string> criteria17(17, "ok");
  struct Case {
    requests::TaskUpdate r;
    std::string sentence;
  };
  // The case with m2 and accept gets furthest: jobs are cancelled and a replacement is queued
  // before the decision is refused, so it proves the rollback. The single space shows that a blank
  // criterion counts as empty, and 1001 characters is one over the limit.
  const Case cases[] = {
      {{.task_id = "t1", .note = ""}, "Task intervention note must contain 1\u20134000 characters"},
      {{.task_id = "t1", .priority = 6, .criteria = std::vector<std::string>{"fine"}, .note = "n"},
       "Priority must be 0\u20135"},
      {{.task_id = "t1", .criteria = criteria17, .note = "n"}, "Invalid acceptance criteria"},
      {{.task_id = "t1", .criteria = std::vector<std::string>{" "}, .note = "n"}, "Invalid acceptance criteria"},
      {{.task_id = "t1", .criteria = std::vector<std::string>{std::string(1001, 'c')}, .note = "n"},
       "Invalid acceptance criteria"},
      {{.task_id = "t1", .member_id = "m9", .note = "n"}, "Employee is not an enabled member of this team"},
      {{.task_id = "t1", .member_id = "m2", .decision = "accept", .note = "n"},
       "Only a submitted result with no failed deterministic checks can be accepted"},
      {{.task_id = "t1", .decision = "maybe", .note = "n"}, "Choose check, accept or reject"},
      {{.task_id = "t9", .note = "n"}, "task not found"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so a change that leaked from one case is not blamed on the next.
    const std::string before = dump();
    auto got = update(c.r);
    ASSERT_FALSE(got) << c.sentence;
    EXPECT_EQ(got.error(), c.sentence);
    EXPECT_EQ(dump(), before) << c.sentence;
  }
  // Must follow the loop: with the team archived, the cases on t1 would all stop at the
  // retired-work refusal.
  Team t = store().get<Team>("team", "team-1").value();
  t.state = "archived";
  ASSERT_TRUE(put_team(store(), t));
  EXPECT_EQ(update({.task_id = "t1", .note = "n"}).error(), "Retired work cannot be changed");
}

TEST_F(TaskOperationsTest, UpdateAppliesFieldsAndAudits) {
  // Both limits at their upper edge: 16 criteria of 1000 characters each, with priority at its
  // maximum of 5.
  std::vector<std::string> criteria(16, std::string(1000, 'c'));
  auto got = update({.task_id = "t1", .priority = 5, .criteria = criteria, .note = "tighten"});
  ASSERT_TRUE(got) << got.error();
  OfficeTask t = stored();
  EXPECT_EQ(t.priority, 5u);
  EXPECT_EQ(t.acceptance.criteria, criteria);
  EXPECT_EQ(t.acceptance.review_status, "awaiting_review");
  EXPECT_EQ(t.updated_at, static_cast<std::uint64_t>(kNow));
  // Has to run before the second update, because the query has no WHERE and expects a single
  // record. The checks part is empty since no decision has run them yet.
  EXPECT_EQ(sql("SELECT kind||'|'||content FROM records"),
            "verification|Human task intervention t1: tighten; checks=, acceptance=awaiting_review");

  ASSERT_TRUE(update({.task_id = "t1", .decision = "reject", .note = "no"}));
  t = stored();
  EXPECT_EQ(t.status, "blocked");
  EXPECT_EQ(t.acceptance.review_status, "rejected");
  EXPECT_EQ(t.acceptance.reviewer, "local-owner:abc");
  EXPECT_EQ(t.acceptance.note, "no");
  // Shows that a reject runs the deterministic checks too, without fixing which result they give.
  EXPECT_FALSE(t.acceptance.check_status.empty());
}

TEST_F(TaskOperationsTest, ReassignmentCancelsTheTasksJobsAndQueuesOne) {
  auto got = update({.task_id = "t1", .member_id = "m2", .note = "move"});
  ASSERT_TRUE(got) << got.error();
  // One job for each outcome: queued work of the task is cancelled, its finished run keeps its
  // status, and another task's running job is untouched.
  EXPECT_EQ(job_status("j1"), "cancelled");
  EXPECT_EQ(job_status("j2"), "completed");
  EXPECT_EQ(job_status("j3"), "running");
  OfficeTask t = stored();
  EXPECT_EQ(t.member_id, "m2");
  EXPECT_EQ(t.status, "open");
  // j1 was queued as well before the call, so the occurrence prefix singles out the replacement.
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='job' AND status='queued' AND occurrence LIKE "
                "'reassignment-%'"),
            "1");
}

TEST_F(TaskOperationsTest, CancelTaskCancelsRunsWhateverItsStatus) {
  // This task has no jobs, so cancelling it must leave t1's queued j1 alone.
  ASSERT_TRUE(put_task(store(), task("done", "completed")));
  auto got = store().transaction([&](Store& s) { return cancel_task(s, {"done"}); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(stored("done").status, "cancelled");
  EXPECT_EQ(job_status("j1"), "queued");

  ASSERT_TRUE(store().transaction([&](Store& s) { return cancel_task(s, {"t1"}); }));
  EXPECT_EQ(job_status("j1"), "cancelled");
  EXPECT_EQ(stored().status, "cancelled");
  // One record for each of the two cancelled tasks.
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='cancellation' AND content='CEO cancelled the task; "
                "previously submitted effects remain recorded'"),
            "2");
}

}  // namespace
}  // namespace server::office
