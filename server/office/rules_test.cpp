/*
 * Exercises the office work rules against the fixture's store, mostly through tables in which a
 * case changes one thing and names the exact error text. Those texts also pin the order of the
 * checks. A changed team has to be saved before a rule that reads it from the store can see it,
 * while a team passed as an argument is used as it stands. The acceptance tests add a real
 * artifacts folder, so that links, edits and deletions on disk are covered as well.
 */
#include "server/office/rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/digest.h"
#include "server/office/clock.h"
#include "tests/support/office_rules_fixture.h"

namespace server::office::operations {
namespace {

using common::office::Artifact;
using common::office::GuestGrant;
using common::office::GuestInvitation;
using common::office::Source;
namespace json = common::json;

// A fixed moment, so that the edges of an expiry can be written as kNow and kNow + 1.
constexpr std::uint64_t kNow = 2'000'000;

// Builds the task in memory only. The dependency walk gets such a task by its id and team, without
// a stored record of it.
OfficeTask bare_task(std::string id, std::string team_id) {
  OfficeTask t;
  t.id = std::move(id);
  t.team_id = std::move(team_id);
  return t;
}

// Takes the digest as given, so a test can also pass text that is no digest at all.
Artifact artifact(std::string id, std::string sha256) {
  Artifact a;
  a.id = std::move(id);
  a.team_id = "t";
  a.sha256 = std::move(sha256);
  return a;
}

// The expiry is always set here, since a source without one is never stale.
Source source(std::string id, std::uint64_t valid_until) {
  Source s;
  s.id = std::move(id);
  s.team_id = "t";
  s.valid_until = valid_until;
  return s;
}

// Adds a host team and a home team with a matching pair of grants. The members keep the unchanged
// originals, and tests work on copies of them so that one change can be undone by saving the
// original again.
class RulesTest : public qm_testing::OfficeRulesTest {
 protected:
  // Host "h" invites "g-a" of guest team "g" to meeting "mtg"; both grants current, no sources.
  void guest_setup() {
    host_ = team("h");
    home_ = team("g");
    host_.policy.source_ids = {"src-1"};
    // The last field is the expiry; without one the grant stays current.
    host_.policy.guest_grants = {{"g", "g-a", {"src-1"}, std::nullopt}};
    home_.policy.guest_grants = {{"h", "g-a", {}, std::nullopt}};
    // Both teams go into the store: the guest check reads the home team from there, and the run
    // check reads the host as well.
    save(host_);
    save(home_);
    Meeting m = meeting("mtg", host_, {"h-lead"});
    m.draft.guests = {{"g", "g-a", "Expertise"}};
    ASSERT_TRUE(put_meeting(store(), m));
  }

