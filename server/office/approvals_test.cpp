/*
 * Drives proposals and decisions through the public functions against a database-backed store,
 * with a clock the tests set by hand. Each call runs in its own transaction, as the code under
 * test expects, and results are checked through the returned JSON, exact error sentences and
 * direct SQL. Comparing table dumps taken before and after a refusal shows that nothing was left
 * behind.
 */
#include "server/office/approvals.h"

#include <gtest/gtest.h>

#include "common/digest.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "tests/support/office_store_fixture.h"

namespace server::office {
namespace {

using common::json::Value;
namespace requests = common::office::requests;

// It has to be a constant: the case table below brace-initialises an unsigned field from this
// signed value, which C++ allows only for a constant that fits.
constexpr std::int64_t kNow = 1'800'000'000'000;
// Seven days in milliseconds, 7 * 24 * 3600 * 1000, equal to kApprovalLifetimeMs but written out
// so that a change of the limit fails the bounds test.
constexpr std::uint64_t kWeek = 604'800'000;

Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v.add(k, m);
  return v;
}

// Starts each test with team-1, its task t1, and a task named foreign that belongs to team-2, used
// for the wrong-team refusal.
class ApprovalsTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    OfficeStoreTest::SetUp();
    ASSERT_TRUE(put_team(store(), team()));
    ASSERT_TRUE(put_task(store(), task("t1")));
    ASSERT_TRUE(put_task(store(), task("foreign", "open", 10, "team-2")));
  }

  // The queries give no order, so a dump is only good for comparing with another one taken from
  // the same store in the same test.
  std::string dump() {
    std::string out;
    for (std::string table : {"entities", "records", "metadata", "outbox"}) out += sql("SELECT * FROM " + table) + "\n";
    return out;
  }

  // The default expiry counts from kNow, not from now_, so a test that moves the clock must pass
  // its own.
  std::expected<Value, std::string> propose(std::string operation, Value payload, std::uint64_t expires = kNow + 1000,
                                            std::string rationale = "because") {
    requests::ApprovalRequest r{"team-1", operation, payload, rationale, {}, expires};
    return store().transaction([&](Store& s) { return approval_request(s, r); });
  }
  // The id and hash are taken from the JSON handed in, so a test can quote a wrong hash by editing
  // a copy of the proposal.
  std::expected<Value, std::string> decide(const Value& approval, std::string decision, std::string note = "ok") {
    ApprovalScope scope{store(), dir_.path(), "local-owner:abc"};
    requests::ApprovalDecision r{approval.find("id")->as_string(), "team-1", approval.find("payload_hash")->as_string(),
                                 decision, note};
    return store().transaction([&](Store&) { return approval_decision(scope, r); });
  }
  // Reads the status column itself, not the JSON record, so it sees what was passed beside the
  // record on saving.
  std::string status(const Value& approval) {
    return sql("SELECT status FROM entities WHERE kind='approval' AND id=?", {approval.find("id")->as_string()});
  }

  std::int64_t now_ = kNow;
  // The lambda reads now_ at each call, so assigning now_ moves the time for the code under test.
  // now_ is declared first so that it is initialised before the clock that reads it.
  TestClock clock_{[this] { return now_; }};
};

