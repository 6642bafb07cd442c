/*
 * Tests what happens when a running job starts more work: tasks and meetings drawn from it, a
 * leader's reassignment, approved operations and the count of provider failures. The operations
 * under test run inside store().transaction and return either a result or a refusal sentence,
 * which the tests compare word for word. The tests then read back what was stored: tasks, jobs,
 * lineage links, journal records and the meta counters kept per root job or per day. Policy limits
 * are changed on the fixture's own team between calls, so one test can walk a limit from allowed
 * to refused.
 */
#include "server/office/lineage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/digest.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "tests/support/office_rules_fixture.h"

namespace server::office::operations {
namespace {

namespace json = common::json;
using common::office::Approval;
using common::office::MeetingDraft;

// In milliseconds. The failure counters and the workday in the tests below carry this date in
// their keys, so moving the constant to another day means changing those strings too.
constexpr std::uint64_t kNow = 1791201600000;  // 2026-10-05 12:00 UTC

// Gives a test the saved team "t" and a running job of its leader to propose work from. Helpers
// reach the store through the base fixture.
class LineageTest : public qm_testing::OfficeRulesTest {
 protected:
  void SetUp() override {
    OfficeRulesTest::SetUp();
    t_ = team("t");
    save(t_);
    root_ = job("root", t_, "t-lead", "running");
  }

  // Leaves criteria, dependencies and evidence empty, so a test that fills one of them knows that
  // field alone decides the outcome.
  static Assignment assignment(std::string title) {
    Assignment a;
    a.member_id = "t-a";
    a.title = std::move(title);
    a.instruction = "Write it up";
    return a;
  }

  // Proposes one assignment as work started by `from`, in its own transaction and with a newly
  // made id as the last argument. It passes t_ as it stands in memory, so a changed policy limit
  // applies without saving the team.
  std::expected<OfficeTask, std::string> propose(const Job& from, const Assignment& a) {
    return store().transaction([&](Store& s) { return task_from(s, t_, from, a, kNow, id("occ")); });
  }

  // The job that a created task's first run is.
  Job first_job_of(const OfficeTask& task) {
    // A task does not name its job, so the team's whole job list is searched for the one that
    // points back to the task.
    auto jobs = store().list<Job>("job", t_.id, store::kAll);
    EXPECT_TRUE(jobs);
    for (const auto& j : *jobs) {
      if (j.task_id == task.id) return j;
    }
    // A fatal assertion can only stand in a function that returns void, so the failure is recorded
    // here and an empty job is handed back.
    ADD_FAILURE() << "no job for " << task.id;
    return {};
  }

