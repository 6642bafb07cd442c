/*
 * Checks the prompt builder against a real store filled with one fixed office. `SetUp` fixes the
 * clock and prepares the team, and `seed` adds records that should appear next to records that
 * should be withheld. Golden files pin the full text of five kinds of run, while the other tests
 * look at refusals, leader directions, visibility and budget limits. The budget tests first build
 * a prompt to measure its head, then choose an instruction length that gives an exact budget. They
 * clear the source list, because `head_chars` finds the end of the head by the setup blocker.
 */
#include "server/office/runtime_prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/unicode.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "tests/support/office_store_fixture.h"

namespace server::office::runtime {
namespace {

namespace fs = std::filesystem;
using common::office::Job;
using common::office::Meeting;
using common::office::Record;
using common::office::Source;
using common::unicode::scalar_count;

// The odd 123 ms show whether milliseconds survive formatting.
constexpr std::int64_t kNow = 1798308325123;  // 2026-12-26T18:05:25.123Z

// Found from the source directory given at build time, so the tests do not depend on the directory
// they run in.
const fs::path kGolden = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "office" / "prompts";

// Repeats a piece and not a character, so a two-byte character can be used: the result then has
// `n` characters but `2n` bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// One fixed office: team "team-1" with a leader, a teammate and a disabled member, three listed
// sources (one stale, one gone, one of another team), a restricted meeting with an earlier one as
// context, directions, meeting messages and contributions, tasks, reviews and events.
class PromptTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    OfficeStoreTest::SetUp();
    // Heads contain the current time and staleness, so golden text would change from run to run
    // without a fixed clock.
    clock_.emplace([] { return kNow; });
    team_ = team();
    team_.name = "Harbor";
    team_.mission = "Keep the harbor ledger honest.";
    team_.leader_id = "m1";
    team_.workspace = "/srv/harbor";
    team_.members[0].role = "Lead";
    team_.members[0].responsibility = "Plans the day.";
    team_.members[1].role = "Analyst";
    // Disabled on purpose: the member must be missing from the roster, be refused as the employee
    // of a run, and not count as leader when named as one.
    team_.members.push_back(member("m3", "Cy", false));
    // "source-gone" is never stored. It and "source-other", which belongs to another team, should
    // give the same "MISSING OR REVOKED" line.
    team_.policy.source_ids = {"source-a", "source-gone", "source-other"};
    ASSERT_TRUE(put_team(store(), team_));
  }

  // Sources differ only in id, team and end of validity, so a difference between their prompt
  // lines comes from one of these.
  void put_source(std::string id, std::string team_id, std::optional<std::uint64_t> valid_until) {
    Source s;
    s.id = id;
    s.team_id = std::move(team_id);
    s.title = "Tide table";
    s.content = "High water 06:12.";
    s.sha256 = std::string(64, 'a');
    s.retrieved_at = 100;
    s.valid_until = valid_until;
    ASSERT_TRUE(store().put("source", s.id, s.team_id, "approved", 1, s.id, s));
  }
  void put_meeting(const Meeting& m) { ASSERT_TRUE(server::office::put_meeting(store(), m)); }
  void put_job(const Job& j) { ASSERT_TRUE(server::office::put_job(store(), j)); }
  // The record id is added to the failure text because a failed assertion here would otherwise not
  // say which of the many records was refused.
  void append(Record r) { ASSERT_TRUE(store().append(r)) << r.id; }