TEST_F(ApprovalsTest, ProposalBoundsAndPayloadRules) {
  const std::string bounds = "Approval payload/expiry is outside the permitted bounds";
  // {"content":"..."} is 14 bytes around its text.
  const Value big = object({{"content", std::string(16000 - 14 + 1, 'x')}});
  // 15,986 letters plus the 14 bytes around them make exactly 16,000, the largest payload
  // accepted; the one above has one byte more.
  const Value fits = object({{"content", std::string(16000 - 14, 'x')}});
  struct Case {
    std::string operation;
    Value payload;
    std::uint64_t expires;
    std::string sentence;  // empty: recorded
  };
  // The first three rows probe the expiry: a full week passes, one millisecond more fails, and an
  // expiry equal to now fails. The last row shows that an unsupported operation is recorded even
  // with a payload that is no object.
  const Case cases[] = {
      {"share_direction", fits, kNow + kWeek, ""},
      {"share_direction", fits, kNow + kWeek + 1, bounds},
      {"share_direction", fits, kNow, bounds},
      {"share_direction", big, kNow + 1, bounds},
      {"share_direction", object({{"content", "x"}, {"extra", 1}}), kNow + 1,
       "Internal approval payload contains unsupported parameters"},
      {"reprioritize_task", object({{"task_id", "t1"}, {"priority", 3}}), kNow + 1, ""},
      {"reprioritize_task", object({{"task_id", "t1"}, {"priority", 3}, {"note", "x"}}), kNow + 1,
       "Internal approval payload contains unsupported parameters"},
      {"accept_task", Value("t1"), kNow + 1, "Exact scoped task target required"},
      {"accept_task", object({{"task_id", 7}}), kNow + 1, "Exact scoped task target required"},
      {"accept_task", object({{"task_id", "foreign"}}), kNow + 1, "Approval target belongs to another team"},
      {"accept_task", object({{"task_id", "t9"}}), kNow + 1, "task not found"},
      {"wire_money", Value("anything"), kNow + 1, ""},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the accepted rows before it have added records.
    const std::string before = dump();
    auto got = propose(c.operation, c.payload, c.expires);
    if (c.sentence.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(got) << c.operation << ": " << got.error();
    } else {
      // Must stop the test here, since the next line reads an error that a successful result does
      // not have.
      ASSERT_FALSE(got) << c.operation;
      EXPECT_EQ(got.error(), c.sentence) << c.operation;
      EXPECT_EQ(dump(), before);
    }
  }
  EXPECT_EQ(propose("share_direction", fits, kNow + 1, "").error(),
            "Approval rationale must contain 1\u20138000 characters");
  // Comes last because a paused team refuses every later proposal.
  Team t = store().get<Team>("team", "team-1").value();
  t.state = "paused";
  ASSERT_TRUE(put_team(store(), t));
  EXPECT_EQ(propose("share_direction", fits).error(), "Team is paused");
}

TEST_F(ApprovalsTest, RecordHashesAndAudit) {
  auto a = propose("accept_task", object({{"task_id", "t1"}})).value();
  EXPECT_TRUE(a.find("id")->as_string().starts_with("approval-"));
  EXPECT_EQ(a.find("status")->as_string(), "pending");
  EXPECT_EQ(a.find("team_revision")->as_uint(), 3u);
  const OfficeTask t1 = store().get<OfficeTask>("task", "t1").value();
  // The digest is worked out again from the stored task's compact text, which pins what the target
  // hash covers.
  EXPECT_EQ(a.find("target_hash")->as_string(), common::digest::sha256_hex(common::office::compact(t1)));
  // The canonical proposal text, as python's json.dumps(sort_keys=True, separators=(",", ":")) writes it.
  const std::string text =
      "{\"operation\":\"accept_task\",\"payload\":{\"task_id\":\"t1\"},\"revision\":3,"
      "\"target_hash\":\"" +
      a.find("target_hash")->as_string() + "\",\"team_id\":\"team-1\"}";
  // Hashing a hand-written text instead of calling proposal_hash pins the key order, the
  // separators and the revision as a bare number.
  EXPECT_EQ(a.find("payload_hash")->as_string(), common::digest::sha256_hex(text));
  // Checked before the second proposal, while the table holds a single record; later the query
  // would return two.
  EXPECT_EQ(sql("SELECT kind||'|'||content FROM records"), "proposal|Exact proposal " + a.find("id")->as_string() +
                                                               " recorded as pending. No external action is executed.");

  auto blocked = propose("wire_money", Value()).value();
  EXPECT_EQ(blocked.find("status")->as_string(), "blocked_unsupported");
  EXPECT_TRUE(blocked.find("target_hash")->is_null());
  // The hash is right and the time has not run out, so it is the blocked status that refuses.
  EXPECT_EQ(decide(blocked, "approve").error(),
            "Approval is stale, already decided, revoked, expired, changed or in the wrong scope");
}