  // The test's own copy of the team. Changing it affects calls that take the team as an argument;
  // code that loads the team from the store sees the change only after save().
  Team t_;
  // Work proposed from this job is counted under the meta key descendants:t:root.
  Job root_;
};

// Walks the depth limit over three generations. A job's depth is its parent's plus one, with the
// root at 0, and a proposal is refused when the new depth would exceed max_followup_depth.
TEST_F(LineageTest, DepthGrowsPerGenerationUpToThePolicy) {
  t_.policy.max_followup_depth = 1;
  auto first = propose(root_, assignment("First"));
  ASSERT_TRUE(first) << first.error();
  const Job child = first_job_of(*first);
  // The link is kept under the id of the new job, not of the task, because the next proposal
  // starts from a job.
  auto link = store().get<json::Value>("lineage", child.id);
  ASSERT_TRUE(link) << link.error();
  // The canonical form has a fixed key order, so the whole link can be compared as one string.
  EXPECT_EQ(json::write_canonical(*link),
            R"({"depth":1,"initiating_team_id":"t","parent_job_id":"root","root_job_id":"root"})");
  EXPECT_EQ(meta("descendants:t:root"), "1");

  // The child stands at depth 1, so its own follow-up would be at depth 2, over the limit of 1.
  EXPECT_EQ(propose(child, assignment("Second")).error(),
            "Descendant delegation depth reached; human review is required");

  // With a limit of 2 the same proposal passes: the new link has depth 2 and names the child as
  // parent, while the root stays "root".
  t_.policy.max_followup_depth = 2;
  auto second = propose(child, assignment("Second"));
  ASSERT_TRUE(second) << second.error();
  auto deeper = store().get<json::Value>("lineage", first_job_of(*second).id);
  ASSERT_TRUE(deeper);
  EXPECT_EQ(json::write_canonical(*deeper),
            R"({"depth":2,"initiating_team_id":"t","parent_job_id":")" + child.id + R"(","root_job_id":"root"})");
  EXPECT_EQ(meta("descendants:t:root"), "2");  // every generation draws on the root's allowance

  // A limit of 0 forbids follow-ups altogether, since even a direct child of the root is at depth
  // 1.
  t_.policy.max_followup_depth = 0;
  EXPECT_EQ(propose(root_, assignment("Third")).error(),
            "Descendant delegation depth reached; human review is required");

  // Plants a link whose root_job_id is a number instead of a string. A job with such a link must
  // be refused, not taken for a root with a fresh allowance.
  ASSERT_TRUE(
      store().put_value("lineage", "odd", "t", "linked", 1, "odd", json::parse(R"({"root_job_id":7})").value()));
  // Differs from root_ only in its id, which is what leads to the planted link.
  Job odd = root_;
  odd.id = "odd";
  // Leaves ample depth, so the refusal below can only come from the unreadable link.
  t_.policy.max_followup_depth = 3;
  EXPECT_EQ(propose(odd, assignment("Fourth")).error(), "Invalid run lineage");
}

// Checks the limit on the number of jobs that may descend from one root, for a single task and for
// a meeting that needs several jobs at once.
TEST_F(LineageTest, AllowanceIsCountedPerRootAndUndoneWhole) {
  t_.policy.max_child_jobs = 3;
  // Two of three places are used, so one more task brings the count to exactly 3 and is still
  // accepted. The next one finds the allowance full.
  ASSERT_TRUE(store().set_meta("descendants:t:root", "2"));
  ASSERT_TRUE(propose(root_, assignment("Fits")));
  EXPECT_EQ(meta("descendants:t:root"), "3");
  EXPECT_EQ(propose(root_, assignment("Over")).error(), "Initiating run's descendant work allowance reached");

  // A meeting with three attendees queues four jobs; at a count of 1 that is over 3.
  ASSERT_TRUE(store().set_meta("descendants:t:root", "1"));
  // Taken just before the refused meeting, so that any row it left behind would show up as a
  // difference.
  const auto jobs = count("entities WHERE kind='job'");
  const auto links = count("entities WHERE kind='lineage'");
  const auto records = count("records");
  MeetingDraft d;
  d.title = "Sync";
  d.agenda = "Agenda";
  d.invitation_reason = "Reason";
  // The leader is already listed, so none is added: three turn jobs and one summary job make four.
  d.attendees = {"t-lead", "t-a", "t-b"};
  auto refused = store().transaction(
      [&](Store& s) { return meeting_from(s, t_, d, std::nullopt, Actor::member("t-lead"), kNow, root_); });
  ASSERT_FALSE(refused);
  // This sentence differs from the one above: there the count already stood at the limit, here 1 +
  // 4 = 5 would pass the limit of 3.
  EXPECT_EQ(refused.error(), "Proposed work exceeds the initiating run's descendant allowance");
  EXPECT_EQ(count("entities WHERE kind='meeting'"), 0);
  EXPECT_EQ(count("entities WHERE kind='job'"), jobs);
  EXPECT_EQ(count("entities WHERE kind='lineage'"), links);
  EXPECT_EQ(count("records"), records);
  // The counter has to stay at 1 as well, or refused meetings would eat up the root's allowance.
  EXPECT_EQ(meta("descendants:t:root"), "1");

  // A count that is not a number counts as 0: the same meeting then fits (4 jobs, limit 4).
  t_.policy.max_child_jobs = 4;
  ASSERT_TRUE(store().set_meta("descendants:t:root", "many"));
  auto held = store().transaction(
      [&](Store& s) { return meeting_from(s, t_, d, std::nullopt, Actor::member("t-lead"), kNow, root_); });
  ASSERT_TRUE(held) << held.error();
  // Each of the four jobs gets its own link, the summary job included.
  EXPECT_EQ(count("entities WHERE kind='lineage'"), links + 4);
  EXPECT_EQ(meta("descendants:t:root"), "4");
}

// Covers three things: a repeated assignment returns the unfinished task it matches, the optional
// fields are stored unchanged, and a refused assignment creates neither task nor job.
TEST_F(LineageTest, CarryoverAndCriteria) {
  task("existing", "t");  // open, member t-a, title "Task existing", instruction "Do existing"
  // Matches the open task in member, title and instruction, so it counts as the same work.
  Assignment same = assignment("Task existing");
  same.instruction = "Do existing";
  const auto jobs = count("entities WHERE kind='job'");
  auto kept = propose(root_, same);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->id, "existing");
  EXPECT_EQ(count("entities WHERE kind='job'"), jobs);
  EXPECT_EQ(count("records WHERE kind='carryover' AND content='Existing unfinished task existing retained; "
                  "duplicate assignment was not created'"),
            1);
  // Keeping the old task uses none of the allowance; the counter is not even created.
  EXPECT_FALSE(meta("descendants:t:root").has_value());