  Team host_;
  Team home_;
};

TEST_F(RulesTest, GuestTokenAndCapacityKey) {
  EXPECT_EQ(guest_token("t1", "m1"), "guest:t1:m1");
  Team a = team("a");
  Team b = team("b");
  // Two different members in two teams share an identity, and both must come out under the one key
  // "person-7".
  a.members[1].identity_id = "person-7";
  b.members[2].identity_id = "person-7";
  // Disabling a member must take the key away, even though the ids alone would be enough to build
  // one.
  a.members[2].enabled = false;
  save(a);
  save(b);
  EXPECT_EQ(capacity_key(store(), a, "a-a", std::nullopt, kNow), "person-7");
  EXPECT_EQ(capacity_key(store(), b, "b-b", std::nullopt, kNow), "person-7");
  EXPECT_EQ(capacity_key(store(), a, "a-lead", std::nullopt, kNow), "a:a-lead");
  EXPECT_EQ(capacity_key(store(), a, "a-b", std::nullopt, kNow).error(),
            "Employee is not an enabled member of this team");

  guest_setup();
  home_.members[1].identity_id = "";
  // The key names the guest's own team "g", not the host "h" the job runs for.
  EXPECT_EQ(capacity_key(store(), host_, "guest:g:g-a", "mtg", kNow), "g:g-a");
  EXPECT_EQ(capacity_key(store(), host_, "guest:g:g-a", std::nullopt, kNow).error(),
            "Guest execution needs an approved meeting");
}

TEST_F(RulesTest, GuestMemberRefusalsInOrder) {
  guest_setup();
  // The unchanged setup has to pass first, so that each refusal below can only come from the
  // change made by its case.
  ASSERT_TRUE(guest_member(store(), host_, "guest:g:g-a", "mtg", kNow));

  // Puts a meeting of team "x" in the store, so the case that names it gets past the lookup and
  // fails on the owner instead.
  Meeting other = meeting("other-team-mtg", team("x"), {"x-lead"});
  // `change` edits copies of both teams; `error` is the whole text expected back.
  struct Case {
    const char* what;
    std::function<void(Team& host, Team& home)> change;
    std::optional<std::string> meeting;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no meeting", [](Team&, Team&) {}, std::nullopt, "guest:g:g-a", "Guest execution needs an approved meeting"},
      {"unknown meeting", [](Team&, Team&) {}, "nope", "guest:g:g-a", "meeting not found"},
      {"meeting of another team", [](Team&, Team&) {}, "other-team-mtg", "guest:g:g-a",
       "Guest meeting belongs to another team"},
      {"not invited", [](Team&, Team&) {}, "mtg", "guest:g:g-b", "Guest was not invited"},
      {"host grant expires now", [](Team& h, Team&) { h.policy.guest_grants[0].expires_at = kNow; }, "mtg",
       "guest:g:g-a", "Cross-team invitation permission is missing, expired or revoked"},
      {"host grant for another member", [](Team& h, Team&) { h.policy.guest_grants[0].member_id = "g-b"; }, "mtg",
       "guest:g:g-a", "Cross-team invitation permission is missing, expired or revoked"},
      {"unapproved source", [](Team& h, Team&) { h.policy.source_ids.clear(); }, "mtg", "guest:g:g-a",
       "Guest grant contains an unapproved source"},
      {"home team paused", [](Team&, Team& g) { g.state = "paused"; }, "mtg", "guest:g:g-a", "Team is paused"},
      {"guest disabled at home", [](Team&, Team& g) { g.members[1].enabled = false; }, "mtg", "guest:g:g-a",
       "Employee is not an enabled member of this team"},
      {"no grant back", [](Team&, Team& g) { g.policy.guest_grants.clear(); }, "mtg", "guest:g:g-a",
       "The guest team has not authorized this employee's participation"},
      {"grant back expired", [](Team&, Team& g) { g.policy.guest_grants[0].expires_at = kNow - 5; }, "mtg",
       "guest:g:g-a", "The guest team has not authorized this employee's participation"},
  };
  for (const auto& c : cases) {
    Team host = host_;
    Team home = home_;
    c.change(host, home);
    // Only the home team is saved, because the guest check reads it from the store; the changed
    // host is passed in directly.
    save(home);
    auto got = guest_member(store(), host, c.token,
                            c.meeting ? std::optional<std::string_view>(*c.meeting) : std::nullopt, kNow);
    // This must hold before the next line, since asking a successful result for its error is
    // undefined.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    // Puts the original home team back, so a change does not leak into the next case.
    save(home_);
  }

  // One millisecond before expiry the host grant passes; only the first matching grant counts.
  Team host = host_;
  // The table shows that an expiry of kNow is refused; together the two cases place the edge
  // exactly at the expiry time.
  host.policy.guest_grants[0].expires_at = kNow + 1;
  EXPECT_TRUE(guest_member(store(), host, "guest:g:g-a", "mtg", kNow));
  // The first grant is current but names an unapproved source. It decides alone, although the
  // second grant, with no sources, would have passed.
  host.policy.guest_grants = {{"g", "g-a", {"src-unapproved"}, std::nullopt}, {"g", "g-a", {}, std::nullopt}};
  EXPECT_EQ(guest_member(store(), host, "guest:g:g-a", "mtg", kNow).error(),
            "Guest grant contains an unapproved source");
  host.policy.guest_grants = {{"g", "g-a", {"src-unapproved"}, kNow}, {"g", "g-a", {}, std::nullopt}};
  EXPECT_TRUE(guest_member(store(), host, "guest:g:g-a", "mtg", kNow));  // the expired first is skipped

  // Two invitations of one guest: the first decides (here both name the same team and member).
  Meeting twice = meeting("twice", host_, {"h-lead"});
  twice.draft.guests = {{"g", "g-a", "first"}, {"g", "g-a", "second"}};
  ASSERT_TRUE(put_meeting(store(), twice));
  // A repeated invitation is no error; the guest is resolved as with a single one.
  auto guest = guest_member(store(), host_, "guest:g:g-a", "twice", kNow);
  ASSERT_TRUE(guest) << guest.error();
  EXPECT_EQ(guest->home.id, "g");
  EXPECT_EQ(guest->member.id, "g-a");
}

TEST_F(RulesTest, AppointedLeader) {
  // Nothing is saved in this test, because the leader is worked out from the passed team alone.
  Team t = team("t");
  EXPECT_EQ(appointed_leader(t), "t-lead");
  t.members[0].enabled = false;
  EXPECT_EQ(appointed_leader(t).error(),
            "The appointed leader is unavailable and no permitted acting leader is configured");
  // Members 0 and 2 are the leader and "t-b", so the steps go through leader, nobody, acting
  // leader, nobody again, and back to the leader.
  t.policy.acting_leader_id = "t-b";
  EXPECT_EQ(appointed_leader(t), "t-b");
  t.members[2].enabled = false;
  EXPECT_FALSE(appointed_leader(t));
  // The acting leader is still named in the policy here, but the enabled leader comes first.
  t.members[0].enabled = true;
  EXPECT_EQ(appointed_leader(t), "t-lead");
}

TEST_F(RulesTest, ValidRun) {
  Team t = team("t");
  // The snapshot cases further down compare against this revision.
  t.revision = 5;
  save(t);
  // Only the ids of these two meetings are used later; the cases find the meetings through the
  // store.
  meeting("done", t, {"t-lead"}, "completed");
  meeting("cut", t, {"t-lead"}, "partial");
  const Job base = job("job-1", t, "t-a");

  struct Case {
    const char* what;
    std::function<void(Job&)> change;
    std::function<void()> arrange;
    bool valid;
  };
  // The returned function captures copies of both texts. They are parameters of this call and are
  // gone by the time a case runs its `arrange`.
  const auto meta_set = [&](std::string key, std::string value) {
    return [this, key, value] { ASSERT_TRUE(store().set_meta(key, value)); };
  };
  const auto none = [] {};
  // Each row starts from a job that may run. The "host_paused" pair shows that the value counts,
  // and the tombstone row that for a removed team mere presence is enough.
  const std::vector<Case> cases = {
      {"plain job", [](Job&) {}, none, true},
      {"team missing", [](Job& j) { j.team_id = "ghost"; }, none, false},
      {"disabled member", [](Job& j) { j.member_id = "t-x"; }, none, false},
      {"completed meeting", [](Job& j) { j.meeting_id = "done"; }, none, true},
      {"partial meeting", [](Job& j) { j.meeting_id = "cut"; }, none, false},
      {"host paused false", [](Job&) {}, meta_set("host_paused", "false"), true},
      {"host paused", [](Job&) {}, meta_set("host_paused", "true"), false},
      {"tombstone with empty value", [](Job&) {}, meta_set("tombstone:t", ""), false},
  };
  for (const auto& c : cases) {
    Job j = base;
    c.change(j);
    // Runs after the job was changed and before the rule is asked, as the entries have to be in
    // the store by then.
    c.arrange();
    auto got = valid_run(store(), j, kNow);
    // Each row must give an answer, never an error: a missing team or a disabled member is a
    // refusal.
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.valid) << c.what;
    // Clears the entries of this case. Otherwise "host_paused" would still refuse the next one,
    // and the tombstone row would pass for the wrong reason.
    ASSERT_TRUE(store().db().exec("DELETE FROM metadata"));
  }

