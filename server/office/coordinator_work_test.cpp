/*
 * Checks recalculate, request_leader_review and fallback_report against the fixture's store, with
 * team t saved before each test. The tests judge by what is stored afterwards, and show that a
 * call wrote nothing by comparing row counts before and after it. Steps within a test build on
 * rows left by earlier ones, so moving them changes what they prove. Reports are compared as whole
 * texts, built by the two free helpers.
 */
#include "server/office/coordinator_work.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/readouts.h"
#include "tests/support/office_rules_fixture.h"

namespace server::office::coordinator {
namespace {

namespace json = common::json;
using common::office::Review;

// In milliseconds. It must fall within the fixture team's office hours and on the date given to
// open_day, or no check-in would be queued.
constexpr std::uint64_t kNow = 1791201600000;  // 2026-10-05 12:00 UTC

class CoordinatorWorkTest : public qm_testing::OfficeRulesTest {
 protected:
  void SetUp() override {
    OfficeRulesTest::SetUp();
    t_ = team("t");
    save(t_);
  }

  void open_day(const std::string& date, std::string status = "open") {
    Workday day;
    // Must have the form request_leader_review composes from team and date, or the day would not
    // be found. Storing under the same id again replaces the day, which a later step uses to
    // change its status.
    day.id = "day:t:" + date;
    day.team_id = "t";
    day.local_date = date;
    day.status = std::move(status);
    ASSERT_TRUE(store().put("workday", day.id, "t", day.status, 1, day.id, day));
  }

