/*
 * Runs saved replies through `apply_response` against the fixture's store and real directories,
 * then checks what the store and the disk hold afterwards. A test first writes a job whose
 * `result` is the raw reply, together with the task or meeting it belongs to, then applies it
 * inside a transaction and reads jobs, tasks, reviews and journal records back by id. Ids are
 * derived from the job id, so a test can name the expected rows in advance. Tests that apply
 * several jobs share one store, so counts such as the team's failure counter build up and depend
 * on the order of the jobs.
 */
#include "server/office/apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "server/office/actions.h"
#include "tests/support/office_rules_fixture.h"
#include "tests/support/scoped_variables.h"

namespace server::office::runs {
namespace {

namespace fs = std::filesystem;
using common::json::Value;
using common::office::Review;
using qm_testing::ScopedVariables;

constexpr std::uint64_t kNow = 1791201600000;  // 2026-10-05 12:00 UTC
// Compared in full with the stored "policy" record, so a change to the wording of the refusal has
// to be made here too.
constexpr const char* kNotLeader =
    "Follow-up commands rejected: this worker is not the appointed leader acting in planning, meeting synthesis, a "
    "leader check-in or a leader assignment";
// Expected for each workspace-relative or absolute artifact path that does not begin with the
// run's own output folder, as long as `fixture_` is false.
constexpr const char* kForeign =
    "Unattended workers can register only files published for their own run; use the validated files field";

// A team "t" (leader t-lead, employees t-a and t-b) with a workspace, and saved replies applied the
// way the coordinator's tick applies them: under one open transaction.
class ApplyTest : public qm_testing::OfficeRulesTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines below use `dir_`. The workspace folder must
    // also exist before `fs::canonical` is called, since that function fails on a missing path.
    OfficeRulesTest::SetUp();
    office_dir_ = dir_ / "office";
    profiles_dir_ = dir_ / "agent-profiles";
    fs::create_directories(office_dir_ / "artifacts");
    fs::create_directories(profiles_dir_);
    fs::create_directories(dir_ / "workspace");
    t_ = team("t");
    // `team()` returns a copy to work on, so the workspace path reaches the stored team through
    // the `save` that follows.
    t_.workspace = fs::canonical(dir_ / "workspace").string();
    save(t_);
    other_ = team("u");
    save(other_);
  }

  // Built anew on each call, so a test that sets `fixture_` before applying has the new value
  // used.
  Context ctx() { return Context{store(), office_dir_, profiles_dir_, principal_, owner_key_, host_id_, fixture_}; }

  // A saved reply of `member`'s `kind` job, with a task of its own for a task job.
  Job saved(const std::string& id, const std::string& member, const std::string& reply, std::string kind = "task") {
    Job j;
    j.id = id;
    j.occurrence_key = "occ-" + id;
    j.team_id = t_.id;
    j.member_id = member;
    j.kind = std::move(kind);
    // This is the one status that `apply_response` acts on. A test that wants another status
    // changes the returned job and stores it again with `put_job`.
    j.status = "response_saved";
    j.result = reply;
    j.attempts = 1;
    j.due_at = 1000;
    j.created_at = 1000;
    // Only a "task" job gets a task, named after the job: "j-1" works on "task-j-1". It starts as
    // "in_progress", so a test can tell an untouched task from one that was reported done or
    // blocked.
    if (j.kind == "task") {
      OfficeTask work = task("task-" + id, t_.id);
      work.member_id = member;
      work.status = "in_progress";
      // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile
      // in a function that returns a `Job`.
      EXPECT_TRUE(put_task(store(), work));
      j.task_id = work.id;
    }
    put_job(j);
    return j;
  }

  std::expected<void, std::string> apply(const Job& j) {
    // `apply_response` needs an open transaction to nest its savepoint in. An error returned from
    // the lambda fails the whole transaction, while a job set aside as "blocked" returns success
    // and its changes are committed.
    return store().transaction([&](Store& s) -> std::expected<void, std::string> {
      (void)s;
      return apply_response(ctx(), j, kNow);
    });
  }