  // A completed task does not hold back the same assignment: with equal title and instruction, a
  // new task is made.
  task("finished", "t", {}, "completed");
  Assignment again = assignment("Task finished");
  again.instruction = "Do finished";
  auto fresh = propose(root_, again);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->id, "finished");

  Assignment full = assignment("With criteria");
  full.acceptance_criteria = {"Cites the source", "Under a page"};
  // The same task id serves as dependency and as evidence, which shows that a task of the team is
  // accepted in both places.
  full.dependencies = {"existing"};
  full.evidence_ids = {"existing"};
  auto stored = propose(root_, full);
  ASSERT_TRUE(stored) << stored.error();
  auto reread = store().get<OfficeTask>("task", stored->id);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->acceptance.criteria, full.acceptance_criteria);
  EXPECT_EQ(reread->dependencies, full.dependencies);
  EXPECT_EQ(reread->acceptance.evidence_ids, full.evidence_ids);
  // The assignment sets no priority, so this is the value a new task starts with.
  EXPECT_EQ(reread->priority, 2u);

  const auto tasks = count("entities WHERE kind='task'");
  const auto all_jobs = count("entities WHERE kind='job'");
  struct Case {
    const char* what;
    std::function<void(Assignment&)> change;
    std::string error;
  };
  // Each entry spoils one field of an otherwise valid assignment. The 17 criteria and the 1001
  // characters are one above the largest values accepted at the end of this test.
  const std::vector<Case> cases = {
      {"17 criteria", [](Assignment& a) { a.acceptance_criteria.assign(17, "c"); },
       "Invalid assignment acceptance criteria"},
      {"empty criterion",
       [](Assignment& a) {
         // One good criterion does not save the list, and a criterion of spaces alone counts as
         // empty.
         a.acceptance_criteria = {"ok", " "};
       },
       "Invalid assignment acceptance criteria"},
      {"1001 characters", [](Assignment& a) { a.acceptance_criteria = {std::string(1001, 'c')}; },
       "Invalid assignment acceptance criteria"},
      {"unknown dependency", [](Assignment& a) { a.dependencies = {"missing"}; }, "task not found"},
      {"evidence", [](Assignment& a) { a.evidence_ids = {"elsewhere"}; },
       "Evidence elsewhere is missing or outside team scope"},
      {"member", [](Assignment& a) { a.member_id = "t-x"; }, "Employee is not an enabled member of this team"},
  };
  for (const auto& c : cases) {
    // The title differs per case, so none of them can match an unfinished task and be answered
    // with it instead of a refusal.
    Assignment a = assignment(std::string("Refused ") + c.what);
    c.change(a);
    auto got = propose(root_, a);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  EXPECT_EQ(count("entities WHERE kind='task'"), tasks);
  EXPECT_EQ(count("entities WHERE kind='job'"), all_jobs);
  // Both limits at their highest allowed value together: 16 criteria of 1000 characters.
  Assignment sixteen = assignment("Sixteen");
  sixteen.acceptance_criteria.assign(16, std::string(1000, 'c'));
  EXPECT_TRUE(propose(root_, sixteen));
}