  // A job without a workday runs on a disabled schedule; one with a workday does not.
  Team off = t;
  // Only the saved team matters, as the run check loads it by the job's team id.
  off.schedule.enabled = false;
  save(off);
  EXPECT_EQ(valid_run(store(), base, kNow), true);
  Job day_job = base;
  day_job.workday_id = "day:t:2026-10-05";
  EXPECT_EQ(valid_run(store(), day_job, kNow), false);
  // Brings back the enabled schedule for the steps that follow.
  save(t);

  // The run snapshot pins the team revision it started under.
  const auto snapshot = [&](json::Value v) {
    // The id is the job's id and its attempt number 0. Each call replaces the snapshot before it.
    ASSERT_TRUE(store().put_value("run_snapshot", "job-1:0", "t", "running", 1, "job-1:0", v));
  };
  json::Value pinned = json::Value::object();
  pinned.add("team_revision", json::Value(5u));
  snapshot(pinned);
  EXPECT_EQ(valid_run(store(), base, kNow), true);
  // 4 is another revision. 5.0 and "5" look like the right number but are not stored as integers,
  // and -5 is negative; each of them has to count as a mismatch.
  for (json::Value stale : {json::Value(4u), json::Value(5.0), json::Value("5"), json::Value(-5)}) {
    json::Value v = json::Value::object();
    v.add("team_revision", stale);
    snapshot(v);
    EXPECT_EQ(valid_run(store(), base, kNow), false) << json::write_compact(v);
  }
  // A snapshot without a revision refuses the run, whereas the base job passed earlier with no
  // snapshot at all.
  snapshot(json::Value::object());
  EXPECT_EQ(valid_run(store(), base, kNow), false);