  // Tests that call this share one office. Changing a record here changes golden files as well as
  // the assertions that search for its text.
  void seed() {
    // An end of 5 ms lies far before the fixed clock, so this source is reported as stale.
    put_source("source-a", "team-1", 5);
    put_source("source-other", "team-2", std::nullopt);

    // Left open, so it may serve as context for the restricted meeting.
    Meeting earlier = meeting("meeting-0", "completed", 20);
    earlier.draft.title = "Last week";
    earlier.draft.attendees = {"m1", "m2"};
    earlier.minutes = "Agreed on the tide source.";
    put_meeting(earlier);
    Meeting current = meeting("meeting-1", "in_progress", 30);
    current.draft.title = "Ledger review";
    current.draft.agenda = "Which entries are unverified?";
    current.draft.attendees = {"m1", "m2"};
    current.draft.invitation_reason = "Both keep the ledger.";
    // Makes the direction, note and task bound to this meeting visible to an attendee's turn or
    // report, but not to an attendee's task run.
    current.draft.restricted = true;
    current.draft.context_meeting_ids = {"meeting-0"};
    // Corresponds to the token "guest:team-2:g1" that the guest jobs use as member id.
    current.draft.guests = {{"team-2", "g1", "Knows the tides"}};
    put_meeting(current);

    // Stored because `context` loads the job named by an event. Without it, the event "e2" would
    // fail each employee build.
    Job report = job("job-report");
    report.kind = "report";
    put_job(report);

    auto direction = record("d1", "direction", 40, "Check every entry twice.");
    append(direction);
    // Should reach m1 as leader and stay out of prompts for m2.
    auto leader_only = record("d2", "leader_direction", 41, "Leader: plan the audit.");
    append(leader_only);
    auto private_direction = record("d3", "direction", 42, "Meeting only: compare with last year.");
    private_direction.meeting_id = "meeting-1";
    append(private_direction);
    auto said = record("mm1", "meeting_message", 43, "Please be brief.");
    said.meeting_id = "meeting-1";
    append(said);
    auto earlier_said = record("mm0", "meeting_message", 21, "Thanks all.");
    earlier_said.meeting_id = "meeting-0";
    append(earlier_said);
    auto answer = record("resp1", "response", 44, "Two entries lack receipts.");
    answer.meeting_id = "meeting-1";
    answer.member_id = "m2";
    append(answer);
    auto earlier_answer = record("resp0", "response", 22, "Tide source is fine.");
    earlier_answer.meeting_id = "meeting-0";
    earlier_answer.member_id = "m1";
    append(earlier_answer);
    append(record("e1", "failure", 45, "Provider timed out."));
    // Tied to the report job, so it should be absent from the event list of every employee prompt,
    // the report's own included.
    auto of_report = record("e2", "note", 46, "Report draft details.");
    of_report.job_id = "job-report";
    append(of_report);
    // One of the kinds the event list hides, whoever asks.
    append(record("e3", "progress", 47, "step 3"));
    // The kind is an ordinary one, so only the restricted meeting can keep this note out of a
    // prompt.
    auto in_meeting = record("e4", "note", 48, "Private meeting note.");
    in_meeting.meeting_id = "meeting-1";
    append(in_meeting);

    auto open = task("task-1", "open", 50);
    open.title = "Reconcile March";
    open.member_id = "m2";
    ASSERT_TRUE(put_task(store(), open));
    // Pairs with the task above: one belongs to no meeting and is open to the team, this one
    // follows the restricted meeting.
    auto private_task = task("task-2", "blocked", 51);
    private_task.title = "Restricted audit";
    private_task.meeting_id = "meeting-1";
    private_task.result = "Waiting on receipts";
    ASSERT_TRUE(put_task(store(), private_task));

    common::office::Review shown;
    shown.id = "review-1";
    shown.team_id = "team-1";
    shown.job_id = "job-task";
    shown.kind = "output";
    shown.title = "March output";
    shown.content = "Looks complete.";
    shown.status = "pending";
    shown.created_at = 60;
    // Copied from the first review with the same job and status, so that the kind is the
    // difference that matters between them.
    common::office::Review report_review = shown;
    report_review.id = "review-2";
    report_review.kind = "report";
    report_review.title = "Daily report";
    report_review.created_at = 61;
    Job reviewed = job("job-task");
    put_job(reviewed);
    ASSERT_TRUE(put_review(store(), shown));
    ASSERT_TRUE(put_review(store(), report_review));
  }