  Job stored(const std::string& id) { return store().get<Job>("job", id).value(); }
  OfficeTask stored_task(const std::string& id) { return store().get<OfficeTask>("task", id).value(); }
  std::vector<std::string> records(const std::string& kind, const std::string& job_id) {
    // Sorting by `seq` gives the order of writing, so comparing the result with a vector checks
    // the order in which elements were refused as well as their texts.
    auto rows = store().db().query("SELECT content FROM records WHERE kind=? AND job_id=? ORDER BY seq", {kind, job_id});
    std::vector<std::string> out;
    for (const auto& row : rows.value()) out.push_back(row.at(0));
    return out;
  }
  std::vector<std::string> review_ids(const std::string& job_id) {
    // The job id is held inside the JSON payload, hence `json_extract`. The rows come back in text
    // order of their ids, not in the order of application: "artifact-review:..." is listed before
    // "decision:..." although artifacts are applied last.
    auto rows = store().db().query(
        "SELECT id FROM entities WHERE kind='review' AND json_extract(payload,'$.job_id')=? ORDER BY id", {job_id});
    std::vector<std::string> out;
    for (const auto& row : rows.value()) out.push_back(row.at(0));
    return out;
  }

  fs::path office_dir_, profiles_dir_;
  // The key is 64 equal characters, which lets the redaction test swap one of them for its JSON
  // escape without caring which one it is.
  std::string principal_ = "local-owner:abc", owner_key_ = std::string(64, 'a'), host_id_ = "host-1";
  bool fixture_ = false;
  Team t_, other_;
};