  Team t_;
};

TEST_F(CoordinatorWorkTest, RecalculateRevivesOnlyUntriedScheduleWork) {
  // recalculate takes no current time and stamps the task from the clock, so the clock is pinned
  // to make updated_at comparable with kNow.
  TestClock clock([] { return std::int64_t{kNow}; });
  OfficeTask item = task("daily-task", "t");
  Job base = job("daily", t_, "t-a");
  base.occurrence_key = "template:t:daily:2026-10-05";
  base.task_id = item.id;
  base.instruction = item.instruction;
  base.due_at = 5000;
  put_job(base);

  struct Case {
    const char* what;
    std::function<void(Job&)> change;
    bool revived;
  };
  const std::vector<Case> cases = {
      {"started once", [](Job& j) { j.attempts = 1; }, false},
      {"moved outside hours",
       [](Job& j) {
         j.status = "cancelled";
         j.error = "Recurring work was removed or moved outside office hours";
       },
       true},
      {"team paused",
       [](Job& j) {
         j.status = "cancelled";
         j.error = "Team paused, archived or removed";
       },
       true},
      {"schedule changed",
       [](Job& j) {
         j.status = "cancelled";
         j.error = "Schedule changed";
         // Gives the reset of the end time something to clear.
         j.finished_at = 9;
       },
       true},
      {"cancelled by the owner",
       [](Job& j) {
         j.status = "cancelled";
         j.error = "Owner cancelled";
       },
       false},
      {"cancelled without reason", [](Job& j) { j.status = "cancelled"; }, false},
      {"failed",
       [](Job& j) {
         // A revivable reason with the wrong status: the reason alone does not bring a job back.
         j.status = "failed";
         j.error = "Schedule changed";
       },
       false},
      {"queued", [](Job&) {}, true},
  };
  for (const auto& c : cases) {
    Job j = base;
    c.change(j);
    // Both rows are written back because a revived case leaves its new member, title and times
    // behind, and the next case that expects no change would be compared against those.
    put_job(j);
    ASSERT_TRUE(put_task(store(), item));
    // The due times differ, 7000 for the job and 8000 for the task, so that swapping them would
    // show.
    ASSERT_TRUE(recalculate(store(), j.occurrence_key, 7000, "t-b", std::string("New title"), std::string("New steps"),
                            std::uint64_t{8000}));
    auto after = store().get<Job>("job", "daily");
    ASSERT_TRUE(after);
    auto task_after = store().get<OfficeTask>("task", item.id);
    ASSERT_TRUE(task_after);
    if (c.revived) {
      EXPECT_EQ(after->status, "queued") << c.what;
      EXPECT_EQ(after->due_at, 7000u) << c.what;
      EXPECT_EQ(after->member_id, "t-b") << c.what;
      EXPECT_EQ(after->instruction, "New steps") << c.what;
      EXPECT_FALSE(after->error.has_value()) << c.what;
      EXPECT_FALSE(after->finished_at.has_value()) << c.what;
      EXPECT_EQ(after->id, "daily") << c.what;
      EXPECT_EQ(task_after->member_id, "t-b") << c.what;
      EXPECT_EQ(task_after->title, "New title") << c.what;
      EXPECT_EQ(task_after->due_at, std::optional<std::uint64_t>(8000)) << c.what;
      EXPECT_EQ(task_after->updated_at, kNow) << c.what;
    } else {
      // Compares whole values, so a change to any field fails the case.
      EXPECT_EQ(*after, j) << c.what;
      EXPECT_EQ(*task_after, item) << c.what;
    }
  }

  // A job and task that already match write nothing: no outbox row is added.
  const auto outbox = count("outbox");
  // Relies on the queued case being last in the table: it leaves the job due at 7000 for t-b and
  // the task due at 8000, which is what this call asks for.
  ASSERT_TRUE(recalculate(store(), base.occurrence_key, 7000, "t-b", std::string("New title"), std::string("New steps"),
                          std::uint64_t{8000}));
  EXPECT_EQ(count("outbox"), outbox);
  // Nothing under the key: nothing to do.
  ASSERT_TRUE(recalculate(store(), "template:none", 1, "t-a", std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(CoordinatorWorkTest, LeaderReviewOncePerDayAndContext) {
  open_day("2026-10-05");
  // The leader attends neither m-open nor m-private. The first is not restricted and still serves
  // as context; the final argument makes the second restricted.
  meeting("m-open", t_, {"t-a"});
  meeting("m-other", t_, {"t-lead"});
  meeting("m-private", t_, {"t-a", "t-b"}, "completed", true);
  meeting("m-foreign", team("x"), {"x-lead"});
  const auto review = [&](const Team& t, std::optional<std::string_view> meeting) {
    return store().transaction([&](Store& s) { return request_leader_review(s, t, meeting, "New results", kNow); });
  };
  // The kind is matched as text inside the stored JSON, which therefore has to be written without
  // a space after the colon.
  const auto queued = [&] {
    return count("entities WHERE kind='job' AND status='queued' AND payload LIKE '%\"kind\":\"leader_review\"%'");
  };

  ASSERT_TRUE(review(t_, std::nullopt));
  // The repeat finds the first check-in still queued and adds nothing. A meeting as context then
  // counts separately and takes the total from 1 to 2.
  ASSERT_TRUE(review(t_, std::nullopt));
  EXPECT_EQ(queued(), 1);
  ASSERT_TRUE(review(t_, "m-open"));
  ASSERT_TRUE(review(t_, "m-open"));
  EXPECT_EQ(queued(), 2);
  ASSERT_TRUE(review(t_, "m-other"));
  EXPECT_EQ(queued(), 3);
  ASSERT_TRUE(review(t_, "m-private"));  // restricted, without the leader: no check-in
  EXPECT_EQ(queued(), 3);
  // A meeting of another team is an error, unlike the restricted one, which passes quietly.
  EXPECT_EQ(review(t_, "m-foreign").error(), "Leadership context belongs to another team");

  auto jobs = store().statuses<Job>("job", "queued");
  ASSERT_TRUE(jobs);
  // The fields checked below are the same for all three check-ins, so it does not matter which
  // comes first.
  const Job& first = jobs->front();
  EXPECT_EQ(first.member_id, "t-lead");
  EXPECT_EQ(first.workday_id, "day:t:2026-10-05");
  EXPECT_EQ(first.due_at, kNow + 5000);
  EXPECT_EQ(first.instruction, std::string(kLeaderReviewInstruction));
  EXPECT_TRUE(first.occurrence_key.starts_with("leader-review-"));
  // One record for each job queued: the repeats, the restricted meeting and the foreign one left
  // none.
  EXPECT_EQ(count("records WHERE kind='leadership' AND content='Leader check-in queued: New results. Nearby updates "
                  "share one pending check-in, subject to office hours and the daily allowance.'"),
            3);

  // A planning job of the day and context stands in for a check-in.
  Team other = team("p");
  save(other);
  Workday day;
  day.id = "day:p:2026-10-05";
  day.team_id = "p";
  day.local_date = "2026-10-05";
  day.status = "open";
  ASSERT_TRUE(store().put("workday", day.id, "p", "open", 1, day.id, day));
  Job plan = job("plan-1", other, "p-lead");
  // Same leader, same day and no meeting, so the request without context matches this job and
  // queues nothing.
  plan.kind = "plan";
  plan.workday_id = day.id;
  put_job(plan);
  const auto before = queued();
  ASSERT_TRUE(review(other, std::nullopt));
  EXPECT_EQ(queued(), before);

  // Nothing for a paused team, a disabled schedule, closed hours or a day that is not open.
  struct Case {
    const char* what;
    std::function<void(Team&)> change;
  };
  // Each case closes one gate. The id t-none leads to the workday day:t-none:2026-10-05, which is
  // not stored.
  const std::vector<Case> quiet = {
      {"paused", [](Team& t) { t.state = "paused"; }},
      {"schedule off", [](Team& t) { t.schedule.enabled = false; }},
      {"closed office", [](Team& t) { t.schedule.weekdays.clear(); }},
      {"no workday", [](Team& t) { t.id = "t-none"; }},
  };
  for (const auto& c : quiet) {
    // The change stays in memory: the function judges the Team it is handed and does not reload
    // it.
    Team t = team("t");
    c.change(t);
    // A check-in left in the queue would end the request early and hide whether the gate stopped
    // it.
    ASSERT_TRUE(store().db().exec("DELETE FROM entities WHERE kind='job'"));
    ASSERT_TRUE(review(t, std::nullopt)) << c.what;
    EXPECT_EQ(queued(), 0) << c.what;
  }
  // The loop has emptied the queue, so the zero below shows that a pending day stops the request.
  open_day("2026-10-05", "pending");
  ASSERT_TRUE(review(t_, std::nullopt));
  EXPECT_EQ(queued(), 0);
}

// The report built from its lines as they read, independently of the code under test.
std::string expected_report(const std::vector<std::string>& assignments, const std::vector<std::string>& meetings,
                            const std::vector<std::string>& failures, const std::string& facts) {
  // The dash is spelled as its three UTF-8 bytes, which pins the encoding the report has to store.
  std::string out = "Coordinator report \xE2\x80\x94 no model synthesis available.\nReason: Owner asked\n";
  const auto part = [&](const std::string& heading, const std::vector<std::string>& lines) {
    out += "\n" + heading + "\n";
    if (lines.empty()) out += "\n";
    for (const auto& line : lines) out += line + "\n";
  };
  part("Assignments:", assignments);
  part("Meetings:", meetings);
  part("Worker failures:", failures);
  out +=
      "\nSource records are available in Meetings and Activity. Completion claims remain unverified until the "
      "CEO checks them. Token and monetary billing may be unavailable.\n";
  // No line break follows the closing fence, because the report puts breaks between its lines and
  // not after the last.
  out += "\nAuthoritative record facts:\n```json\n" + facts + "\n```";
  return out;
}

// Two-space indented JSON with sorted keys, written here by hand for the facts object.
std::string indented(const json::Value& v, int depth = 0) {
  // Members sit one level deeper than their closing bracket: 2 and 0 spaces at depth 0, 4 and 2 at
  // depth 1.
  const std::string pad(2 * (depth + 1), ' ');
  const std::string close(2 * depth, ' ');
  if (v.is_object()) {
    if (v.size() == 0) return "{}";
    std::vector<std::pair<std::string, const json::Value*>> members;
    for (const auto& [k, value] : v.as_object()) members.emplace_back(k, &value);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::string key;
      json::append_string(key, members[i].first);
      out += pad + key + ": " + indented(*members[i].second, depth + 1) + (i + 1 < members.size() ? ",\n" : "\n");
    }
    return out + close + "}";
  }
  if (v.is_array()) {
    if (v.size() == 0) return "[]";
    std::string out = "[\n";
    const auto& items = v.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += pad + indented(items[i], depth + 1) + (i + 1 < items.size() ? ",\n" : "\n");
    }
    return out + close + "]";
  }
  // Strings, numbers, booleans and null have no inner layout, so the compact form serves.
  return json::write_compact(v);
}

TEST_F(CoordinatorWorkTest, FallbackReportIsWrittenOnceByteForByte) {
  const auto write = [&](std::optional<std::string_view> workday) {
    return store().transaction([&](Store& s) { return fallback_report(s, "t", workday, "Owner asked", kNow); });
  };
  // An empty team: every list leaves its one empty line.
  ASSERT_TRUE(write(std::nullopt));
  auto empty = store().get<Review>("review", "fallback-report:t:manual");
  ASSERT_TRUE(empty) << empty.error();
  // Read after the report is stored, so the comparison relies on the new review leaving the facts
  // unchanged.
  auto empty_facts = operations::report_facts(store(), "t", std::nullopt);
  ASSERT_TRUE(empty_facts);
  EXPECT_EQ(empty->content, expected_report({}, {}, {}, indented(*empty_facts)));
  EXPECT_EQ(empty->kind, "report");
  EXPECT_EQ(empty->title, "Daily coordinator report");
  EXPECT_EQ(empty->status, "pending");
  EXPECT_EQ(empty->created_at, kNow);
  EXPECT_FALSE(empty->workday_id.has_value());
  const auto outbox = count("outbox");
  ASSERT_TRUE(write(std::nullopt));  // already there: nothing is written
  EXPECT_EQ(count("outbox"), outbox);

  OfficeTask open = task("task-open", "t");
  OfficeTask done = task("task-done", "t", {}, "reported_done");
  done.verified = true;
  done.created_at = 900;
  // Stored again to carry the verified flag, which was set after the builder returned.
  ASSERT_TRUE(put_task(store(), done));
  meeting("mtg-1", t_, {"t-lead"});
  Job failed = job("job-failed", t_, "t-a", "failed");
  failed.error = "Provider exited with status 1";
  failed.workday_id = "day:t:2026-10-05";
  put_job(failed);
  // Has no error and so must be absent from the failures expected below.
  job("job-fine", t_, "t-a", "completed");

  ASSERT_TRUE(write("day:t:2026-10-05"));
  auto report = store().get<Review>("review", "fallback-report:t:day:t:2026-10-05");
  ASSERT_TRUE(report) << report.error();
  auto facts = operations::report_facts(store(), "t", "day:t:2026-10-05");
  ASSERT_TRUE(facts);
  EXPECT_EQ(report->content, expected_report({"Task task-open [task-open]: open (verified: false)",
                                              "Task task-done [task-done]: reported_done (verified: true)"},
                                             {"Meeting mtg-1 [mtg-1]: queued"},
                                             {"job-failed: Provider exited with status 1"}, indented(*facts)));
  EXPECT_EQ(report->workday_id, "day:t:2026-10-05");

  // Any report review of that workday among the newest 200 stands in for this one.
  Review other;
  // A different id gets past the first lookup, so only the search by kind and workday can find
  // this review.
  other.id = "report-by-model";
  other.team_id = "t";
  other.kind = "report";
  other.workday_id = "day:t:2026-10-06";
  other.status = "pending";
  other.created_at = kNow;
  ASSERT_TRUE(put_review(store(), other));
  const auto reviews = count("entities WHERE kind='review'");
  ASSERT_TRUE(write("day:t:2026-10-06"));
  EXPECT_EQ(count("entities WHERE kind='review'"), reviews);

  // A stored review under the id that does not decode is an error.
  ASSERT_TRUE(store().db().exec("UPDATE entities SET payload='x' WHERE id='fallback-report:t:manual'"));
  // The row still exists, so a mere existence check would have succeeded; it is the decoding of
  // the text x that fails.
  EXPECT_FALSE(write(std::nullopt));
}

}  // namespace
}  // namespace server::office::coordinator