  // A missing meeting is a store error, not a refusal.
  Job lost = base;
  // A new id is needed: the snapshot left under "job-1:0" would refuse the job before its meeting
  // is looked up.
  lost.id = "job-2";
  lost.meeting_id = "gone";
  auto error = valid_run(store(), lost, kNow);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "meeting not found");
}

TEST_F(RulesTest, ValidRunOfAGuestFollowsItsGrants) {
  guest_setup();
  // The job belongs to the host team but carries the guest's token as its member id.
  Job turn = job("turn-1", host_, "guest:g:g-a");
  turn.meeting_id = "mtg";
  put_job(turn);
  EXPECT_EQ(valid_run(store(), turn, kNow), true);
  Job without = turn;
  // The guest check gives an error text for a missing meeting, yet the run check must turn it into
  // false.
  without.meeting_id.reset();
  EXPECT_EQ(valid_run(store(), without, kNow), false);  // a refusal, not an error
  Team revoked = host_;
  revoked.policy.guest_grants.clear();
  // Saving is what makes the withdrawal count: the same job that could run a moment ago is now
  // refused.
  save(revoked);
  EXPECT_EQ(valid_run(store(), turn, kNow), false);
}

TEST_F(RulesTest, Evidence) {
  Team t = team("t");
  save(t);
  task("task-1", "t");
  task("task-x", "x");
  // These two audit records get the numbers 1 and 2, which the ids "event:1" and "event:2" rely
  // on. An extra record written before them would shift both.
  ASSERT_TRUE(audit(store(), "t", std::nullopt, std::nullopt, std::nullopt, "note", "n", 1));
  ASSERT_TRUE(audit(store(), "x", std::nullopt, std::nullopt, std::nullopt, "note", "n", 1));
  // The job belongs to team "t", so its refusal below can only come from its kind.
  ASSERT_TRUE(store().put_value("job", "job-9", "t", "queued", 1, "occ-9", json::Value::object()));

  // An empty list is in order; whether a task needs evidence is not decided by this rule.
  EXPECT_TRUE(evidence(store(), "t", {}));
  EXPECT_TRUE(evidence(store(), "t", std::vector<std::string>{"task-1", "event:1"}));
  struct Case {
    std::vector<std::string> ids;
    std::string error;
  };
  // The wording shows which lookup refused: ids with the "event:" prefix get the event text, and
  // "event" without the colon is treated as an entity id. In the last row "nope" is reported and
  // "task-x" is not, because the check stops at the first bad reference.
  const std::vector<Case> cases = {
      {{"event:"}, "Evidence event is missing or belongs to another team"},
      {{"event:2"}, "Evidence event is missing or belongs to another team"},  // team x's record
      {{"event:abc"}, "Evidence event is missing or belongs to another team"},
      {{"task-x"}, "Evidence task-x is missing or outside team scope"},
      {{"job-9"}, "Evidence job-9 is missing or outside team scope"},  // jobs are not evidence
      {{"event"}, "Evidence event is missing or outside team scope"},
      {{"task-1", "nope", "task-x"}, "Evidence nope is missing or outside team scope"},
  };
  for (const auto& c : cases) {
    auto got = evidence(store(), "t", c.ids);
    ASSERT_FALSE(got) << c.ids.back();
    EXPECT_EQ(got.error(), c.error);
  }

  // 64 references are each looked up (the last one missing); 65 are refused before any lookup.
  std::vector<std::string> ids(63, "task-1");
  ids.push_back("missing-64th");
  EXPECT_EQ(evidence(store(), "t", ids).error(), "Evidence missing-64th is missing or outside team scope");
  ids.back() = "task-1";
  EXPECT_TRUE(evidence(store(), "t", ids));
  // Brings the list to 65 entries, all of them valid, so only the count can refuse it.
  ids.push_back("task-1");
  ASSERT_TRUE(store().db().exec("DROP TABLE records"));  // any lookup would now fail
  EXPECT_EQ(evidence(store(), "t", ids).error(), "Too many evidence references");
}

