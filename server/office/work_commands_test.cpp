/*
 * Drives the owner's work commands against a real store and checks both the value returned and the
 * rows left behind. A typical test puts entities into the fixture's store, runs one command inside
 * a transaction through `in_tx`, then reads the tables with plain SQL. Refusals are compared by
 * their exact message, so rewording one in a command breaks a test here. The commands take no time
 * argument; tests move time by assigning `now_`, which the clock reads. Where a command must leave
 * the data alone, the full table dump is compared before and after.
 */
#include "server/office/work_commands.h"

#include <gtest/gtest.h>

#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/team_commands.h"
#include "tests/support/office_store_fixture.h"

namespace server::office {
namespace {

using common::json::Value;

constexpr std::int64_t kEarly = 1'800'000'000'000;  // Friday 2027-01-15 08:00 UTC, before opening
constexpr std::int64_t kNine = kEarly + 3'600'000;  // 09:00, in office hours

// Every test starts with one stored team, "team-1", whose name and leader are set here because the
// tests rely on both: the purge test confirms the name "Research", and the standup test expects
// its record under "m1".
class WorkCommandsTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    OfficeStoreTest::SetUp();
    Team t = team();
    t.name = "Research";
    t.leader_id = "m1";
    ASSERT_TRUE(put_team(store(), t));
  }
  // Text of all rows in four tables. Equal dumps before and after a command show that it neither
  // added, changed nor removed anything there, which a check of one column could not show.
  std::string dump() {
    std::string out;
    for (std::string table : {"entities", "records", "metadata", "outbox"}) out += sql("SELECT * FROM " + table) + "\n";
    return out;
  }
  // Runs a command as the engine does, in one transaction, and hands back the command's own
  // result. The store argument is ignored because the lambdas already reach the same store through
  // `store()`.
  template <class F>
  auto in_tx(F f) {
    return store().transaction([&](Store&) { return f(); });
  }
  std::string status(std::string_view kind, std::string_view id) {
    return sql("SELECT status FROM entities WHERE kind=? AND id=?", {std::string(kind), std::string(id)});
  }
  // Writes the state straight into the stored team and so skips whatever a state command would do
  // besides. The team is read again first, which keeps changes a test made earlier.
  void set_state(std::string state) {
    Team t = store().get<Team>("team", "team-1").value();
    t.state = std::move(state);
    ASSERT_TRUE(put_team(store(), t));
  }

  // Tests begin in office hours unless they set this. It is declared before `clock_`, whose lambda
  // reads it at the moment of each call, so a later assignment takes effect at once.
  std::int64_t now_ = kNine;
  TestClock clock_{[this] { return now_; }};
};

// Follows one standup through the day: refused at 08:00, created at 08:00 with the exception flag,
// then returned again at 09:00 without the flag.
TEST_F(WorkCommandsTest, StandupIsReusedAndNeedsHoursOrAnException) {
  now_ = kEarly;
  EXPECT_EQ(in_tx([&] {
              return standup(store(), {"team-1", false});
            }).error(),
            "Outside office hours. Select an explicit after-hours exception.");
  auto first = in_tx([&] { return standup(store(), {"team-1", true}); });
  ASSERT_TRUE(first) << first.error();
  const std::string id = first->find("id")->as_string();
  EXPECT_EQ(first->find("occurrence_key")->as_string(), "manual-opening:team-1:2027-01-15");
  EXPECT_EQ(first->find("kind")->as_string(), "plan");
  // kStandupInstruction is 200 characters long, so this shows that the job carries the whole text.
  // Changing that constant means changing this number.
  EXPECT_EQ(first->find("instruction")->as_string().size(), 200u);
  // The exception is stored as metadata under the job's id. Closing a workday looks for this key
  // and spares a running job that has it.
  EXPECT_EQ(store().meta("exception:" + id).value(), "true");
  EXPECT_EQ(sql("SELECT member_id||'|'||job_id||'|'||content FROM records"),
            "m1|" + id + "|CEO requested a standup with an after-hours exception");
  const std::string before = dump();
  now_ = kNine;
  EXPECT_EQ(in_tx([&] { return standup(store(), {"team-1", false}); }).value().find("id")->as_string(), id);
  // The second request found the first by its occurrence key. It added no job and no record, so
  // asking twice in a day costs nothing.
  EXPECT_EQ(dump(), before);
  // The team's state is still checked when a job exists that could be reused.
  set_state("paused");
  EXPECT_EQ(in_tx([&] { return standup(store(), {"team-1", false}); }).error(), "Team is paused");
}