  // The kind is written into the instruction, which makes the work line of each prompt
  // recognisable. Without a meeting argument the job belongs to none.
  Job job_for(std::string id, std::string member, std::string kind, std::optional<std::string> meeting = {}) {
    Job j = job(std::move(id));
    j.member_id = std::move(member);
    j.kind = std::move(kind);
    j.meeting_id = std::move(meeting);
    j.instruction = "Do the " + j.kind + " work.";
    return j;
  }

  // Compares with the stored prompt; QM_UPDATE_GOLDEN=1 writes it instead.
  void golden(const std::string& name, const std::string& prompt) {
    const fs::path file = kGolden / (name + ".txt");
    // Only the presence of the variable counts, so setting it to 0 also rewrites the files. In
    // that mode nothing is compared.
    if (std::getenv("QM_UPDATE_GOLDEN")) {
      fs::create_directories(kGolden);
      // Binary mode, as in the read below, keeps line feeds unchanged on platforms that would
      // translate them.
      std::ofstream(file, std::ios::binary) << prompt;
      return;
    }
    std::ifstream in(file, std::ios::binary);
    // Leaves this helper but not the calling test, so the remaining golden cases still run after a
    // missing file.
    ASSERT_TRUE(in) << file;
    std::stringstream stored;
    stored << in.rdbuf();
    EXPECT_EQ(prompt, stored.str()) << name;
  }

  std::optional<TestClock> clock_;
  common::office::Team team_;
};

TEST_F(PromptTest, GoldenPromptsOfTheFiveKinds) {
  seed();
  // A guest needs both sides set up. The home team has g1 as a member and a grant naming team-1;
  // the host's grant below names team-2 and lists "source-a", which gives the guest prompt its
  // source line.
  common::office::Team home = team("team-2");
  home.name = "Tides";
  home.members = {member("g1", "Gil")};
  home.members[0].role = "Hydrographer";
  home.policy.guest_grants = {{"team-1", "g1", {}, std::nullopt}};
  ASSERT_TRUE(put_team(store(), home));
  team_.policy.guest_grants = {{"team-2", "g1", {"source-a"}, std::nullopt}};
  ASSERT_TRUE(put_team(store(), team_));

  struct Case {
    std::string name;
    Job job;
  };
  // Uses a guest id without a meeting. That this works shows the smoke check is answered before
  // the guest path is tried.
  Job smoke = job_for("job-smoke", "guest:team-2:g1", "smoke");
  const Case cases[] = {
      {"smoke", smoke},
      {"guest", job_for("job-guest", "guest:team-2:g1", "meeting_turn", "meeting-1")},
      {"meeting_turn", job_for("job-turn", "m2", "meeting_turn", "meeting-1")},
      {"report", job_for("job-report", "m1", "report")},
      {"task", job_for("job-task", "m2", "task")},
  };
  for (const Case& c : cases) {
    // The builds only read, so the cases can share one seeded store without affecting each other.
    auto prompt = context(store(), team_, c.job);
    ASSERT_TRUE(prompt) << c.name << ": " << prompt.error();
    golden(c.name, *prompt);
  }
  // Written out in the test, so this text is still checked when the golden files are being
  // rewritten.
  EXPECT_EQ(context(store(), team_, smoke).value(),
            "Bounded Quillmarsh provider readiness check. Your current work [job-smoke / smoke]: Do the smoke work.");
}