TEST_F(RulesTest, ValidatePolicy) {
  struct Case {
    const char* what;
    std::function<void(Team&)> change;
    std::optional<std::string> error;
  };
  const std::string limits = "Office policy limits are outside the supported range";
  const std::string lists = "Invalid sources, grants or retention policy";
  // Where a bound is tested from both sides, the pair shows which value still belongs to the
  // range, as with 200 and 201 child jobs. The blank grants and repeated sources are enough
  // because only their number is checked.
  const std::vector<Case> cases = {
      {"defaults", [](Team&) {}, std::nullopt},
      {"depth 0", [](Team& t) { t.policy.max_followup_depth = 0; }, std::nullopt},
      {"depth 8", [](Team& t) { t.policy.max_followup_depth = 8; }, std::nullopt},
      {"depth 9", [](Team& t) { t.policy.max_followup_depth = 9; }, limits},
      {"children 0", [](Team& t) { t.policy.max_child_jobs = 0; }, limits},
      {"children 200", [](Team& t) { t.policy.max_child_jobs = 200; }, std::nullopt},
      {"children 201", [](Team& t) { t.policy.max_child_jobs = 201; }, limits},
      {"turns 0", [](Team& t) { t.policy.member_daily_turns = 0; }, limits},
      {"turns 501", [](Team& t) { t.policy.member_daily_turns = 501; }, limits},
      {"attempts 3", [](Team& t) { t.policy.task_attempts = 3; }, std::nullopt},
      {"attempts 4", [](Team& t) { t.policy.task_attempts = 4; }, limits},
      {"threshold 0", [](Team& t) { t.policy.failure_threshold = 0; }, limits},
      {"threshold 11", [](Team& t) { t.policy.failure_threshold = 11; }, limits},
      {"wait 241", [](Team& t) { t.policy.meeting_wait_minutes = 241; }, limits},
      {"shift Cancel", [](Team& t) { t.policy.shift_end_policy = "Cancel"; }, limits},
      {"shift cancel", [](Team& t) { t.policy.shift_end_policy = "cancel"; }, std::nullopt},
      {"65 sources", [](Team& t) { t.policy.source_ids.assign(65, "s"); }, lists},
      {"64 sources", [](Team& t) { t.policy.source_ids.assign(64, "s"); }, std::nullopt},
      {"25 grants", [](Team& t) { t.policy.guest_grants.assign(25, GuestGrant{}); }, lists},
      {"24 grants", [](Team& t) { t.policy.guest_grants.assign(24, GuestGrant{}); }, std::nullopt},
      {"activity 0", [](Team& t) { t.policy.retention.activity_days = 0; }, lists},
      {"completed 0", [](Team& t) { t.policy.retention.completed_work_days = 0; }, lists},
      {"storage 0", [](Team& t) { t.policy.retention.storage_warning_mib = 0; }, lists},
      {"limits before lists",
       [](Team& t) {
         // Breaks one rule of each group; getting the limits text back shows which group is judged
         // first.
         t.policy.task_attempts = 0;
         t.policy.retention.activity_days = 0;
       },
       limits},
      {"reviewer disabled",
       [](Team& t) {
         // The first reviewer is in order and the second is disabled, so the check has to go
         // through the whole list.
         t.policy.required_reviewer_ids = {"t-a", "t-b"};
         t.members[2].enabled = false;
       },
       "Employee is not an enabled member of this team"},
      {"acting leader unknown", [](Team& t) { t.policy.acting_leader_id = "nobody"; },
       "Employee is not an enabled member of this team"},
      {"acting leader member", [](Team& t) { t.policy.acting_leader_id = "t-a"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh team for each case keeps changes from adding up. It is not saved, as the policy
    // check reads only the team it is given.
    Team t = team("t");
    c.change(t);
    auto got = validate_policy(t);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      // The streamed error is read only if the expectation fails, so a successful result is never
      // asked for one.
      EXPECT_TRUE(got) << c.what << ": " << got.error();
    }
  }
}

TEST_F(RulesTest, ValidateDependencies) {
  Team t = team("t");
  save(t);
  // C leads into the loop of A and B without being part of it. The walk goes A, B, then meets A
  // again, skips it and ends, so the first check below passes.
  const OfficeTask c = task("C", "t", {"A"});
  task("A", "t", {"B"});
  task("B", "t", {"A"});  // A and B depend on each other, never on C
  task("foreign", "x");
  const OfficeTask self = task("self", "t");

  EXPECT_TRUE(validate_dependencies(store(), c, std::vector<std::string>{"A"}));
  EXPECT_EQ(validate_dependencies(store(), self, std::vector<std::string>{"self"}).error(),
            "Task dependencies form a cycle");
  // Reaching the task again through a chain is a cycle too, even past a visited id.
  EXPECT_EQ(validate_dependencies(store(), bare_task("B", "t"), std::vector<std::string>{"A"}).error(),
            "Task dependencies form a cycle");
  EXPECT_EQ(validate_dependencies(store(), c, std::vector<std::string>{"foreign"}).error(),
            "Dependency belongs to another team");
  // The walk takes ids from the end of the list, so "missing" is looked up before "A".
  EXPECT_EQ(validate_dependencies(store(), c, std::vector<std::string>{"A", "missing"}).error(), "task not found");

  // The same id seventeen times: entries are counted, not distinct tasks.
  std::vector<std::string> seventeen(17, "A");
  ASSERT_TRUE(store().db().exec("DROP TABLE entities"));  // any lookup would now fail
  EXPECT_EQ(validate_dependencies(store(), c, seventeen).error(), "A task supports at most 16 dependencies");
}

TEST_F(RulesTest, DependencyWalkStopsAfterAThousandTasks) {
  Team t = team("t");
  save(t);
  // A chain chain-0 -> chain-1 -> ... ; 1000 distinct tasks pass, 1001 do not.
  const auto chain = [&](int length) {
    // Removes the tasks of the previous chain, so that each call starts from an empty set.
    ASSERT_TRUE(store().db().exec("DELETE FROM entities WHERE kind='task'"));
    // One transaction around the whole chain spares a commit for each of the thousand tasks.
    ASSERT_TRUE(store().transaction([&](server::office::store::Store&) -> std::expected<void, std::string> {
      for (int i = 0; i < length; ++i) {
        std::vector<std::string> next;
        // The last task gets no dependency and ends the chain; a length of 3 gives chain-0 to
        // chain-1 to chain-2.
        if (i + 1 < length) next.push_back("chain-" + std::to_string(i + 1));
        task("chain-" + std::to_string(i), "t", next);
      }
      return {};
    }));
  };
  // The owner is not in the store and is not counted either: its id is only compared with those
  // met on the way.
  const OfficeTask owner = bare_task("owner-task", "t");
  chain(1000);
  EXPECT_TRUE(validate_dependencies(store(), owner, std::vector<std::string>{"chain-0"}));
  // One task more brings the visited set to 1001, just over the limit.
  chain(1001);
  EXPECT_EQ(validate_dependencies(store(), owner, std::vector<std::string>{"chain-0"}).error(),
            "Dependency graph is too large");
}

// Adds an artifacts folder on disk and helpers that store matching records, so a test can make the
// file and its record disagree. The team is saved in the store before each test.
class CheckTaskTest : public RulesTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, because the lines below already use the store.
    RulesTest::SetUp();
    t_ = team("t");
    save(t_);
    // This form reports a failure through the error code instead of throwing.
    std::filesystem::create_directories(dir_ / "artifacts", ec_);
  }

  // Archives `content` as artifact `id` under its digest, as the office does.
  Artifact archive(const std::string& id, const std::string& content) {
    Artifact a;
    a.id = id;
    a.team_id = "t";
    // The digest belongs to the content as first written, so a later edit of the file leaves the
    // record pointing at the old content.
    a.sha256 = common::digest::sha256_hex(content);
    a.relative_path = id + ".md";
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before a check reads it.
    std::ofstream(dir_ / "artifacts" / a.sha256, std::ios::binary) << content;
    store_artifact(a);
    return a;
  }

  // Stores the record alone and writes no file, which lets a test pair it with a link, an odd name
  // or nothing at all.
  void store_artifact(const Artifact& a) {
    ASSERT_TRUE(store().put("artifact", a.id, a.team_id, "archived", 1, a.id, a));
  }

  OfficeTask citing(std::vector<std::string> ids) {
    OfficeTask t = task("task-check", "t");
    // The evidence is set on the returned copy only. That is enough, as the check reads the task
    // it is given and changes that one.
    t.acceptance.evidence_ids = std::move(ids);
    // The preset note shows whether a check replaced it or left it alone.
    t.acceptance.note = "earlier note";
    return t;
  }

  Team t_;
  std::error_code ec_;
};