TEST_F(WorkCommandsTest, StandupPrefersThePlannedOpening) {
  Job plan = job("planned", "queued");
  // This is the key the day planner gives its own plan job: the workday id followed by ":plan".
  // The command must build the same key to find it.
  plan.occurrence_key = "day:team-1:2027-01-15:plan";
  ASSERT_TRUE(put_job(store(), plan));
  EXPECT_EQ(in_tx([&] { return standup(store(), {"team-1", false}); }).value().find("id")->as_string(), "planned");
}

TEST_F(WorkCommandsTest, MeetingMessagesOnlyForOpenMeetings) {
  ASSERT_TRUE(put_meeting(store(), meeting("open", "in_progress")));
  ASSERT_TRUE(put_meeting(store(), meeting("done", "completed")));
  const std::string closed = "This meeting is closed; create an explicit follow-up to continue";
  // A paused team can still receive messages in an open meeting, and the text is kept with its
  // outer spaces. An archived team gets the same refusal as a finished meeting, even though this
  // meeting's own status is still in progress.
  set_state("paused");
  auto saved = in_tx([&] { return meeting_message(store(), {"open", "  hello  "}); });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(sql("SELECT meeting_id||'|'||content FROM records WHERE kind='meeting_message'"), "open|  hello  ");
  EXPECT_EQ(in_tx([&] { return meeting_message(store(), {"done", "x"}); }).error(), closed);
  EXPECT_EQ(in_tx([&] {
              return meeting_message(store(), {"open", std::string(12001, 'x')});
            }).error(),
            "Meeting message must contain 1\u201312000 characters");
  set_state("archived");
  EXPECT_EQ(in_tx([&] { return meeting_message(store(), {"open", "x"}); }).error(), closed);
}

TEST_F(WorkCommandsTest, AssignReviewAndDirectionRecords) {
  EXPECT_EQ(in_tx([&] {
              return assign(store(), {"team-1", "m9", "T", "Do", std::nullopt});
            }).error(),
            "Employee is not an enabled member of this team");
  auto task = in_tx([&] { return assign(store(), {"team-1", "m2", "T", "Do", std::nullopt}); });
  ASSERT_TRUE(task) << task.error();
  // Assigning a task also queues one job to carry it out. The refused attempt for "m9" left none
  // behind, or the count would be 2.
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='job' AND status='queued'"), "1");

  Review rv;
  rv.id = "rv1";
  rv.team_id = "team-1";
  rv.kind = "proposal";
  rv.status = "pending";
  ASSERT_TRUE(put_review(store(), rv));
  Review report = rv;
  report.id = "rv2";
  report.kind = "report";
  ASSERT_TRUE(put_review(store(), report));
  // The decision must be the exact word: "approve" is refused, "approved" is accepted.
  EXPECT_EQ(in_tx([&] { return review(store(), {"rv1", "approve", ""}); }).error(), "Invalid review decision");
  auto decided = in_tx([&] { return review(store(), {"rv1", "approved", ""}); });
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_EQ(status("review", "rv1"), "approved");
  ASSERT_TRUE(in_tx([&] { return review(store(), {"rv2", "acknowledged", "fine"}); }));
  // The two reviews leave records of different kinds: the approved proposal a "direction", the
  // acknowledged report a "leader_direction". An empty note leaves the bare ": ." in the first
  // sentence. The helper joins rows with a space, so both appear in one string.
  EXPECT_EQ(sql("SELECT kind||'|'||content FROM records WHERE kind IN ('direction','leader_direction') ORDER BY seq"),
            "direction|CEO approved review rv1: . This is review of the proposal, not authority to change tool "
            "permissions or execute trades. leader_direction|CEO acknowledged review rv2: fine. This is review of "
            "the proposal, not authority to change tool permissions or execute trades.");
  set_state("paused");
  EXPECT_EQ(in_tx([&] {
              return direction(store(), {"team-1", "focus"});
            }).value(),
            [] {
              Value v = Value::object();
              v.add("saved", true);
              return v;
            }());
  EXPECT_EQ(sql("SELECT content FROM records WHERE kind='direction' ORDER BY seq DESC LIMIT 1"),
            "CEO direction: focus");
  // No check-in is queued for a paused team.
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='job' AND json_extract(payload,'$.kind')='leader_review'"),
            "0");
}