// Sets up one task for every reason to refuse a move, checks the refusals, then moves the one task
// that may change hands and follows what happens to its jobs.
TEST_F(LineageTest, LeaderReassign) {
  // Only t-lead and t-a attended, so a task tied to this meeting may go to t-a but not to t-b.
  Meeting room = meeting("room", t_, {"t-lead", "t-a"}, "completed", true);
  OfficeTask open = task("open", "t");
  OfficeTask verified = task("verified", "t");
  verified.verified = true;
  ASSERT_TRUE(put_task(store(), verified));
  OfficeTask private_task = task("private", "t");
  private_task.meeting_id = "room";
  ASSERT_TRUE(put_task(store(), private_task));
  task("foreign", "x");
  OfficeTask busy = task("busy", "t");
  // A run whose response is saved but not yet finished still counts as executing, so its task must
  // keep its owner.
  Job running = job("busy-run", t_, "t-a", "response_saved");
  running.task_id = "busy";
  put_job(running);
  OfficeTask tried = task("tried", "t");
  // The attempts are spread over two failed jobs, so that neither of them reaches 3 alone.
  for (int i = 0; i < 2; ++i) {
    Job failed = job("tried-" + std::to_string(i), t_, "t-a", "failed");
    failed.task_id = "tried";
    failed.attempts = i + 1;  // 1 + 2 = 3 attempts in total
    put_job(failed);
  }
  OfficeTask unsure = task("unsure", "t");
  // A single run with an unknown outcome is enough to refuse, because moving the task could do the
  // same work twice.
  Job uncertain = job("unsure-run", t_, "t-a", "uncertain");
  uncertain.task_id = "unsure";
  put_job(uncertain);

  const std::string reconcile = "Uncertain or repeatedly failed work needs human reconciliation before reassignment";
  struct Case {
    std::string task;
    std::string member;
    std::string reason;
    std::string error;
  };
  // A reason of two spaces counts as empty. A guest's token is refused just like an unknown id,
  // since only the team's own members can take over work.
  const std::vector<Case> cases = {
      {"open", "t-b", "  ", "Reassignment reason must contain 1\u20134000 characters"},
      {"open", "t-x", "r", "Employee is not an enabled member of this team"},
      {"open", "guest:g:g-a", "r", "Employee is not an enabled member of this team"},
      {"nope", "t-b", "r", "task not found"},
      {"verified", "t-b", "r", "Reassignment target is not unfinished scoped work"},
      {"foreign", "t-b", "r", "Reassignment target is not unfinished scoped work"},
      {"private", "t-b", "r", "Reassignment would disclose restricted context"},
      {"tried", "t-b", "r", reconcile},
      {"unsure", "t-b", "r", reconcile},
      {"busy", "t-b", "r", "Task is still executing; a leader cannot replace its current owner"},
  };
  for (const auto& c : cases) {
    auto got =
        store().transaction([&](Store& s) { return leader_reassign(s, t_, root_, c.task, c.member, c.reason, kNow); });
    ASSERT_FALSE(got) << c.task;
    EXPECT_EQ(got.error(), c.error) << c.task;
  }

  // A job that is only queued does not block the move, unlike the busy one above. It must be
  // cancelled, or the former owner would still run the task.
  Job earlier = job("open-run", t_, "t-a", "queued");
  earlier.task_id = "open";
  put_job(earlier);
  auto moved = store().transaction(
      [&](Store& s) { return leader_reassign(s, t_, root_, "open", "t-b", "Balance the load", kNow); });
  ASSERT_TRUE(moved) << moved.error();
  auto after = store().get<OfficeTask>("task", "open");
  ASSERT_TRUE(after);
  // The task itself is kept: same id and still open, with only the member changed.
  EXPECT_EQ(after->status, "open");
  EXPECT_EQ(after->member_id, "t-b");
  EXPECT_EQ(store().get<Job>("job", "open-run")->status, "cancelled");
  auto jobs = store().list<Job>("job", t_.id, store::kAll);
  ASSERT_TRUE(jobs);
  // The cancelled run also belongs to this task, so the filter on "queued" leaves just the
  // replacement job.
  std::vector<Job> fresh;
  for (const auto& j : *jobs) {
    if (j.task_id == "open" && j.status == "queued") fresh.push_back(j);
  }
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].member_id, "t-b");
  EXPECT_EQ(fresh[0].kind, "task");
  EXPECT_EQ(fresh[0].due_at, kNow);
  EXPECT_TRUE(fresh[0].occurrence_key.starts_with("leader-reassignment-"));
  // The replacement job gets a lineage link too. value() unwraps the store's answer and
  // has_value() then asks whether a link exists.
  EXPECT_TRUE(store().maybe<json::Value>("lineage", fresh[0].id).value().has_value());
  EXPECT_EQ(count("records WHERE kind='handoff' AND content='Existing task open reassigned to t-b: Balance the load'"),
            1);

  // Into the restricted meeting's task, an attendee may take it over.
  EXPECT_TRUE(
      store().transaction([&](Store& s) { return leader_reassign(s, t_, root_, "private", "t-a", "Attendee", kNow); }));
}

// Adds what is needed to carry out an approved operation on top of the same team and store.
class InternalTest : public LineageTest {
 protected:
  // Builds an approval for team "t". The payload is parsed at once, so a malformed literal throws
  // here and not inside the code under test.
  static Approval approval(std::string operation, const char* payload) {
    Approval a;
    a.id = "approval-1";
    a.team_id = "t";
    a.operation = std::move(operation);
    a.payload = json::parse(payload).value();
    return a;
  }