TEST_F(CheckTaskTest, NoEvidenceIsNotCheckedAndKeepsTheNote) {
  OfficeTask t = citing({});
  // With no jobs and no evidence there is nothing to check, which must not be reported as a pass.
  ASSERT_TRUE(check_task(dir_.path(), store(), t));
  EXPECT_EQ(t.acceptance.check_status, "not_checked");
  EXPECT_EQ(t.acceptance.note, "earlier note");
}

TEST_F(CheckTaskTest, ArchivedArtifactsMustStillMatch) {
  const Artifact kept = archive("art-kept", "report body\n");
  const Artifact edited = archive("art-edited", "first draft\n");
  OfficeTask t = citing({"art-kept"});
  ASSERT_TRUE(check_task(dir_.path(), store(), t));
  EXPECT_EQ(t.acceptance.check_status, "deterministic_checks_passed");
  EXPECT_EQ(t.acceptance.note, "earlier note");

  // Appending changes the content but not the name, so the digest worked out from the file no
  // longer equals the recorded one.
  std::ofstream(dir_ / "artifacts" / edited.sha256, std::ios::app) << "edited after archiving\n";
  // The intact artifact adds no reason, so the note names only the edited one.
  t = citing({"art-kept", "art-edited"});
  ASSERT_TRUE(check_task(dir_.path(), store(), t));
  EXPECT_EQ(t.acceptance.check_status, "failed");
  EXPECT_EQ(t.acceptance.note, "Artifact art-edited is missing or changed");

  // A deleted file ends in the same reason as an edited one.
  std::filesystem::remove(dir_ / "artifacts" / kept.sha256);
  t = citing({"art-kept"});
  ASSERT_TRUE(check_task(dir_.path(), store(), t));
  EXPECT_EQ(t.acceptance.note, "Artifact art-kept is missing or changed");
}