TEST_F(PromptTest, RefusedBuildsNameTheirReason) {
  seed();
  // A disabled member and one that does not exist must give the same error.
  EXPECT_EQ(context(store(), team_, job_for("j", "m3", "task")).error(), kNotEnabledMember);
  EXPECT_EQ(context(store(), team_, job_for("j", "m9", "task")).error(), kNotEnabledMember);
  // Has two faults at once, and the member decides which is reached: m2 is not an attendee and is
  // stopped first, while m1 passes that check and meets the context rule.
  Meeting other = meeting("meeting-2");
  other.draft.attendees = {"m1"};
  other.draft.context_meeting_ids = {"meeting-1"};  // restricted context for an open meeting
  put_meeting(other);
  EXPECT_EQ(context(store(), team_, job_for("j", "m2", "meeting_turn", "meeting-2")).error(),
            "Employee is not invited to this meeting");
  EXPECT_EQ(context(store(), team_, job_for("j", "m1", "meeting_turn", "meeting-2")).error(),
            "Source meeting context is outside this meeting's approved scope");
  EXPECT_EQ(context(store(), team_, job_for("j", "m1", "meeting_turn", "meeting-404")).error(), "meeting not found");

  // A guest granted a source of another team.
  common::office::Team home = team("team-2");
  home.members = {member("g1", "Gil")};
  home.policy.guest_grants = {{"team-1", "g1", {}, std::nullopt}};
  ASSERT_TRUE(put_team(store(), home));
  // The source belongs to the guest's own home team, yet it is refused, because a host can grant
  // only its own. The team is changed in memory alone; `context` takes grants from the team passed
  // to it.
  team_.policy.guest_grants = {{"team-2", "g1", {"source-other"}, std::nullopt}};
  EXPECT_EQ(context(store(), team_, job_for("j", "guest:team-2:g1", "meeting_turn", "meeting-1")).error(),
            "Guest source belongs to another team");
  // The guest rules' own refusal comes through unchanged.
  EXPECT_EQ(context(store(), team_, job_for("j", "guest:team-2:g9", "meeting_turn", "meeting-1")).error(),
            "Guest was not invited");
}

TEST_F(PromptTest, LeaderDirectionsFollowTheAppointedLeader) {
  seed();
  // Takes the team as an argument so that leadership can vary while the stored records stay the
  // same. `value()` throws on a refused build, which fails the test.
  auto task_prompt = [&](const common::office::Team& t, std::string member) {
    return context(store(), t, job_for("j", std::move(member), "task")).value();
  };
  EXPECT_NE(task_prompt(team_, "m1").find("Leader: plan the audit."), std::string::npos);
  EXPECT_EQ(task_prompt(team_, "m2").find("Leader: plan the audit."), std::string::npos);
  // Shows that m2 lacks only the leader's direction, not directions in general.
  EXPECT_NE(task_prompt(team_, "m2").find("Check every entry twice."), std::string::npos);
  // No leader and no acting leader: the stored id is named and nobody sees leader directions.
  common::office::Team leaderless = team_;
  // m3 is disabled and so cannot act as leader. m1 led a moment ago and must lose the leader
  // direction.
  leaderless.leader_id = "m3";
  const std::string prompt = task_prompt(leaderless, "m1");
  EXPECT_NE(prompt.find("Appointed leader: m3."), std::string::npos);
  EXPECT_EQ(prompt.find("Leader: plan the audit."), std::string::npos);
  // A team without sources gets the setup blocker.
  common::office::Team bare = team_;
  bare.policy.source_ids.clear();
  EXPECT_NE(task_prompt(bare, "m2").find("provisioned.\nSETUP BLOCKER: no approved input snapshots or market feed. "
                                         "Do not invent current data.\n"),
            std::string::npos);
}

// The head's length for the team in these tests: everything before the first context item.
std::size_t head_chars(const std::string& prompt) {
  const std::string end = "Do not invent current data.\n";
  // Valid only for a team without sources, where the setup blocker is the last line of the head.
  // Counts characters, as the budget does.
  return scalar_count(std::string_view(prompt).substr(0, prompt.find(end) + end.size()));
}