  // Runs the approval on behalf of "owner-1", the name that must later appear as the reviewer of
  // an accepted task.
  std::expected<void, std::string> run(const Approval& a) {
    return store().transaction([&](Store& s) { return execute_internal(dir_.path(), s, t_, a, "owner-1", kNow); });
  }
};

// Checks that an operation runs only with an exact payload: a field that is missing, of the wrong
// type or out of range is refused, never adjusted.
TEST_F(InternalTest, RefusalsAndPriorities) {
  task("mine", "t");
  task("theirs", "x");
  struct Case {
    const char* operation;
    const char* payload;
    std::string error;
  };
  // For the priority, 6 and -1 lie outside the range, 2.5 is not whole and "5" is a string. An
  // operation that is not known here is refused as well, even with a payload naming a valid task.
  const std::vector<Case> cases = {
      {"share_direction", R"({})", "Exact direction content required"},
      {"share_direction", R"({"content":5})", "Exact direction content required"},
      {"share_direction", R"({"content":" "})", "Direction must contain 1\u201312000 characters"},
      {"accept_task", R"({"task_id":3})", "Exact task target required"},
      {"reprioritize_task", R"({"task_id":"nope","priority":1})", "task not found"},
      {"reprioritize_task", R"({"task_id":"theirs","priority":1})", "Approved target belongs to another team"},
      {"reprioritize_task", R"({"task_id":"mine","priority":6})", "Exact priority 0\u20135 required"},
      {"reprioritize_task", R"({"task_id":"mine","priority":2.5})", "Exact priority 0\u20135 required"},
      {"reprioritize_task", R"({"task_id":"mine","priority":"5"})", "Exact priority 0\u20135 required"},
      {"reprioritize_task", R"({"task_id":"mine","priority":-1})", "Exact priority 0\u20135 required"},
      {"reprioritize_task", R"({"task_id":"mine"})", "Exact priority 0\u20135 required"},
      {"send_email", R"({"task_id":"mine"})", "External and financial action execution is not implemented"},
  };
  for (const auto& c : cases) {
    auto got = run(approval(c.operation, c.payload));
    ASSERT_FALSE(got) << c.operation << " " << c.payload;
    EXPECT_EQ(got.error(), c.error) << c.operation << " " << c.payload;
  }
  // Still the starting value, so none of the refused requests changed the task.
  EXPECT_EQ(store().get<OfficeTask>("task", "mine")->priority, 2u);
  // Both ends of the range are accepted.
  for (unsigned p : {0u, 5u}) {
    // The pointer from c_str() stays valid until the end of the full expression, and approval()
    // has parsed the text by then.
    ASSERT_TRUE(
        run(approval("reprioritize_task", (R"({"task_id":"mine","priority":)" + std::to_string(p) + "}").c_str())));
    auto stored = store().get<OfficeTask>("task", "mine");
    EXPECT_EQ(stored->priority, p);
    EXPECT_EQ(stored->updated_at, kNow);
  }
}

// Shows that an approval alone does not accept a task: it must have been reported done and its
// evidence must hold at that moment.
TEST_F(InternalTest, AcceptTaskRunsTheChecks) {
  // Gives the clock the same instant that run() passes as the current time.
  TestClock clock([] { return std::int64_t{kNow}; });
  OfficeTask done = task("done", "t", {}, "reported_done");
  common::office::Source stale;
  stale.id = "src-old";
  stale.team_id = "t";
  // Ends exactly at the current time, the boundary of the source's validity.
  stale.valid_until = kNow;
  ASSERT_TRUE(store().put("source", stale.id, "t", "approved", 1, stale.id, stale));
  done.acceptance.evidence_ids = {"src-old"};
  ASSERT_TRUE(put_task(store(), done));
  EXPECT_EQ(run(approval("accept_task", R"({"task_id":"done"})")).error(), "Target is not an acceptable submission");

  // With the source taken off, the same task is accepted below, so the evidence was the only
  // obstacle.
  done.acceptance.evidence_ids = {};
  ASSERT_TRUE(put_task(store(), done));
  // This task was never reported done, and it gets the same refusal sentence.
  task("open", "t");
  EXPECT_EQ(run(approval("accept_task", R"({"task_id":"open"})")).error(), "Target is not an acceptable submission");
  ASSERT_TRUE(run(approval("accept_task", R"({"task_id":"done"})")));
  auto accepted = store().get<OfficeTask>("task", "done");
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->verified);
  EXPECT_EQ(accepted->acceptance.review_status, "human_accepted");
  EXPECT_EQ(accepted->acceptance.reviewer, "owner-1");
  EXPECT_EQ(accepted->acceptance.reviewed_at, kNow);
  // Acceptance by a person does not claim that a check was made, so this field keeps its own
  // value.
  EXPECT_EQ(accepted->acceptance.check_status, "not_checked");
}