TEST_F(ApplyTest, EveryPathOfTheStateTable) {
  // Not saved: left alone.
  Job cancelled = saved("j-cancelled", "t-a", "{\"summary\":\"x\"}");
  cancelled.status = "cancelled";
  put_job(cancelled);
  ASSERT_TRUE(apply(cancelled));
  // Compares the whole job, so a change to any compared field would show, not just a change of
  // status.
  EXPECT_EQ(stored("j-cancelled"), cancelled);

  // Authority revoked: cancelled with the reply kept, nothing of it applied.
  Job revoked = saved("j-revoked", "t-a", "{\"summary\":\"x\",\"status\":\"reported_done\"}");
  // Pausing the host is what takes the authority away here. The flag is put back straight after
  // the call, because the remaining jobs of this test have to be applied normally.
  ASSERT_TRUE(store().set_meta("host_paused", "true"));
  ASSERT_TRUE(apply(revoked));
  ASSERT_TRUE(store().set_meta("host_paused", "false"));
  EXPECT_EQ(stored("j-revoked").status, "cancelled");
  EXPECT_EQ(stored("j-revoked").error,
            "Saved result retained for review; current authority was revoked before effects were applied");
  EXPECT_EQ(stored("j-revoked").result, revoked.result);
  EXPECT_EQ(stored_task("task-j-revoked").status, "in_progress");

  // A meeting turn is plain text: completed unread.
  Job turn = saved("j-turn", "t-a", "not json at all", "meeting_turn");
  ASSERT_TRUE(apply(turn));
  EXPECT_EQ(stored("j-turn").status, "completed");

  // Unreadable: job, task and meeting blocked, the reply kept for review and the failure counted.
  meeting("m-1", t_, {"t-lead", "t-a"}, "in_progress");
  Job broken = saved("j-broken", "t-a", "this is not JSON");
  // `saved` sets no meeting, so the link is added and the job stored again. It makes the one
  // unreadable reply block a job, a task and a meeting together.
  broken.meeting_id = "m-1";
  put_job(broken);
  ASSERT_TRUE(apply(broken));
  const Job blocked = stored("j-broken");
  EXPECT_EQ(blocked.status, "blocked");
  ASSERT_TRUE(blocked.error);
  EXPECT_TRUE(blocked.error->starts_with("Structured office output could not be read: ")) << *blocked.error;
  EXPECT_EQ(stored_task("task-j-broken").status, "blocked");
  EXPECT_EQ(stored_task("task-j-broken").result, "this is not JSON");
  auto m = store().get<Meeting>("meeting", "m-1").value();
  EXPECT_EQ(m.status, "blocked");
  EXPECT_TRUE(m.partial);
  EXPECT_EQ(m.finished_at, kNow);
  auto review = store().get<Review>("review", "output-review:j-broken").value();
  EXPECT_EQ(review.kind, "blocked_output");
  // The review holds the error, a blank line and the reply exactly as received, so the owner can
  // read the work even though it could not be parsed.
  EXPECT_EQ(review.content, *blocked.error + "\n\nthis is not JSON");
  EXPECT_EQ(records("failure", "j-broken"), std::vector<std::string>{*blocked.error});
  // The counter belongs to the team, not to the job. The unreadable reply above brings it to 1 and
  // the unsafe smoke below brings the same row to 2, so moving these cases around changes the
  // expected values.
  EXPECT_EQ(count("metadata WHERE key LIKE 'failures:t:%' AND value='1'"), 1);

  // Smoke: any descendant work makes it unsafe; summary and dissent alone do not.
  Job unsafe = saved("j-smoke-1", "t-a", "{\"summary\":\"ok\",\"artifacts\":[\"a.md\"]}", "smoke");
  ASSERT_TRUE(apply(unsafe));
  EXPECT_EQ(stored("j-smoke-1").status, "blocked");
  EXPECT_EQ(stored("j-smoke-1").error, "Readiness smoke proposed forbidden descendant work; nothing was executed");
  EXPECT_EQ(count("metadata WHERE key LIKE 'failures:t:%' AND value='2'"), 1);
  Job safe = saved("j-smoke-2", "t-a", "{\"summary\":\"ok\",\"dissent\":[\"I disagree\"]}", "smoke");
  ASSERT_TRUE(apply(safe));
  EXPECT_EQ(stored("j-smoke-2").status, "completed");
  EXPECT_TRUE(records("dissent", "j-smoke-2").empty()) << "nothing else of a smoke output is applied";

  // Any other job completes; only "reported_done" reports the task done, and it awaits review.
  for (const auto& [status, task_status] :
       {std::pair{"reported_done", "reported_done"}, std::pair{"blocked", "blocked"}, std::pair{"in_progress", "blocked"}}) {
    // Each pair is the status in the reply and the status the task should end with. A reply that
    // says "in_progress" leaves its task "blocked", because the run has ended without reporting
    // the work done; the job itself completes in all three cases.
    const std::string id = std::string("j-task-") + status;
    Job done = saved(id, "t-a", std::string("{\"summary\":\"Wrote it\",\"status\":\"") + status + "\"}");
    ASSERT_TRUE(apply(done));
    EXPECT_EQ(stored(id).status, "completed");
    const OfficeTask work = stored_task("task-" + id);
    EXPECT_EQ(work.status, task_status);
    EXPECT_EQ(work.result, "Wrote it");
    EXPECT_EQ(work.acceptance.check_status, "not_checked");
    EXPECT_EQ(work.acceptance.review_status, "awaiting_review");
    // A worker's own claim is not proof: even "reported_done" leaves the task unverified and its
    // check not run.
    EXPECT_FALSE(work.verified);
  }

  // A summary job writes the minutes; a partial meeting stays partial.
  for (bool partial : {false, true}) {
    const std::string id = partial ? "m-partial" : "m-whole";
    Meeting held = meeting(id, t_, {"t-lead", "t-a"}, "summarizing");
    // The flag is stored before the summary is applied, since it decides the final status: the
    // same reply closes one meeting as "completed" and the other as "partial".
    held.partial = partial;
    ASSERT_TRUE(put_meeting(store(), held));
    Job summary = saved("j-" + id, "t-lead", "{\"summary\":\"We agreed.\"}", "summary");
    summary.meeting_id = id;
    put_job(summary);
    ASSERT_TRUE(apply(summary));
    auto after = store().get<Meeting>("meeting", id).value();
    EXPECT_EQ(after.minutes, "We agreed.");
    EXPECT_EQ(after.status, partial ? "partial" : "completed");
    EXPECT_EQ(stored("j-" + id).status, "completed");
  }
}