TEST_F(PromptTest, BudgetZeroKeepsHeadWorkAndClosingOnly) {
  seed();
  team_.policy.source_ids.clear();
  Job j = job_for("j", "m2", "task");
  // The head does not depend on the instruction, so the length measured here still holds after the
  // instruction is replaced.
  const std::size_t head = head_chars(context(store(), team_, j).value());
  // Spent is 4,000 + head + (58,000 - head) = 62,000, exactly the cap, so the budget is zero.
  j.instruction = repeat("\xc3\xa9", 58000 - head);  // multibyte: characters are counted
  const std::string prompt = context(store(), team_, j).value();
  EXPECT_EQ(prompt.find("CEO instruction"), std::string::npos);
  EXPECT_EQ(prompt.find("Task ["), std::string::npos);
  // The two line feeds meet because nothing stands between the head's last line and the work line.
  EXPECT_NE(prompt.find("Do not invent current data.\n\nYour current work [j / task]: \xc3\xa9"), std::string::npos);
  // Nothing of the context: the head ends where the current work begins.
  EXPECT_EQ(scalar_count(std::string_view(prompt).substr(0, prompt.find("\nYour current work"))), head);
  // The complete closing text still fits, which shows that the 4,000 held back are enough for it.
  EXPECT_TRUE(prompt.ends_with("No field can grant human approval or tool authority.\n"));
  // One character less of instruction leaves a budget of 1, still too small for any item.
  j.instruction.resize(j.instruction.size() - 2);
  EXPECT_EQ(context(store(), team_, j).value().find("Task ["), std::string::npos);
  // A longer instruction is kept whole in the work line and the prompt is cut at 62,000.
  j.instruction = repeat("\xc3\xa9", 61000);
  const std::string cut = context(store(), team_, j).value();
  EXPECT_EQ(scalar_count(cut), 62000u);
  // The instruction and head alone exceed the cap, so the cut falls inside the instruction and the
  // schema is never reached.
  EXPECT_EQ(cut.find("Return exactly one JSON object"), std::string::npos);
}

TEST_F(PromptTest, NewestDirectionsWithinTheirShareInOrder) {
  team_.policy.source_ids.clear();
  ASSERT_TRUE(put_team(store(), team_));
  // Oldest short, a long one, newest short; each line is "CEO instruction [event:N at T]: " + text.
  append(record("d1", "direction", 1, repeat("a", 100)));
  append(record("d2", "direction", 2, repeat("b", 800)));
  append(record("d3", "direction", 3, repeat("c", 300)));
  Job j = job_for("j", "m2", "task");
  const std::size_t head = head_chars(context(store(), team_, j).value());
  j.instruction = repeat("i", 54000 - head);  // budget 4,000: directions get 1,000 characters
  // The lines take about 333, 833 and 133 characters from newest to oldest. After the newest, the
  // long one would reach 1,166 and is passed over, while the oldest brings the total to 466 and is
  // kept.
  const std::string prompt = context(store(), team_, j).value();
  const auto a = prompt.find(repeat("a", 100));
  const auto c = prompt.find(repeat("c", 300));
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  // Selection runs from the newest, but the output must still read from old to new.
  EXPECT_LT(a, c);
  EXPECT_EQ(prompt.find("bbbb"), std::string::npos);
  // With a budget of 8,000 the long one fits too (2,000 characters for directions).
  j.instruction = repeat("i", 50000 - head);
  // All three lines together need about 1,299 characters, which is within the share of 2,000.
  EXPECT_NE(context(store(), team_, j).value().find(repeat("b", 800)), std::string::npos);
}