TEST_F(WorkCommandsTest, DirectionAndReviewShareOneCheckInWhileTheDayIsOpen) {
  Team t = store().get<Team>("team", "team-1").value();
  t.schedule.enabled = true;
  ASSERT_TRUE(put_team(store(), t));
  const std::string day = "day:team-1:2027-01-15";
  common::office::Workday w{day, "team-1", "2027-01-15", 3, 0, 0, 0, "open", "opening"};
  // A check-in needs an open workday as well as office hours, so the test stores one directly. Its
  // boundaries are zero; the status is what matters here.
  ASSERT_TRUE(store().put("workday", day, "team-1", "open", 1, day, w));
  // Returns the due times of all leader check-ins in one string. Two jobs would give two numbers,
  // so comparing with a single number also proves that there is just one.
  auto check_ins = [&] {
    return sql("SELECT json_extract(payload,'$.due_at') FROM entities WHERE kind='job' AND "
               "json_extract(payload,'$.kind')='leader_review'");
  };
  now_ = kEarly;  // before opening: nothing is queued
  ASSERT_TRUE(in_tx([&] { return direction(store(), {"team-1", "focus"}); }));
  EXPECT_EQ(check_ins(), "");
  now_ = kNine;
  ASSERT_TRUE(in_tx([&] { return direction(store(), {"team-1", "focus"}); }));
  // The check-in is due 5000 ms after the direction, at 09:00:05.
  EXPECT_EQ(check_ins(), std::to_string(kNine + 5000));
  Review rv;
  rv.id = "rv1";
  rv.team_id = "team-1";
  rv.kind = "proposal";
  rv.status = "pending";
  ASSERT_TRUE(put_review(store(), rv));
  ASSERT_TRUE(in_tx([&] { return review(store(), {"rv1", "changes_requested", "again"}); }));
  EXPECT_EQ(check_ins(), std::to_string(kNine + 5000));
  // The direction and the review decision were saved separately but share one leadership record,
  // just as they share one job.
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='leadership'"), "1");
}

TEST_F(WorkCommandsTest, CancelBothNeitherFinishedAndUnknown) {
  ASSERT_TRUE(put_job(store(), job("j1", "queued")));
  ASSERT_TRUE(put_job(store(), job("done", "completed")));
  ASSERT_TRUE(put_meeting(store(), meeting("mt")));
  const std::string before = dump();
  // With neither a job nor a meeting named, the command reports success and writes nothing.
  EXPECT_TRUE(in_tx([&] { return cancel(store(), {}); }).value().find("cancelled")->as_bool());
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(in_tx([&] { return cancel(store(), {"nope", std::nullopt}); }).error(), "job not found");
  // The job exists but the meeting does not. The dump below shows that "j1" was left queued: a
  // request naming both takes effect for both or for neither.
  EXPECT_EQ(in_tx([&] { return cancel(store(), {"j1", "nope"}); }).error(), "meeting not found");
  EXPECT_EQ(dump(), before);
  // Cancelling finished work succeeds without touching its status, so the caller need not check
  // first.
  ASSERT_TRUE(in_tx([&] { return cancel(store(), {"done", std::nullopt}); }));
  EXPECT_EQ(status("job", "done"), "completed");
  ASSERT_TRUE(in_tx([&] { return cancel(store(), {"j1", "mt"}); }));
  EXPECT_EQ(status("job", "j1") + status("meeting", "mt"), "cancelledcancelled");
}