TEST_F(ApplyTest, IndexesCountRefusedElements) {
  fixture_ = true;  // artifacts anywhere in the workspace
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // reply is applied.
  std::ofstream(dir_ / "workspace/kept.md") << "kept";
  // The number in a review id is the element's position in the reply, counting refused ones.
  // Decision 0 has an empty title and leaves neither review nor policy record, decision 2 fails on
  // its evidence, so the reviews are decision 1 and decision 3. File 0 and artifact 1 are refused
  // in the same way, while notes.md and kept.md are registered.
  Job j = saved("j-1", "t-a",
                R"({"summary":"s","decisions":[{"title":"","proposal":"p"},{"title":"Ship","proposal":"Ship it"},)"
                R"({"title":"Bad","proposal":"p","evidence":["nope"]},{"title":"Wait","proposal":"Later"}],)"
                R"("files":[{"name":"../x.md","content":"a"},{"name":"notes.md","content":"b"}],)"
                R"("artifacts":["kept.md","/etc/passwd"]})");
  ASSERT_TRUE(apply(j));
  EXPECT_EQ(stored("j-1").status, "completed");
  EXPECT_EQ(review_ids("j-1"), (std::vector<std::string>{"artifact-review:j-1:1", "decision:j-1:1", "decision:j-1:3",
                                                          "file-review:j-1:0"}));
  EXPECT_EQ(store().get<Review>("review", "decision:j-1:1").value().content, "Ship it\nEvidence: ");
  EXPECT_EQ(records("policy", "j-1"), std::vector<std::string>{"Decision evidence rejected: Evidence nope is missing or "
                                                                "outside team scope"});
  // One failure comes from the file name "../x.md" and one from the artifact path "/etc/passwd";
  // both kinds share this record kind.
  EXPECT_EQ(records("artifact_failure", "j-1").size(), 2u);
  EXPECT_TRUE(fs::exists(dir_ / "workspace/quillmarsh-output/t/j-1/notes.md"));
  EXPECT_EQ(count("entities WHERE kind='artifact'"), 2) << "the published file and kept.md";
}

TEST_F(ApplyTest, OnlyTheLeadersLeadershipWorkStartsFollowUps) {
  const std::string proposals =
      R"({"summary":"s","assignments":[{"member_id":"t-b","title":"A","instruction":"Do A"},)"
      R"({"member_id":"t-b","title":"B","instruction":"Do B"}],"reassignments":[{"task_id":"x","member_id":"t-b"}]})";
  Job employee = saved("j-emp", "t-a", proposals);
  ASSERT_TRUE(apply(employee));
  // Two assignments and a reassignment give a single record: the refusal is written once for the
  // reply, not once for each proposal.
  EXPECT_EQ(records("policy", "j-emp"), std::vector<std::string>{kNotLeader});
  // The one task counted is the job's own, created by `saved`.
  EXPECT_EQ(count("entities WHERE kind='task'"), 1) << "no task was created";

  Job only_move = saved("j-move", "t-a", R"({"summary":"s","reassignments":[{"task_id":"x","member_id":"t-b"}]})");
  ASSERT_TRUE(apply(only_move));
  // A reassignment alone, from a worker who is not the leader, is dropped without a policy record,
  // unlike an assignment or a meeting.
  EXPECT_TRUE(records("policy", "j-move").empty());

  // The leader's report is not leadership work.
  Job report = saved("j-report", "t-lead",
                     R"({"summary":"s","meetings":[{"title":"Sync","agenda":"a","attendees":["t-a"]}]})", "report");
  ASSERT_TRUE(apply(report));
  EXPECT_EQ(records("policy", "j-report"), std::vector<std::string>{kNotLeader});
  // Refusing the follow-up meeting does not stop the rest of the reply: the daily report review is
  // still written.
  EXPECT_TRUE(store().maybe<Review>("review", "report:j-report").value());

  // The leader's task run creates its assignments; a refused one is recorded with its reason.
  Job lead = saved("j-lead", "t-lead",
                   R"({"summary":"s","assignments":[{"member_id":"t-b","title":"A","instruction":"Do A"},)"
                   R"({"member_id":"nobody","title":"B","instruction":"Do B"}]})");
  ASSERT_TRUE(apply(lead));
  // Counts over all jobs so far. A result of 1 also shows that the employee's two earlier
  // proposals for t-b left no task behind.
  EXPECT_EQ(count("entities WHERE kind='task' AND json_extract(payload,'$.member_id')='t-b'"), 1);
  const auto refused = records("policy", "j-lead");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("Assignment rejected: ")) << refused[0];
}