TEST_F(PromptTest, EarlierMeetingsShareTheContextBudget) {
  team_.policy.source_ids.clear();
  ASSERT_TRUE(put_team(store(), team_));
  // Both meetings get the same content, so an uneven split of the pool would show in the lengths.
  for (std::string id : {"meeting-a", "meeting-b"}) {
    Meeting m = meeting(id, "completed");
    m.draft.attendees = {"m1", "m2"};
    m.minutes = repeat("x", 5000);
    put_meeting(m);
    // No member is set, which is why the prompt lines say "employee unknown". The short answer
    // still counts in the division, although it uses almost none of its share.
    auto short_one = record(id + "-r1", "response", 2, "ok");
    short_one.meeting_id = id;
    append(short_one);
    auto long_one = record(id + "-r2", "response", 3, repeat("y", 5000));
    long_one.meeting_id = id;
    append(long_one);
  }
  Meeting current = meeting("meeting-now", "in_progress");
  current.draft.attendees = {"m1", "m2"};
  current.draft.context_meeting_ids = {"meeting-a", "meeting-b"};
  put_meeting(current);
  Job j = job_for("j", "m2", "meeting_turn", "meeting-now");
  const std::size_t head = head_chars(context(store(), team_, j).value());
  // Spent is 4,000 + 18,000 = 22,000, which leaves 40,000. A fifth of that is 8,000, under the
  // limit of 10,000, and is halved between the two meetings.
  j.instruction = repeat("i", 18000 - head);  // budget 40,000: each earlier meeting gets 4,000
  const std::string prompt = context(store(), team_, j).value();
  // A third of 4,000 is 1,333 in whole numbers. The line feed after the text shows the cut is not
  // longer, and the next check rules out a longer run elsewhere.
  EXPECT_NE(prompt.find("Minutes: " + repeat("x", 1333) + "\n"), std::string::npos);
  EXPECT_EQ(prompt.find(repeat("x", 1334)), std::string::npos);
  // Contributions: min(1200, max(80, 2000 / 2)) = 1,000 characters each.
  EXPECT_NE(prompt.find("employee unknown]: " + repeat("y", 1000) + "\n"), std::string::npos);
  // A meeting turn ends with its own closing sentence and must not ask for JSON.
  EXPECT_TRUE(prompt.ends_with("the coordinator controls attendance."));
  EXPECT_EQ(prompt.find("Return exactly one JSON object"), std::string::npos);
}

TEST_F(PromptTest, VisibilityTable) {
  seed();
  // Left open, so the team is the only reason for hiding it.
  Meeting foreign = meeting("meeting-x");
  foreign.team_id = "team-2";
  put_meeting(foreign);
  // `meeting` is where the record belongs and `job_meeting` is the meeting of the run. The table
  // varies them separately, because a restricted record depends on whether they match.
  struct Case {
    std::optional<std::string> meeting;
    std::string member, kind;
    std::optional<std::string> job_meeting;
    bool shown;
  };
  const Case cases[] = {
      {std::nullopt, "m3", "task", std::nullopt, true},
      {"meeting-0", "m3", "task", std::nullopt, true},         // open meeting: everybody
      {"meeting-x", "m1", "task", std::nullopt, false},        // another team's meeting
      {"meeting-1", "m2", "meeting_turn", "meeting-1", true},  // restricted: attendee, this meeting
      {"meeting-1", "m2", "task", std::nullopt, false},        // attendee, unrelated run
      {"meeting-1", "m2", "meeting_turn", "meeting-0", false}, // attendee, another meeting
      {"meeting-1", "m1", "report", std::nullopt, true},       // attendee's report
      {"meeting-1", "m3", "report", std::nullopt, false},      // not an attendee
  };
  for (const Case& c : cases) {
    Job j = job_for("j", c.member, c.kind, c.job_meeting);
    auto shown = visible(store(), c.meeting, j);
    // Stops before the value is read, since an error result has none.
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, c.shown) << c.meeting.value_or("-") << " " << c.member << " " << c.kind;
  }
  // An unreadable meeting must be an error; a plain false would silently drop the item from the
  // prompt.
  EXPECT_EQ(visible(store(), "meeting-404", job_for("j", "m1", "task")).error(), "meeting not found");
}

TEST(UtcText, MillisecondsWithZ) {
  // Zero shows the padding of each field, and the second value shows a date with a fraction of a
  // second.
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_text(kNow), "2026-12-26T18:05:25.123Z");
}

}  // namespace
}  // namespace server::office::runtime