// Each job stands for one rule. Four are refused: finished work, a third attempt already used, a
// stored result, and a turn of a completed meeting. Two return to the queue: "again" and "turn2".
TEST_F(WorkCommandsTest, RetryRules) {
  Job done = job("done", "completed");
  Job tired = job("tired", "failed");
  tired.attempts = 3;
  Job saved = job("saved", "failed");
  saved.result = "text";
  Job again = job("again", "cancelled");
  again.attempts = 2;
  again.error = "Cancelled by CEO";
  Job turn = job("turn", "failed");
  turn.meeting_id = "closed";
  Job turn2 = job("turn2", "failed");
  turn2.meeting_id = "broken";
  for (const Job& j : {done, tired, saved, again, turn, turn2}) ASSERT_TRUE(put_job(store(), j));
  ASSERT_TRUE(put_meeting(store(), meeting("closed", "completed")));
  ASSERT_TRUE(put_meeting(store(), meeting("broken", "failed")));
  auto run = [&](std::string id) { return in_tx([&] { return retry(store(), {id}); }); };
  EXPECT_EQ(run("done").error(), "Only stopped work can be retried");
  EXPECT_EQ(run("tired").error(), "The three-attempt limit is reached; create new work after correcting the cause");
  EXPECT_EQ(run("saved").error(), "A stored response is not replayed; create a new assignment");
  EXPECT_EQ(run("turn").error(), "Create a new meeting to revisit a completed discussion");
  // The day's circuit is opened first to show that a retry closes it and sets the failure count to
  // 0.
  ASSERT_TRUE(store().set_meta("circuit:team-1:2027-01-15", "open"));
  auto back = run("again");
  ASSERT_TRUE(back) << back.error();
  // A retry keeps the attempts already used. "again" stays at 2, so retrying cannot get round the
  // three-attempt limit.
  EXPECT_EQ(back->find("attempts")->as_uint(), 2u);
  EXPECT_TRUE(back->find("error")->is_null());
  EXPECT_EQ(back->find("due_at")->as_uint(), static_cast<std::uint64_t>(kNine));
  EXPECT_EQ(store().meta("circuit:team-1:2027-01-15").value(), "closed");
  EXPECT_EQ(store().meta("failures:team-1:2027-01-15").value(), "0");
  // The meeting had failed rather than completed, so retrying its turn puts both the meeting and
  // the job back in the queue.
  ASSERT_TRUE(run("turn2"));
  EXPECT_EQ(status("meeting", "broken") + status("job", "turn2"), "queuedqueued");
}

// A task still open cannot be verified as complete, but a negative verification with a note is
// accepted. It leaves the task open and awaiting review, and names the scope's principal as
// reviewer.
TEST_F(WorkCommandsTest, VerifyTask) {
  ASSERT_TRUE(put_task(store(), task("t1", "open")));
  WorkScope scope{store(), dir_.path(), "local-owner:abc"};
  EXPECT_EQ(in_tx([&] {
              return verify_task(scope, {"t1", true, "ok"});
            }).error(),
            "Only a reported completion can be verified");
  EXPECT_EQ(in_tx([&] {
              return verify_task(scope, {"t1", false, ""});
            }).error(),
            "Verification note must contain 1\u20134000 characters");
  auto got = in_tx([&] { return verify_task(scope, {"t1", false, "looked"}); });
  ASSERT_TRUE(got) << got.error();
  const OfficeTask t = store().get<OfficeTask>("task", "t1").value();
  EXPECT_EQ(t.status, "open");
  EXPECT_EQ(t.acceptance.review_status, "awaiting_review");
  EXPECT_EQ(t.acceptance.reviewer, "local-owner:abc");
  EXPECT_EQ(sql("SELECT content FROM records WHERE kind='verification'"), "CEO verification of t1: false. looked");
}

TEST_F(WorkCommandsTest, PurgeNeedsARemovedTeamItsNameAndStoppedWorkers) {
  ASSERT_TRUE(in_tx([&] { return team_state(store(), "team-1", "deleted"); }));
  // The job is already cancelled, yet its lease runs one second past `now_`. Its worker may still
  // be busy, so the purge has to wait.
  Job leased = job("leased", "cancelled");
  leased.started_at = 1;
  leased.lease_until = kNine + 1000;
  ASSERT_TRUE(put_job(store(), leased));
  const std::string refusal = "Remove the team first, then confirm its exact name to purge records";
  // The confirmation is case-sensitive: "research" does not match "Research".
  EXPECT_EQ(in_tx([&] { return purge(store(), {"team-1", "research"}); }).error(), refusal);
  const std::string stopping = "Workers are stopping. Wait for the next host update before purging records";
  EXPECT_EQ(in_tx([&] { return purge(store(), {"team-1", "Research"}); }).error(), stopping);
  // The stop mark must hold a number. An empty or non-numeric value counts as no mark, while "+5"
  // further down is accepted.
  for (const char* value : {"", "abc"}) {
    ASSERT_TRUE(store().set_meta("stopped:leased", value));
    EXPECT_EQ(in_tx([&] { return purge(store(), {"team-1", "Research"}); }).error(), stopping) << value;
  }
  ASSERT_TRUE(store().set_meta("stopped:leased", "+5"));
  auto done = in_tx([&] { return purge(store(), {"team-1", "Research"}); });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE team_id='team-1'") +
                sql("SELECT count(*) FROM records WHERE team_id='team-1'"),
            "00");
  EXPECT_EQ(store().get<Team>("team", "team-1").error(), "team not found");
  // The tombstone is metadata and outlives the entities and records deleted above.
  EXPECT_TRUE(store().meta(tombstone_key("team-1")).value());
}

}  // namespace
}  // namespace server::office