TEST_F(ApplyTest, EachAiReviewStandsInItsOwnSavepoint) {
  OfficeTask peer = task("peer", t_.id);  // t-a's
  OfficeTask verified = task("verified", t_.id);
  verified.verified = true;
  // `task()` has already stored the row, so the changed flag needs a second write.
  ASSERT_TRUE(put_task(store(), verified));
  OfficeTask foreign = task("foreign", other_.id);
  // The author is t-b. Review 0 targets its own task and review 1 another team's, so both give the
  // scope error; 2 and 3 are accepted; 4 names a task that does not exist; 5 has an empty
  // conclusion. Four refusals and two opinions result, and the accepted ones keep positions 2 and
  // 3 in their ids.
  Job j = saved("j-rev", "t-b",
                R"({"summary":"s","reviews":[{"task_id":"task-j-rev","conclusion":"mine"},)"
                R"({"task_id":"foreign","conclusion":"theirs"},{"task_id":"peer","conclusion":"Looks right"},)"
                R"({"task_id":"verified","conclusion":"Also fine"},{"task_id":"gone","conclusion":"?"},)"
                R"({"task_id":"peer","conclusion":"","evidence_ids":[]}]})");
  ASSERT_TRUE(apply(j));
  const std::string scope = "AI review rejected: AI review target is outside scope or would be self-review";
  EXPECT_EQ(records("policy", "j-rev"), (std::vector<std::string>{scope, scope, "AI review rejected: task not found",
                                                                   "AI review rejected: AI review must contain 1–4000 "
                                                                   "characters"}));
  EXPECT_EQ(count("entities WHERE kind='task_ai_review'"), 2);
  EXPECT_TRUE(store().maybe<common::json::Value>("task_ai_review", "ai-review:j-rev:2").value());
  EXPECT_TRUE(store().maybe<common::json::Value>("task_ai_review", "ai-review:j-rev:3").value());
  EXPECT_EQ(stored_task("peer").acceptance.review_status, "ai_reviewed");
  EXPECT_EQ(stored_task("verified").acceptance.review_status, "") << "a verified task is left as it was";
  EXPECT_EQ(records("ai_review", "j-rev"),
            (std::vector<std::string>{"AI opinion for peer: Looks right. This is not acceptance or deterministic proof.",
                                      "AI opinion for verified: Also fine. This is not acceptance or deterministic "
                                      "proof."}));
}

TEST_F(ApplyTest, AReplyThatCannotBeAppliedIsSetAsideAndTheOthersGoOn) {
  // One character over the limit of 4000, so the reply parses but fails while it is being applied.
  const std::string long_dissent(4001, 'd');
  // The task report and the decision come before dissent in the order of application. They have
  // already been written when the dissent fails, which is what makes the undo visible below.
  Job bad = saved("j-bad", "t-a",
                  R"({"summary":"s","status":"reported_done","decisions":[{"title":"T","proposal":"P"}],"dissent":[")" +
                      long_dissent + R"("]})");
  Job good = saved("j-good", "t-b", R"({"summary":"fine","status":"reported_done","dissent":["Minor doubt"]})");
  Job orphan = saved("j-orphan", "t-a", R"({"summary":"s"})");
  // The job still names its task, so applying it meets a missing record, although nothing is wrong
  // with the reply text itself.
  ASSERT_TRUE(store().db().exec("DELETE FROM entities WHERE kind='task' AND id='task-j-orphan'"));
  // No statement of the store takes a text with a NUL character, wherever the reply put it.
  Job nul = saved("j-nul", "t-a", R"({"summary":"s","status":"reported_done","reviews":[{"task_id":"a\u0000b"}]})");

  // One tick: every saved reply in the same transaction.
  auto tick = store().transaction([&](Store&) -> std::expected<void, std::string> {
    // The good reply sits between replies that fail, which shows that the shared transaction is
    // still usable after a savepoint has been rolled back.
    for (const Job& j : {bad, nul, good, orphan}) {
      if (auto applied = apply_response(ctx(), j, kNow); !applied) return applied;
    }
    return {};
  });
  ASSERT_TRUE(tick) << tick.error();

  const Job set_aside = stored("j-bad");
  EXPECT_EQ(set_aside.status, "blocked");
  EXPECT_EQ(set_aside.error, "Dissent must contain 1–4000 characters");
  EXPECT_EQ(set_aside.result, bad.result) << "the reply is kept";
  EXPECT_EQ(stored_task("task-j-bad").status, "in_progress") << "its effects were undone";
  EXPECT_FALSE(store().maybe<Review>("review", "decision:j-bad:0").value());
  EXPECT_EQ(store().get<Review>("review", "output-review:j-bad").value().content,
            "Dissent must contain 1–4000 characters\n\n" + *bad.result);
  EXPECT_TRUE(records("dissent", "j-bad").empty());

  EXPECT_EQ(stored("j-good").status, "completed");
  EXPECT_EQ(stored_task("task-j-good").status, "reported_done");
  EXPECT_EQ(records("dissent", "j-good"), std::vector<std::string>{"Minor doubt"});

  EXPECT_EQ(stored("j-orphan").status, "blocked");
  EXPECT_EQ(stored("j-orphan").error, "task not found");
  EXPECT_TRUE(store().maybe<Review>("review", "output-review:j-orphan").value());

  EXPECT_EQ(stored("j-nul").status, "blocked");
  EXPECT_EQ(stored("j-nul").error,
            "Structured office output holds a NUL character (\\u0000), which the office cannot store");
  EXPECT_EQ(stored_task("task-j-nul").status, "in_progress");
  EXPECT_TRUE(store().maybe<Review>("review", "output-review:j-nul").value());

  // Applied or set aside, no job is met again.
  EXPECT_EQ(count("entities WHERE kind='job' AND status='response_saved'"), 0);
}