TEST_F(CheckTaskTest, NothingOutsideTheArtifactsFolderIsOpened) {
  // A file outside whose content matches: reached by a link, by "..", or by a linked folder.
  const std::string content = "outside\n";
  const std::string digest = common::digest::sha256_hex(content);
  // Two copies of the same content: "x" is the target of the link and of "../x", and the one named
  // by its digest is for the linked folder at the end.
  std::ofstream(dir_ / "x", std::ios::binary) << content;
  std::ofstream(dir_ / digest, std::ios::binary) << content;

  Artifact linked = artifact("art-link", digest);
  // Name and content are both right here, so the refusal can only come from the link itself.
  std::filesystem::create_symlink(dir_ / "x", dir_ / "artifacts" / digest);
  store_artifact(linked);
  // This name is no digest, so no file is opened for it.
  Artifact climbing = artifact("art-climb", "../x");
  store_artifact(climbing);
  Artifact upper = artifact("art-upper", common::digest::sha256_hex("u"));
  // The cast to unsigned char is needed because a negative value passed to toupper is undefined.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A file does exist under the upper-case name with the right content, so it is the spelling of
  // the name that gets refused.
  std::ofstream(dir_ / "artifacts" / upper.sha256) << "u";
  store_artifact(upper);

  OfficeTask t = citing({"art-link", "art-climb", "art-upper"});
  ASSERT_TRUE(check_task(dir_.path(), store(), t));
  EXPECT_EQ(t.acceptance.check_status, "failed");
  // All three records belong to team "t", so there is no scope reason, and the rest follow the
  // order of the ids.
  EXPECT_EQ(t.acceptance.note,
            "Artifact art-link is missing or changed; Artifact art-climb is missing or changed; "
            "Artifact art-upper is missing or changed");

  // The whole "artifacts" folder replaced by a link to a folder holding the right file.
  std::filesystem::remove_all(dir_ / "artifacts");
  // The digest-named file in the linked folder is now a regular file with matching content; only
  // the folder on the way to it is a link.
  std::filesystem::create_symlink(dir_.path(), dir_ / "artifacts");
  t = citing({"art-link"});
  ASSERT_TRUE(check_task(dir_.path(), store(), t));
  EXPECT_EQ(t.acceptance.note, "Artifact art-link is missing or changed");
}