// Two directions on one open workday must not queue two reviews for the leader.
TEST_F(InternalTest, SharedDirectionAsksTheLeaderOnce) {
  common::office::Workday day;
  day.id = "day:t:2026-10-05";
  day.team_id = "t";
  day.local_date = "2026-10-05";
  day.status = "open";
  ASSERT_TRUE(store().put("workday", day.id, "t", "open", 1, day.id, day));
  ASSERT_TRUE(run(approval("share_direction", R"({"content":"Focus on the launch"})")));
  ASSERT_TRUE(run(approval("share_direction", R"({"content":"And the docs"})")));
  EXPECT_EQ(count("records WHERE kind='direction' AND content='CEO-approved direction: Focus on the launch'"), 1);
  // Looks for the job kind in the stored JSON text. The count is 1 after two directions, so the
  // second one found the queued review and added none.
  EXPECT_EQ(count("entities WHERE kind='job' AND status='queued' AND payload LIKE '%\"kind\":\"leader_review\"%'"), 1);
}

// Follows the failure count of a day past the threshold and checks which day a failure is counted
// on.
TEST_F(LineageTest, FailureCircuitOpensAtTheThreshold) {
  t_.policy.failure_threshold = 2;
  // record_failure is given no team, so the new threshold reaches it only through the store.
  save(t_);
  TestClock clock([] { return std::int64_t{kNow}; });
  const auto fail = [&](const Job& j) {
    return store().transaction([&](Store& s) { return record_failure(s, j, "provider exited", kNow); });
  };
  ASSERT_TRUE(fail(root_));
  EXPECT_EQ(meta("failures:t:2026-10-05"), "1");
  // One failure is below the threshold of 2, so there is no circuit entry, no record and no report
  // yet.
  EXPECT_FALSE(meta("circuit:t:2026-10-05").has_value());
  EXPECT_EQ(count("records WHERE kind='circuit'"), 0);
  EXPECT_EQ(count("entities WHERE kind='review'"), 0);

  ASSERT_TRUE(fail(root_));
  EXPECT_EQ(meta("failures:t:2026-10-05"), "2");
  EXPECT_EQ(meta("circuit:t:2026-10-05"), "open");
  EXPECT_EQ(count("records WHERE kind='circuit' AND content='Automatic work blocked after 2 provider/unsafe-output "
                  "failures: provider exited'"),
            1);
  // The report has a fixed id, so further failures find it in place.
  EXPECT_EQ(count("entities WHERE kind='review' AND id='fallback-report:t:manual'"), 1);

  ASSERT_TRUE(fail(root_));  // still open: another record, the report already stands
  EXPECT_EQ(count("records WHERE kind='circuit'"), 2);
  EXPECT_EQ(count("entities WHERE kind='review'"), 1);

  // A count that does not read as a number starts again at 1; the day of a workday job is its
  // workday's date.
  ASSERT_TRUE(store().set_meta("failures:t:2026-10-05", "+x"));
  ASSERT_TRUE(fail(root_));
  EXPECT_EQ(meta("failures:t:2026-10-05"), "1");
  common::office::Workday day;
  day.id = "day:t:2026-10-04";
  day.team_id = "t";
  // A day earlier than kNow, so the count under this date can only have come from the workday.
  day.local_date = "2026-10-04";
  day.status = "open";
  ASSERT_TRUE(store().put("workday", day.id, "t", "open", 1, day.id, day));
  Job late = root_;
  late.workday_id = day.id;
  ASSERT_TRUE(fail(late));
  EXPECT_EQ(meta("failures:t:2026-10-04"), "1");
  // Stores the same workday again as another team's, while the job still points to it. The failure
  // is then refused.
  day.team_id = "x";
  ASSERT_TRUE(store().put("workday", day.id, "x", "open", 1, day.id, day));
  EXPECT_EQ(fail(late).error(), "Run workday belongs to another team");
}

}  // namespace
}  // namespace server::office::operations