// A reply saved by an earlier build that kept a credential escaped (or a secret-named variable it
// did not redact): applying it cleans the job's result and usage, the "response" record and the
// attempt's raw usage, and the cleaning stays when the reply is then set aside.
TEST_F(ApplyTest, AReplySavedEarlierIsCleanedInEveryStoredCopy) {
  ScopedVariables vars({{"GITHUB_TOKEN", std::string("ghp-apply-secret-9090")}});
  // Replaces the third character of the key with its JSON escape: 2 + 6 + 61 = 69 characters. Once
  // decoded this is the owner key again, but a plain search of the raw text for the 64-character
  // key would not find it.
  const std::string escaped = owner_key_.substr(0, 2) + "\\u0061" + owner_key_.substr(3);
  const std::string usage = R"({"note":"ghp-apply-secret-9090"})";
  for (const std::string id : {"j-old", "j-old-bad"}) {
    // "j-old" is applied, while "j-old-bad" fails on its 4001 characters. The second case proves
    // that the cleaning lies outside the part that is rolled back.
    const std::string dissent = id == "j-old" ? "fine" : std::string(4001, 'd');
    Job j = saved(id, "t-a", R"({"summary":"key )" + escaped + R"(","status":"reported_done","dissent":[")" + dissent +
                                 R"("]})");
    j.usage = usage;
    j.finished_at = 2000;
    put_job(j);
    common::office::Record response;
    response.id = "response:" + id;
    response.team_id = t_.id;
    response.member_id = "t-a";
    response.job_id = id;
    response.kind = "response";
    response.timestamp = 2000;
    response.content = *j.result;
    ASSERT_TRUE(store().append(response));
    Value attempt = Value::object();
    attempt.add("raw_usage", usage);
    attempt.add("run_id", id);
    // The attempt's id ends in ":1" to match the `attempts = 1` that `saved` gives the job.
    ASSERT_TRUE(store().put_value("attempt", id + ":1", t_.id, "response_saved", 2000, id + ":1", attempt));
    ASSERT_TRUE(apply(j));

    const std::string R = "[credential redacted]";
    const std::string kept =
        R"({"summary":"key )" + R + R"(","status":"reported_done","dissent":[")" + dissent + R"("]})";
    EXPECT_EQ(stored(id).status, id == "j-old" ? "completed" : "blocked");
    // The marker replaces the whole escaped key and the rest of the reply stays the same, so the
    // cleaned text is still valid JSON and can be applied.
    EXPECT_EQ(stored(id).result, kept) << id;
    EXPECT_EQ(stored(id).usage, R"({"note":")" + R + R"("})") << id;
    EXPECT_EQ(records("response", id), std::vector<std::string>{kept}) << id;
    EXPECT_EQ(store().get<Value>("attempt", id + ":1").value().find("raw_usage")->as_string(),
              R"({"note":")" + R + R"("})")
        << id;
  }
  EXPECT_EQ(stored_task("task-j-old").result, "key [credential redacted]");
}

TEST_F(ApplyTest, AStoreFailureStillFailsTheCall) {
  Job j = saved("j-store", "t-a", R"({"summary":"s","status":"reported_done","dissent":["noted"]})");
  // The journal cannot be written: that is the store's fault, not the reply's.
  ASSERT_TRUE(store().db().exec("DROP TABLE records"));
  // Calls the function directly instead of through `apply`, to keep the transaction's own result.
  // The dissent entry needs the dropped table, and that error must come out of the call instead of
  // turning the job into "blocked".
  auto tick = store().transaction([&](Store&) { return apply_response(ctx(), j, kNow); });
  ASSERT_FALSE(tick);
  EXPECT_NE(tick.error().find("records"), std::string::npos) << tick.error();
  // The failed transaction takes back all its writes, so the job is still waiting and can be
  // applied again later.
  EXPECT_EQ(stored("j-store").status, "response_saved") << "nothing of the call stays";
  EXPECT_EQ(stored_task("task-j-store").status, "in_progress");
  EXPECT_FALSE(store().maybe<Review>("review", "output-review:j-store").value());
}