TEST_F(CheckTaskTest, ReasonsInOrderAndStaleSources) {
  // Sets the office time to 5000 for this test, as the acceptance check reads the clock itself.
  TestClock clock([] { return std::int64_t{5000}; });
  // The two sources lie on either side of the edge: 5001 is still good at time 5000, while 5000
  // has just run out.
  Source fresh = source("src-fresh", 5001);
  Source stale = source("src-stale", 5000);
  ASSERT_TRUE(store().put("source", fresh.id, "t", "approved", 1, fresh.id, fresh));
  ASSERT_TRUE(store().put("source", stale.id, "t", "approved", 1, stale.id, stale));
  archive("art-ok", "ok");

  // The latest job of the task (greatest created_at, then finished_at, then the last listed) has
  // an artifact failure; an older job's failure does not count.
  Job older = job("job-old", t_, "t-a", "completed");
  older.task_id = "task-check";
  older.created_at = 10;
  put_job(older);
  Job newer = job("job-new", t_, "t-a", "completed");
  newer.task_id = "task-check";
  newer.created_at = 20;
  newer.finished_at = 30;
  put_job(newer);
  // The failure is recorded for the older job. Since 20 is later than 10, "job-new" is the one
  // examined, and the check below passes.
  ASSERT_TRUE(audit(store(), "t", std::nullopt, std::nullopt, "job-old", "artifact_failure", "x", 1));

  OfficeTask t = citing({"src-fresh", "art-ok"});
  ASSERT_TRUE(check_task(dir_.path(), store(), t));
  EXPECT_EQ(t.acceptance.check_status, "deterministic_checks_passed");

  ASSERT_TRUE(audit(store(), "t", std::nullopt, std::nullopt, "job-new", "artifact_failure", "x", 1));
  // "outside-id" exists nowhere, so the scope check reports it; as it is neither a source nor an
  // artifact, it adds no second reason.
  t = citing({"src-stale", "outside-id", "art-ok"});
  ASSERT_TRUE(check_task(dir_.path(), store(), t));
  EXPECT_EQ(t.acceptance.check_status, "failed");
  // The order is publication, scope, then the single ids. So the stale source comes last in the
  // note although it is first in the list.
  EXPECT_EQ(t.acceptance.note,
            "The current submission has a failed artifact publication; resolve or resubmit before acceptance; "
            "Evidence outside-id is missing or outside team scope; Source src-stale is stale");

  // Equal created_at: the larger finished_at wins; equal on both: the last in the listing.
  Job tie = job("job-tie", t_, "t-a", "completed");
  tie.task_id = "task-check";
  tie.created_at = 20;
  // With equal creation times, 31 beats the 30 of "job-new", so this job without a failure becomes
  // the latest and the check passes again.
  tie.finished_at = 31;
  put_job(tie);
  t = citing({"art-ok"});
  ASSERT_TRUE(check_task(dir_.path(), store(), t));
  EXPECT_EQ(t.acceptance.check_status, "deterministic_checks_passed");
}

TEST_F(CheckTaskTest, StoreErrorLeavesTheTaskUnchecked) {
  ASSERT_TRUE(
      store().db().exec("INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) "
                        "VALUES('source','src-bad','t','approved',1,'src-bad','not json')"));
  OfficeTask t = citing({"src-bad"});
  // A value the check never sets, so it would show if the status had been written before the error
  // was returned.
  t.acceptance.check_status = "previous";
  auto got = check_task(dir_.path(), store(), t);
  ASSERT_FALSE(got);
  EXPECT_EQ(t.acceptance.check_status, "previous");
  EXPECT_EQ(t.acceptance.note, "earlier note");
}

}  // namespace
}  // namespace server::office::operations