TEST_F(ApprovalsTest, DecisionsAndStaleness) {
  const std::string stale = "Approval is stale, already decided, revoked, expired, changed or in the wrong scope";
  // This one proposal outlives three refused decisions and is then approved, which shows that a
  // refusal does not use it up.
  auto a = propose("reprioritize_task", object({{"task_id", "t1"}, {"priority", 4}})).value();
  EXPECT_EQ(decide(a, "maybe").error(), "Choose approve or reject");
  EXPECT_EQ(decide(a, "approve", "").error(), "Approval decision note must contain 1\u20134000 characters");
  Value wrong = a;
  *wrong.find("payload_hash") = Value(std::string(64, '0'));
  EXPECT_EQ(decide(wrong, "approve").error(), stale);
  auto done = decide(a, "approve", "go");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->find("status")->as_string(), "executed_internal");
  EXPECT_EQ(done->find("decided_by")->as_string(), "local-owner:abc");
  // Approving changes the task in the same call; no further step applies the priority.
  EXPECT_EQ(store().get<OfficeTask>("task", "t1").value().priority, 4u);
  // The same id and hash are quoted again, but the stored status is no longer pending.
  EXPECT_EQ(decide(a, "approve").error(), stale);

  // A change of the target task after the proposal.
  auto b = propose("accept_task", object({{"task_id", "t1"}})).value();
  // Loaded again because the approval above changed the task. Moving updated_at by 1 is enough to
  // alter the digest, while the team's revision stays put, so the target check answers and not the
  // stale one.
  OfficeTask t1 = store().get<OfficeTask>("task", "t1").value();
  t1.updated_at += 1;
  ASSERT_TRUE(put_task(store(), t1));
  EXPECT_EQ(decide(b, "approve").error(), "Approval target changed; review a new exact proposal");

  // A failed internal operation keeps the approval pending and writes no record.
  auto c = propose("reprioritize_task", object({{"task_id", "t1"}, {"priority", 9}})).value();
  // Priority 9 was accepted when proposed, since only the keys are checked then; the value is
  // first judged on execution. The equal dumps show that the failed approval left no trace.
  const std::string before = dump();
  EXPECT_EQ(decide(c, "approve").error(), "Exact priority 0\u20135 required");
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(status(c), "pending");

  // A team save raises the revision and leaves every pending proposal undecidable.
  auto d = propose("share_direction", object({{"content", "focus"}})).value();
  Team t = store().get<Team>("team", "team-1").value();
  t.revision += 1;
  ASSERT_TRUE(put_team(store(), t));
  // Even a rejection is refused once the revision differs. Staleness is worked out at decision
  // time and not saved, so the status still reads pending.
  EXPECT_EQ(decide(d, "reject").error(), stale);
  EXPECT_EQ(status(d), "pending");
}

TEST_F(ApprovalsTest, ExpiryIsExclusive) {
  // Both proposals expire at kNow + 10. The second is made at kNow + 9, with one millisecond left,
  // which is still after now and so accepted.
  auto a = propose("share_direction", object({{"content", "x"}}), kNow + 10).value();
  now_ = kNow + 9;
  auto b = propose("share_direction", object({{"content", "y"}}), kNow + 10).value();
  // At the expiry itself the decision is too late, because the test is at >= expires_at.
  now_ = kNow + 10;
  EXPECT_EQ(decide(a, "reject").error(),
            "Approval is stale, already decided, revoked, expired, changed or in the wrong scope");
  // One millisecond earlier 9 is below 10, so the other proposal can still be decided.
  now_ = kNow + 9;
  EXPECT_EQ(decide(b, "reject").value().find("status")->as_string(), "rejected");
}

}  // namespace
}  // namespace server::office