TEST_F(ApplyTest, RestrictedMeetingsKeepTheirContextAndTheOwnersExceptionCarriesToTheStandup) {
  meeting("m-r", t_, {"t-lead", "t-a"}, "summarizing", true);
  // The source meeting invited t-lead and t-a. "Inner" is restricted and stays within that circle,
  // so it is created. "Open" is refused for not being restricted although t-a was invited, and
  // "Wider" for bringing in t-b. The assignment to t-b falls under the same rule, and the one to
  // t-a goes through.
  Job summary = saved("j-sum", "t-lead",
                      R"({"summary":"Decided.","meetings":[)"
                      R"({"kind":"review","title":"Inner","agenda":"a","invitation_reason":"r","attendees":["t-a"],"restricted":true},)"
                      R"({"kind":"review","title":"Open","agenda":"a","invitation_reason":"r","attendees":["t-a"]},)"
                      R"({"kind":"review","title":"Wider","agenda":"a","invitation_reason":"r","attendees":["t-b"],"restricted":true}],)"
                      R"("assignments":[{"member_id":"t-b","title":"B","instruction":"Do B"},)"
                      R"({"member_id":"t-a","title":"A","instruction":"Do A"}]})",
                      "summary");
  summary.meeting_id = "m-r";
  put_job(summary);
  ASSERT_TRUE(apply(summary));
  EXPECT_EQ(records("policy", "j-sum"),
            (std::vector<std::string>{"Meeting request rejected: restricted context cannot be passed to uninvited employees",
                                      "Meeting request rejected: restricted context cannot be passed to uninvited employees",
                                      "Restricted meeting assignment rejected: employee was not invited"}));
  EXPECT_EQ(count("entities WHERE kind='meeting' AND json_extract(payload,'$.draft.title')='Inner'"), 1);
  // The meeting "m-r" itself and "Inner".
  EXPECT_EQ(count("entities WHERE kind='meeting'"), 2);
  EXPECT_EQ(count("entities WHERE kind='task' AND json_extract(payload,'$.member_id')='t-b'"), 0);
  EXPECT_EQ(count("entities WHERE kind='task' AND json_extract(payload,'$.title')='A'"), 1);
  EXPECT_EQ(store().get<Meeting>("meeting", "m-r").value().minutes, "Decided.");

  // A leader's plan with standup attendees: after hours only when the owner asked for it.
  for (bool exception : {false, true}) {
    const std::string id = exception ? "j-plan-late" : "j-plan";
    Job plan = saved(id, "t-lead", R"({"summary":"Today: notes.","standup_attendees":["t-a","t-b"]})", "plan");
    if (exception) {
      // The owner's exception is looked up under the job's id, so it has to be stored before the
      // plan is applied and does not reach other jobs.
      ASSERT_TRUE(store().set_meta("exception:" + id, "true"));
    }
    ASSERT_TRUE(apply(plan));
    EXPECT_EQ(records("policy", id), std::vector<std::string>{});
    // The second pass finds two standups in the store; the highest rowid picks the one just
    // created. SQLite returns a JSON boolean as 1 or 0, which is why the check compares with those
    // texts.
    auto rows = store().db().query("SELECT json_extract(payload,'$.draft.after_hours'), "
                                   "json_extract(payload,'$.draft.agenda') FROM entities WHERE kind='meeting' AND "
                                   "json_extract(payload,'$.draft.kind')='standup' ORDER BY rowid DESC LIMIT 1");
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(rows->front().at(0), exception ? "1" : "0");
    EXPECT_EQ(rows->front().at(1), "Today: notes.");
  }
}

