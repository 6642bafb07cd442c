/*
 * Exercises the coordinator tick against a real store, looking at the rows it leaves behind as
 * well as its result. The fixture builds a context for the host "host-self" and runs ticks with
 * the real authorization check, but with a reply step that only notes job ids. Tests seed teams,
 * jobs and metadata, call `tick` with a chosen time and set of live workers, then read the
 * entities back. Time is passed in as a number, so lease boundaries are hit to the millisecond
 * without waiting.
 */
#include "server/office/coordinator_tick.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "server/office/actions.h"
#include "server/office/runs.h"
#include "tests/support/office_rules_fixture.h"

namespace {

using common::office::Job;
using common::office::Meeting;
using common::office::OfficeTask;
using common::office::Review;
using common::office::Team;
using common::office::Workday;
namespace coordinator = server::office::coordinator;

constexpr std::uint64_t kNow = 1772445600000;  // Monday 2026-03-02 10:00 UTC

// Holds the values that `context()` hands to the coordinator, so every tick of a test acts as the
// same host on the same store.
class TickTest : public qm_testing::OfficeRulesTest {
 protected:
  void SetUp() override {
    OfficeRulesTest::SetUp();
    office_dir_ = dir_.path();
    profiles_dir_ = dir_ / "agent-profiles";
  }

  // The closing `false` is the fixture flag, which the tick writes to the heartbeat as
  // `synthetic`; the lease table below expects it to be false.
  server::office::Context context() {
    return server::office::Context{store(), office_dir_, profiles_dir_, principal_, owner_key_, host_, false};
  }

  // `active` stands for the workers alive in this process and is empty by default, so a running
  // job is then never renewed.
  std::expected<std::vector<Job>, std::string> tick(std::uint64_t now, const std::set<std::string>& active = {}) {
    const server::office::Context ctx = context();
    return coordinator::tick(ctx, now, active, server::office::runs::authorized_run,
                             [this](const server::office::Context&, Job job, std::uint64_t) {
                               // Reports success without touching the job, so a saved reply stays
                               // "response_saved" and a further tick would hand it over again.
                               applied_.push_back(job.id);
                               return std::expected<void, std::string>();
                             });
  }

  // Stores a job in the middle of its first attempt, started a minute before `kNow`. `lease`
  // should begin with a host id, since the tick tells its own jobs from others by that prefix.
  Job leased(const std::string& id, const Team& t, const std::string& member, const std::string& lease,
             std::uint64_t until) {
    Job j = job(id, t, member, "running");
    j.attempts = 1;
    j.started_at = kNow - 60000;
    j.lease_id = lease;
    j.lease_until = until;
    put_job(j);
    return j;
  }

  // The job must already be stored, because the lookup result is dereferenced directly.
  Job stored(const std::string& id) { return *store().get<Job>("job", id); }

  // Returns the raw stored JSON, so a test can compare key order and number format too. A failed
  // query, or anything but exactly one row, gives an empty string.
  std::string payload(const std::string& kind, const std::string& id) {
    auto rows = store().db().query("SELECT payload FROM entities WHERE kind=? AND id=?", {kind, id});
    return rows && rows->size() == 1 ? rows->front().at(0) : std::string();
  }

  std::filesystem::path office_dir_;
  std::filesystem::path profiles_dir_;
  std::string principal_ = "local-owner:test";
  std::string owner_key_ = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Leases such as "host-self:1" belong to this host, while "host-other:3" does not.
  std::string host_ = "host-self";
  std::vector<std::string> applied_;
};

TEST_F(TickTest, HeartbeatTextAndLeaseTable) {
  // The lease lasts 15000 ms, so a heartbeat at 1000 ends at 16000.
  EXPECT_EQ(coordinator::heartbeat("host-x", 1000, 42, true),
            R"({"at":1000,"execution_host":"local","host_id":"host-x","lease_until":16000,"process_id":42,"synthetic":true})");

  struct Case {
    std::string stored;
    bool blocks;
  };
  // One millisecond after `kNow` is the earliest end that still blocks. The case that ends at
  // `kNow` itself shows that the limit is exclusive.
  const std::string later = std::to_string(kNow + 1);
  const std::vector<Case> cases = {
      {R"({"host_id":"host-other","lease_until":)" + later + "}", true},
      {R"({"lease_until":)" + later + "}", true},                        // no host id: another holder
      {R"({"host_id":7,"lease_until":)" + later + "}", true},            // a non-text host id too
      {R"({"host_id":"host-self","lease_until":)" + later + "}", false}, // own lease
      {R"({"host_id":"host-other","lease_until":)" + std::to_string(kNow) + "}", false},  // equal to now
      {R"({"host_id":"host-other","lease_until":)" + later + ".5}", false},               // fractional
      {R"({"host_id":"host-other","lease_until":-5})", false},
      {R"({"host_id":"host-other","lease_until":")" + later + "\"}", false},
      {R"({"host_id":"host-other"})", false},
      {"not json {", false},
  };
  for (const auto& c : cases) {
    // Each case replaces the heartbeat left by the one before it, so the rows do not depend on
    // their order.
    ASSERT_TRUE(store().set_meta("heartbeat", c.stored));
    auto out = tick(kNow);
    if (c.blocks) {
      ASSERT_FALSE(out) << c.stored;
      EXPECT_EQ(out.error(), "Another coordinator holds this database lease");
      EXPECT_EQ(meta("heartbeat"), c.stored) << "nothing is written";
    } else {
      ASSERT_TRUE(out) << c.stored << ": " << out.error();
      // A lease that does not block is overwritten whole. The tick runs in this process, so
      // `getpid()` gives the same id that it wrote.
      EXPECT_EQ(meta("heartbeat"), coordinator::heartbeat("host-self", kNow, ::getpid(), false)) << c.stored;
    }
  }
}