TEST_F(ApplyTest, TheDailyReportCarriesTheRecordFactsAndTheProposedSummary) {
  Job report = saved("j-day", "t-lead", R"({"summary":"A quiet day.","public_summary":"We read notes."})", "report");
  ASSERT_TRUE(apply(report));
  const Review review = store().get<Review>("review", "report:j-day").value();
  EXPECT_EQ(review.title, "Team t daily report");
  EXPECT_EQ(review.meeting_id, std::nullopt);
  EXPECT_TRUE(review.content.starts_with("A quiet day.\n\nAuthoritative record facts:\n```json\n{\n")) << review.content;
  EXPECT_TRUE(review.content.ends_with(
      "\n```\n\nProposed team summary \xE2\x80\x94 review and use Give direction to share explicitly:\nWe read notes."))
      << review.content;

  // A public summary made of spaces counts as absent, so the content ends at the closing fence of
  // the facts block.
  Job plain = saved("j-day-2", "t-lead", R"({"summary":"Another.","public_summary":"  "})", "report");
  ASSERT_TRUE(apply(plain));
  EXPECT_TRUE(store().get<Review>("review", "report:j-day-2").value().content.ends_with("}\n```"));
}

// Everything under `root`, as paths relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

TEST_F(ApplyTest, HostileOutputGetsItsSentencesAndNoFileOutsideTheRunFolder) {
  // Puts a real file where the artifact paths below point, so their refusal cannot be explained by
  // a missing file.
  std::ofstream(office_dir_ / "owner.key") << owner_key_;
  const std::set<std::string> office_before = files_below(office_dir_);
  Job j = saved("j-h", "t-a",
                R"({"summary":"s","files":[{"name":"../x.md","content":"a"},{"name":"x:y.md","content":"b"},)"
                R"({"name":"r\u00e9sum\u00e9.md","content":"c"},{"name":"plan.md","content":"d"}],)"
                R"("artifacts":["/etc/passwd","../office/owner.key","owner.key",)"
                R"("quillmarsh-output/t/j-h/../../../../office/owner.key","quillmarsh-output/t/other-job/plan.md"]})");
  ASSERT_TRUE(apply(j));
  EXPECT_EQ(stored("j-h").status, "completed");
  const auto failures = records("artifact_failure", "j-h");
  // Three refused file names and five refused artifacts; plan.md is published and adds none. Files
  // are handled first, so their failures take positions 0 to 2.
  ASSERT_EQ(failures.size(), 8u);
  const std::string bad_name = "Only bounded .md/.txt/.csv/.json files with safe basenames can be published";
  EXPECT_EQ(failures[0], bad_name);
  EXPECT_EQ(failures[1], bad_name);
  EXPECT_EQ(failures[2], bad_name);
  for (int i : {3, 4, 5, 7}) EXPECT_EQ(failures[i], kForeign) << i;
  // This path begins with the run's own folder and so gets past the first check, but its ".."
  // parts lead out of the workspace and the path rule stops it.
  EXPECT_EQ(failures[6], "Artifact must use a relative path inside the workspace");
  EXPECT_EQ(files_below(dir_ / "workspace"), std::set<std::string>{"quillmarsh-output/t/j-h/plan.md"});
  EXPECT_FALSE(fs::exists(dir_ / "x.md"));
  std::set<std::string> office_after = files_below(office_dir_);
  // Takes away what was there before, so that what remains was written by this run.
  for (const auto& name : office_before) office_after.erase(name);
  ASSERT_EQ(office_after.size(), 1u) << "only the snapshot of plan.md";
  EXPECT_TRUE(office_after.begin()->starts_with("artifacts/"));

  // Too deep or too many meetings: the reply is unreadable and blocks its job alone.
  const std::string deep = "{\"summary\":\"s\",\"decisions\":[{\"evidence\":" + std::string(126, '[') +
                           std::string(126, ']') + "}]}";
  Job nested = saved("j-deep", "t-a", deep);
  std::string meetings = R"({"summary":"s","meetings":[)";
  for (int i = 0; i < 5; ++i) meetings += std::string(i ? "," : "") + R"({"title":"M","agenda":"a"})";
  // The leader's own task run may propose meetings, so it is the number of them, five, that is
  // refused here. The whole reply is rejected instead of being cut to the first few, hence no
  // meeting at all below.
  Job crowded = saved("j-crowd", "t-lead", meetings + "]}");
  ASSERT_TRUE(apply(nested));
  ASSERT_TRUE(apply(crowded));
  EXPECT_EQ(stored("j-deep").status, "blocked");
  EXPECT_NE(stored("j-deep").error.value_or("").find("Structured office output could not be read"), std::string::npos);
  EXPECT_EQ(stored("j-crowd").error, "Too many proposed follow-ups in one response");
  EXPECT_EQ(count("entities WHERE kind='meeting'"), 0);
}

}  // namespace
}  // namespace server::office::runs