// Three leases with the same end differ only in host and worker, so the changes in `lease_until`
// show which combination is renewed.
TEST_F(TickTest, RunningJobsAreRenewedLeftOrCancelled) {
  Team t = team("t");
  save(t);
  leased("mine-live", t, "t-a", "host-self:1", kNow + 100);
  leased("mine-gone", t, "t-b", "host-self:2", kNow + 100);  // no worker, lease still valid
  leased("theirs", t, "t-lead", "host-other:3", kNow + 100);
  // "theirs" is listed as active on purpose: a matching worker id alone must not renew a lease
  // that carries another host's prefix.
  auto out = tick(kNow, {"mine-live", "theirs"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(stored("mine-live").lease_until, kNow + 15000);
  EXPECT_EQ(stored("mine-gone").lease_until, kNow + 100);
  EXPECT_EQ(stored("mine-gone").status, "running");
  EXPECT_EQ(stored("theirs").lease_until, kNow + 100);

  // A run that lost its authority is cancelled before its lease is looked at.
  t.state = "paused";
  // Pausing the team and raising its revision takes the authority from all three runs at once. At
  // `kNow + 1` their leases are all still valid, so the cancellations cannot come from expiry.
  t.revision = 2;
  save(t);
  ASSERT_TRUE(tick(kNow + 1, {"mine-live"}));
  for (const char* id : {"mine-live", "mine-gone", "theirs"}) {
    EXPECT_EQ(stored(id).status, "cancelled") << id;
    EXPECT_EQ(stored(id).error, "Current authorization, profile revision or cancellation state revoked the run");
  }
}

// Follows one lost run through everything recovery writes: job, attempt, review, audit record,
// task, meeting and the leader's check-in. A second lost run, the leader's own, shows which of
// these is left out.
TEST_F(TickTest, AnExpiredLeaseIsRecoveredAsUncertain) {
  Team t = team("t");
  save(t);
  // The leader's check-in needs today's open workday.
  Workday day;
  day.id = "day:t:2026-03-02";
  day.team_id = "t";
  day.local_date = "2026-03-02";
  day.status = "open";
  day.starts_at = kNow - 3600000;
  day.closes_at = kNow + 3600000;
  day.reports_at = kNow + 3000000;
  ASSERT_TRUE(store().put("workday", day.id, "t", "open", day.starts_at, day.id, day));
  ASSERT_TRUE(store().set_meta("last-date:t", "2026-03-02"));
  task("the-task", "t");
  Meeting m = meeting("m", t, {"t-lead", "t-a"}, "in_progress");
  m.started_at = kNow - 60000;
  ASSERT_TRUE(server::office::put_meeting(store(), m));
  Job turn = job("m-turn", t, "t-lead");  // keeps the meeting live through the tick
  turn.kind = "meeting_turn";
  turn.meeting_id = "m";
  turn.due_at = kNow + 3600000;
  put_job(turn);
  // The lease ends exactly at `kNow`, which already counts as expired. The job is stored again
  // below, once its task, meeting and usage are set.
  Job j = leased("lost", t, "t-a", "host-old:9", kNow);
  j.task_id = "the-task";
  j.meeting_id = "m";
  j.usage = "{\"tokens\":3}";
  put_job(j);
  Job own = leased("lead-lost", t, "t-lead", "host-old:8", kNow - 5);

  auto out = tick(kNow);
  ASSERT_TRUE(out) << out.error();
  Job after = stored("lost");
  EXPECT_EQ(after.status, "uncertain");
  EXPECT_EQ(after.finished_at, kNow);
  EXPECT_EQ(after.error, "Worker lease expired. External effects are uncertain; CEO review is required before retry.");
  // `started_at` is `kNow` minus 60000, as `leased` set it. The usage stays an escaped string
  // inside the record and is not unpacked into an object.
  EXPECT_EQ(payload("attempt", "lost:1"),
            R"({"attempt":1,"finished_at":1772445600000,"outcome":"uncertain; effects require reconciliation",)"
            R"("ownership_fence":"host-old:9","raw_usage":"{\"tokens\":3}","run_id":"lost","started_at":1772445540000})");
  auto review = store().get<Review>("review", "recovery-review:lost:1");
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ(review->kind, "recovery");
  EXPECT_EQ(review->status, "pending");
  EXPECT_EQ(review->meeting_id, "m");
  EXPECT_EQ(review->job_id, "lost");
  EXPECT_EQ(review->title, "Interrupted run requires reconciliation");
  EXPECT_EQ(review->content,
            "Run lost / attempt 1 lost its execution lease. No automatic replay or completion was recorded. Inspect "
            "saved output, artifacts and Activity before explicitly retrying; an unknown external outcome cannot be "
            "presumed successful or safe to repeat.");
  EXPECT_EQ(count("records WHERE kind='recovery' AND job_id='lost' AND content='Interrupted worker recorded as "
                  "uncertain; no automatic replay'"),
            1);
  EXPECT_EQ(store().get<OfficeTask>("task", "the-task")->status, "blocked");
  Meeting partial = *store().get<Meeting>("meeting", "m");
  EXPECT_TRUE(partial.partial);
  // Recovery only sets the `partial` flag; the meeting goes on with its status unchanged.
  EXPECT_EQ(partial.status, "in_progress");
  EXPECT_EQ(stored("lead-lost").status, "uncertain");
  // Only the employee's interrupted task asks the leader for a check-in: one, in the meeting.
  EXPECT_EQ(count("entities WHERE kind='job' AND status IN ('queued','running') AND payload LIKE "
                  "'%\"kind\":\"leader_review\"%'"),
            1);

  // A second tick changes nothing of the recovered runs.
  const auto attempts = count("entities WHERE kind='attempt'");
  // The recovered jobs are "uncertain" now, so the pass over running jobs no longer finds them.
  ASSERT_TRUE(tick(kNow + 2000));
  EXPECT_EQ(count("entities WHERE kind='attempt'"), attempts);
  // One review for each lost run, "lost" and "lead-lost": the leader's run gets a review too,
  // though no check-in.
  EXPECT_EQ(count("entities WHERE kind='review' AND id LIKE 'recovery-review:%'"), 2);
}

TEST_F(TickTest, HostPauseKeepsTheLeaseAndAppliesRepliesButStartsNothing) {
  Team t = team("t");
  t.schedule.enabled = false;  // no planned work beside the queued job
  save(t);
  job("waiting", t, "t-a");
  Job saved = job("saved", t, "t-b", "response_saved");
  ASSERT_TRUE(store().set_meta("host_paused", "true"));
  auto out = tick(kNow);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->empty());
  // Replies are applied before the pause is looked at, so finished work is not held back by it.
  EXPECT_EQ(applied_, std::vector<std::string>{"saved"});
  EXPECT_EQ(stored("waiting").status, "queued");
  EXPECT_TRUE(meta("heartbeat"));
  EXPECT_FALSE(meta("last-date:t")) << "no calendar pass while paused";

  // The key stays present with another text, which shows that the value decides and not its
  // presence.
  ASSERT_TRUE(store().set_meta("host_paused", "false"));
  out = tick(kNow + 1);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().id, "waiting");
}

// The heartbeat is written early in the tick and the bad timezone only fails later, among the
// teams, so there is something to undo.
TEST_F(TickTest, AFailingStepRollsBackTheWholeTick) {
  Team good = team("good");
  save(good);
  job("q", good, "good-a");
  Team bad = team("bad");
  bad.schedule.timezone = "Mars/Olympus";
  save(bad);
  auto out = tick(kNow);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Timezone is not supported by this host.");
  EXPECT_FALSE(meta("heartbeat"));
  EXPECT_EQ(stored("q").status, "queued");
  // An empty table covers the heartbeat and any other metadata the tick wrote before it failed.
  EXPECT_EQ(count("metadata"), 0);
}

}  // namespace
