/*
 * Drives team saves and life-state changes through the fixture's store and a folder tree, checking
 * the answers, the stored rows and the exact refusal sentences. SetUp lays out the folders and
 * profiles that valid() refers to, and a test starts from that team and alters what it needs. The
 * save and state helpers open the transaction, since the commands open none, so an equal dump()
 * before and after a refusal shows that the rollback worked too. The clock stands still, which
 * lets stored times and due times be compared exactly. The later tests are sequences in which a
 * step relies on the revision and rows left by the one before.
 */
#include "server/office/team_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/profile.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "tests/support/office_store_fixture.h"

namespace server::office {
namespace {

namespace fs = std::filesystem;
using common::office::Team;
using common::office::Workday;
using common::office::WorkTemplate;

// The one instant the clock gives: saved teams carry it as their times, and jobs are due at it or
// one unit after it. It is signed, so comparisons with stored unsigned times cast it or copy it
// into an unsigned variable first.
constexpr std::int64_t kNow = 1'800'000'000'000;

class TeamCommandsTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    OfficeStoreTest::SetUp();
    fs::create_directories(dir_.path() / "office");
    fs::create_directories(dir_.path() / "agent-profiles" / "team");
    fs::create_directories(dir_.path() / "workspace" / "sub");
    // An empty profile is a Codex agent, which needs a working folder: it passes only because the
    // save gives it the team's workspace.
    write("agent-profiles/worker.toml", "");
    // This profile sits in a subfolder so that the valid team also covers a relative path of more
    // than one component.
    write("agent-profiles/team/lead.toml", "name = \"Lead\"\n");
  }

  // Replaces the file's content. A stream neither creates missing parent folders nor reports a
  // failed open here, so the folder has to exist first; otherwise nothing is written and the test
  // fails later for another reason.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_.path() / name) << text; }

  // Office, profiles and workspace are sibling folders, so the valid team's workspace neither
  // holds the office folder nor lies in it. With fixture true, a new team may be saved with its
  // schedule on.
  TeamScope scope(bool fixture = false) {
    return {store(), dir_.path() / "office", dir_.path() / "agent-profiles", fixture};
  }

  // Builds a team that a save accepts unchanged, so a test that breaks one thing knows where the
  // refusal comes from. It sets no id, which makes a save of it create a team. Most broken rows
  // below alter m2, leaving the leader m1 valid so that the leader check does not interfere.
  Team valid() {
    Team t;
    t.name = "Research";
    t.mission = "Find things out";
    t.owner_name = "Grace";
    t.workspace = (dir_.path() / "workspace").string();
    t.leader_id = "m1";
    t.schedule.timezone = "UTC";
    t.members = {member("m1", "Ada"), member("m2", "Bo")};
    for (auto& m : t.members) {
      m.role = "Analyst";
      m.profile_path = "worker.toml";
    }
    t.members[0].profile_path = "team/lead.toml";
    return t;
  }

  // Values follow the field order of WorkTemplate. The member is m1, who is enabled in valid(), so
  // only the id and time passed in can make the entry fail.
  static WorkTemplate work(std::string id, std::string time = "09:00") {
    return {std::move(id), "Morning notes", "Write them", "m1", std::move(time)};
  }

  // Every row of every table, so a refused command can be shown to have changed nothing.
  std::string dump() {
    std::string out;
    // The tables are listed by hand: a refused command's write to a table not named here would go
    // unnoticed by the comparisons below.
    for (std::string table : {"entities", "records", "metadata", "outbox"}) {
      out += table + ":" + sql("SELECT * FROM " + table) + "\n";
    }
    return out;
  }

  // Runs a save in its own transaction, as the command dispatch does.
  std::expected<Team, std::string> save(const Team& t, bool fixture = false) {
    // A named scope is needed because save_team takes it by non-const reference. The team is
    // copied into the command, so the caller's object keeps its old id and revision; a test that
    // wants to save again has to continue from the returned team or set the revision itself.
    auto s = scope(fixture);
    return store().transaction([&](Store&) { return save_team(s, t); });
  }
  std::expected<Team, std::string> state(std::string_view id, std::string_view to) {
    return store().transaction([&](Store& st) { return team_state(st, id, to); });
  }

  // A fixture member, so the fixed time holds for the whole body of a test.
  TestClock clock_{[] { return kNow; }};
};

// Each row alters a fresh valid team and names the sentence expected, or none if the save should
// pass. Limits are tested on both sides, such as max_workers 8 accepted and 9 refused. Rows with
// two faults pin the order of the checks, because only the first failing one is reported.
TEST_F(TeamCommandsTest, RefusalsGiveTheFirstFailingSentenceAndChangeNothing) {
  const std::string limits = "Office limits are outside the supported range";
  const std::string members = "Choose 1\u201324 employees";
  const std::string workspace = "The team workspace must be separate from office database and owner credentials";
  const std::string leader = "Select an available leader or an explicitly appointed acting leader";
  // The target really exists beside agent-profiles, so "../outside/secret.toml" leads to a
  // readable file. Its refusal therefore comes from the shape of the path and not from a missing
  // file.
  fs::create_directories(dir_.path() / "outside");
  write("outside/secret.toml", "");
  // By its text "link.toml" is a plain name inside the folder; only following the link shows that
  // it ends outside. That is why this row expects a different sentence from the rows with dots or
  // an absolute path.
  fs::create_symlink(dir_.path() / "outside" / "secret.toml", dir_.path() / "agent-profiles" / "link.toml");
  // The next three profiles are found and read, and each fails at a different point: parsing the
  // TOML, being an agent at all, and the client rules for a CLI backend.
  write("agent-profiles/broken.toml", "name = \n");
  write("agent-profiles/human.toml", "human = true\n");
  write("agent-profiles/cli.toml", "backend = \"cli\"\n");
  // The folder must exist, or the row would stop at "Choose an existing workspace folder" before
  // the separation from the office is tested.
  fs::create_directories(dir_.path() / "office" / "inner");
  // Taken from the parser itself, so the test asks that the save hand on the parser's message
  // unchanged without fixing its wording here.
  const std::string toml_error = common::profile::AgentProfile::from_toml("name = \n").error();

  struct Case {
    std::string label;
    // A std::function and not a plain function pointer, because rows that build paths from dir_
    // capture this.
    std::function<void(Team&)> change;
    std::string sentence;  // empty: the save passes
  };
  const Case cases[] = {
      {"name 80", [](Team& t) { t.name = std::string(80, 'n'); }, ""},
      {"name 81", [](Team& t) { t.name = std::string(81, 'n'); }, "Team name must contain 1\u201380 characters"},
      {"blank mission", [](Team& t) { t.mission = "  "; }, "Mission must contain 1\u201316000 characters"},
      {"CEO name 65", [](Team& t) { t.owner_name = std::string(65, 'c'); },
       "CEO name must contain 1\u201364 characters"},
      {"bad zone", [](Team& t) { t.schedule.timezone = "Mars/Base"; },
       "Choose one of this host's supported IANA timezones"},
      {"scheduled new team", [](Team& t) { t.schedule.enabled = true; },
       "Save with scheduling disabled, review Schedule preview and Provider readiness, then explicitly Activate "
       "schedule"},
      {"no members", [](Team& t) { t.members.clear(); }, members},
      {"25 members", [](Team& t) { t.members.resize(25, t.members[1]); }, members},
      {"24 members",
       [](Team& t) {
         // The new slots are copies of m2, so they need ids of their own or the duplicate check
         // would refuse the team. Index 1 becomes m2 again and index 23 becomes m24, while m1
         // stays the leader.
         t.members.resize(24, t.members[1]);
         for (std::size_t i = 1; i < 24; ++i) t.members[i].id = "m" + std::to_string(i + 1);
       },
       ""},
      {"max_workers 0", [](Team& t) { t.limits.max_workers = 0; }, limits},
      {"max_workers 8", [](Team& t) { t.limits.max_workers = 8; }, ""},
      {"max_workers 9", [](Team& t) { t.limits.max_workers = 9; }, limits},
      {"daily_turns 501", [](Team& t) { t.limits.daily_turns = 501; }, limits},
      {"meeting_turns 1", [](Team& t) { t.limits.meeting_turns = 1; }, limits},
      {"meeting_turns 2", [](Team& t) { t.limits.meeting_turns = 2; }, ""},
      {"meeting_minutes 121", [](Team& t) { t.limits.meeting_minutes = 121; }, limits},
      {"turn_seconds 9", [](Team& t) { t.limits.turn_seconds = 9; }, limits},
      {"turn_seconds 10", [](Team& t) { t.limits.turn_seconds = 10; }, ""},
      {"turn_seconds 3600", [](Team& t) { t.limits.turn_seconds = 3600; }, ""},
      {"turn_seconds 3601", [](Team& t) { t.limits.turn_seconds = 3601; }, limits},
      {"meetings_per_day 51", [](Team& t) { t.limits.meetings_per_day = 51; }, limits},
      {"grace 60", [](Team& t) { t.limits.closing_grace_minutes = 60; }, ""},
      {"grace 61", [](Team& t) { t.limits.closing_grace_minutes = 61; }, limits},
      {"missing workspace", [this](Team& t) { t.workspace = (dir_.path() / "nowhere").string(); },
       "Choose an existing workspace folder"},
      {"workspace is a file",
       [this](Team& t) { t.workspace = (dir_.path() / "agent-profiles" / "worker.toml").string(); },
       "Choose an existing workspace folder"},
      {"empty workspace", [](Team& t) { t.workspace = ""; }, "Choose an existing workspace folder"},
      {"workspace is the office", [this](Team& t) { t.workspace = (dir_.path() / "office").string(); }, workspace},
      {"workspace inside the office", [this](Team& t) { t.workspace = (dir_.path() / "office" / "inner").string(); },
       workspace},
      {"workspace around the office", [this](Team& t) { t.workspace = dir_.path().string(); }, workspace},
      {"workspace through dots",
       [this](Team& t) { t.workspace = (dir_.path() / "workspace" / ".." / "office").string(); }, workspace},
      {"member id 128", [](Team& t) { t.members[1].id = std::string(128, 'i'); }, ""},
      {"member id 129", [](Team& t) { t.members[1].id = std::string(129, 'i'); },
       "Employee identity must contain 1\u2013128 characters"},
      {"owner id", [](Team& t) { t.members[1].id = "owner"; },
       "Employee identity 'owner' is reserved for authenticated CEO commands"},
      {"guest id before a bad name",
       [](Team& t) {
         // Two faults at once, a guest handle and an empty name. The name sentence wins, so field
         // lengths are checked before guest handles; the next row has the handle alone and gets
         // the guest sentence.
         t.members[1].id = "guest:x";
         t.members[1].name = "";
       },
       "Employee name must contain 1\u201364 characters"},
      {"guest id", [](Team& t) { t.members[1].id = "guest:x"; },
       "Guest handles are reserved for validated cross-team invitations"},
      {"blank role", [](Team& t) { t.members[1].role = ""; }, "Employee role must contain 1\u201364 characters"},
      {"long responsibility", [](Team& t) { t.members[1].responsibility = std::string(6001, 'r'); },
       "Responsibility must contain 0\u20136000 characters"},
      {"duplicate id", [](Team& t) { t.members[1].id = "m1"; }, "Duplicate employee identity"},
      {"long shared identity", [](Team& t) { t.members[1].identity_id = std::string(129, 's'); },
       "Shared identity must contain 1\u2013128 characters"},
      {"profile upward", [](Team& t) { t.members[1].profile_path = "../outside/secret.toml"; },
       "Profile must be a relative path inside agent-profiles"},
      {"profile with a dot", [](Team& t) { t.members[1].profile_path = "./worker.toml"; },
       "Profile must be a relative path inside agent-profiles"},
      {"profile dots inside", [](Team& t) { t.members[1].profile_path = "team/../worker.toml"; },
       "Profile must be a relative path inside agent-profiles"},
      {"profile absolute",
       [this](Team& t) { t.members[1].profile_path = (dir_.path() / "outside/secret.toml").string(); },
       "Profile must be a relative path inside agent-profiles"},
      {"profile missing", [](Team& t) { t.members[1].profile_path = "absent.toml"; }, "Profile not found: absent.toml"},
      {"profile linked out", [](Team& t) { t.members[1].profile_path = "link.toml"; },
       "Profile path escapes agent-profiles"},
      {"profile is a folder", [](Team& t) { t.members[1].profile_path = "team"; }, "team: Is a directory"},
      {"TOML error", [](Team& t) { t.members[1].profile_path = "broken.toml"; }, toml_error},
      {"human profile", [](Team& t) { t.members[1].profile_path = "human.toml"; }, "Employees must use agent profiles"},
      {"profile rules", [](Team& t) { t.members[1].profile_path = "cli.toml"; }, "An external CLI requires a command."},
      {"disabled leader", [](Team& t) { t.members[0].enabled = false; }, leader},
      {"unknown leader", [](Team& t) { t.leader_id = "m9"; }, leader},
      {"disabled leader, disabled acting",
       [](Team& t) {
         // Being appointed is not enough: m2 is named as acting leader but is disabled, so the
         // team still has nobody available to lead it.
         t.members[0].enabled = false;
         t.members[1].enabled = false;
         t.policy.acting_leader_id = "m2";
       },
       leader},
      {"disabled leader, acting leader",
       [](Team& t) {
         // Here m2 stays enabled, so the appointment fills the gap although leader_id still names
         // the disabled m1.
         t.members[0].enabled = false;
         t.policy.acting_leader_id = "m2";
       },
       ""},
      {"policy range", [](Team& t) { t.policy.task_attempts = 4; },
       "Office policy limits are outside the supported range"},
      {"blank template title",
       [](Team& t) {
         // One space is within 1 to 160 by plain length and is refused all the same: blank text
         // counts as empty, as in the blank mission row.
         t.work_templates = {work("w1")};
         t.work_templates[0].title = " ";
       },
       "Recurring work title must contain 1\u2013160 characters"},
      {"template of a disabled member",
       [](Team& t) {
         // Disabling m2 leaves the leader check satisfied, so the refusal can only come from the
         // recurring work assigned to that member.
         t.members[1].enabled = false;
         t.work_templates = {work("w1")};
         t.work_templates[0].member_id = "m2";
       },
       "Employee is not an enabled member of this team"},
      {"template time", [](Team& t) { t.work_templates = {work("w1", "9:00")}; }, "Use a 24-hour time such as 08:30"},
      {"template time range", [](Team& t) { t.work_templates = {work("w1", "24:00")}; }, "Invalid time: 24:00"},
      {"duplicate template",
       [](Team& t) {
         t.work_templates = {work("w1"), work("w1")};
       },
       "Duplicate recurring work identity"},
      {"32 templates",
       [](Team& t) {
         // Ids run from w0 to w31, all different, so the row tests the upper limit and not the
         // duplicate check.
         for (int i = 0; i < 32; ++i) t.work_templates.push_back(work("w" + std::to_string(i)));
       },
       ""},
      {"33 templates",
       [](Team& t) {
         for (int i = 0; i < 33; ++i) t.work_templates.push_back(work("w" + std::to_string(i)));
       },
       "A team supports up to 32 recurring assignments"},
      {"33 templates, the last with a bad time",
       [](Team& t) {
         // Index 32 is the 33rd entry and alone has a bad time. Its time sentence is expected over
         // the limit sentence, so entries are checked one by one before their number is judged.
         for (int i = 0; i < 33; ++i)
           t.work_templates.push_back(work("w" + std::to_string(i), i == 32 ? "7" : "09:00"));
       },
       "Use a 24-hour time such as 08:30"},
  };
  for (const Case& c : cases) {
    Team t = valid();
    c.change(t);
    // Taken anew for each row because rows that pass leave their teams in the store; comparing
    // with the state at the start of the test would fail after the first of them.
    const std::string before = dump();
    auto saved = save(t);
    if (c.sentence.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a team.
      EXPECT_TRUE(saved) << c.label << ": " << saved.error();
    } else {
      // Asserting ends the test here, since the next line reads error() and that needs a result
      // that failed.
      ASSERT_FALSE(saved) << c.label;
      EXPECT_EQ(saved.error(), c.sentence) << c.label;
      EXPECT_EQ(dump(), before) << c.label;
    }
  }
}

// Covers what a save fills in or overrides when the team is new, and which parts of the request it
// keeps.
TEST_F(TeamCommandsTest, NewTeamGetsIdsStateCanonicalWorkspaceAndOneRecord) {
  Team t = valid();
  // An id the store does not know is replaced, not refused. The requested state "paused" is
  // dropped as well and the team starts active, while the revision sent is kept as the base to
  // count from.
  t.id = "team-unknown";
  t.revision = 7;
  t.state = "paused";
  t.members[1].id = "";
  t.work_templates = {work("")};
  // The folder workspace/sub/.. is the workspace itself. The saved path must be the resolved form,
  // without the dots.
  t.workspace = (dir_.path() / "workspace" / "sub" / "..").string();
  auto saved = save(t);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NE(saved->id, "team-unknown");
  EXPECT_TRUE(saved->id.starts_with("team-")) << saved->id;
  EXPECT_EQ(saved->state, "active");
  // The request carried 7, and a save adds one even when the team is new.
  EXPECT_EQ(saved->revision, 8u);
  EXPECT_EQ(saved->created_at, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(saved->updated_at, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(saved->workspace, fs::canonical(dir_.path() / "workspace").string());
  EXPECT_TRUE(saved->members[1].id.starts_with("member-")) << saved->members[1].id;
  EXPECT_TRUE(saved->work_templates[0].id.starts_with("template-"));
  // Compares the stored object with the answer, so a field filled in only after storing would show
  // up here.
  EXPECT_EQ(store().get<Team>("team", saved->id).value(), *saved);
  // Each saved revision has a row of its own, with an id made of the team id and the revision
  // number, here ending in ":8".
  EXPECT_EQ(sql("SELECT status FROM entities WHERE kind='team_revision' AND id=?", {saved->id + ":8"}), "saved");
  // There is no filter on the team, so a second record of any kind would change the result and
  // fail the test.
  EXPECT_EQ(sql("SELECT kind||'|'||content FROM records"),
            "owner|CEO saved team configuration revision 8. Leader: m1. Schedule enabled: false.");

  // t still has its unknown id and revision 7, because save works on a copy; each save from here
  // on creates another team. "draft" is kept for a new team, unlike "paused" above.
  t.state = "draft";
  EXPECT_EQ(save(t).value().state, "draft");
  t.state = "active";
  // The same request is refused without fixture mode, as the row "scheduled new team" shows.
  t.schedule.enabled = true;
  auto fixture = save(t, true);
  ASSERT_TRUE(fixture) << fixture.error();
  EXPECT_TRUE(fixture->schedule.enabled);
}

TEST_F(TeamCommandsTest, StoredTeamKeepsStateAndNeedsItsRevision) {
  Team first = save(valid()).value();
  // Pausing raises the stored revision from 1 to 2 but does not touch first, which makes it the
  // outdated copy needed next.
  ASSERT_TRUE(state(first.id, "paused"));
  Team edit = first;  // an older copy, revision 1 while the store holds 2
  edit.name = "Renamed";
  EXPECT_EQ(save(edit).error(), "Team changed in another window; refresh before saving");
  // The revision now matches, so the save goes through. The state and creation time in the request
  // are deliberately wrong: for a stored team both come from the store, leaving it paused with its
  // first created_at.
  edit.revision = 2;
  edit.state = "active";
  edit.created_at = 5;
  auto saved = save(edit);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, first.id);
  EXPECT_EQ(saved->state, "paused");
  EXPECT_EQ(saved->created_at, first.created_at);
  EXPECT_EQ(saved->revision, 3u);

  ASSERT_TRUE(state(first.id, "deleted"));
  // Removal raised the revision from 3 to 4. Matching it rules out the refresh sentence, so the
  // refusal must be about the removed state.
  edit.revision = 4;
  EXPECT_EQ(save(edit).error(), "Removed team configuration cannot be edited");
}

// Builds jobs that differ in status, day and due time, then saves with the schedule unchanged,
// switched on, switched off and finally with a broken reference.
TEST_F(TeamCommandsTest, ScheduleChangesCancelOnlyStaleWorkdayJobs) {
  Team team = save(valid()).value();
  // Stores a workday with the status both as a column and inside the object. ASSERT needs a
  // function returning void, and its failure leaves this lambda only, not the test.
  auto day = [&](std::string id, std::string status) {
    Workday w{id, team.id, "2027-01-15", 1, 0, 0, 0, status, "opening"};
    ASSERT_TRUE(store().put("workday", id, team.id, status, 1, id, w));
  };
  day("day-pending", "pending");
  day("day-open", "open");
  auto job = [&](std::string id, std::string status, std::optional<std::string> workday, std::uint64_t due) {
    // The lambda hides the inherited helper of the same name, hence the qualified call.
    Job j = OfficeStoreTest::job(id, status, due, team.id);
    j.workday_id = std::move(workday);
    ASSERT_TRUE(put_job(store(), j));
  };
  const std::uint64_t now = kNow;
  // Switching the schedule on cancels a job that is queued, belongs to a pending day and is due
  // after now. This one meets all three conditions; each of the next four misses one: due exactly
  // now, day already open, already running, and no workday.
  job("later-pending", "queued", "day-pending", now + 1);
  job("due-pending", "queued", "day-pending", now);
  job("later-open", "queued", "day-open", now + 1);
  job("running-pending", "running", "day-pending", now + 1);
  job("no-workday", "queued", std::nullopt, now + 1);
  // Sorted by id, so the expected strings below list the jobs alphabetically and not in the order
  // of creation.
  auto statuses = [&] { return sql("SELECT id||':'||status FROM entities WHERE kind='job' ORDER BY id"); };
  const std::string untouched = statuses();

  // The same schedule again: nothing is cancelled.
  team = save(team).value();
  EXPECT_EQ(statuses(), untouched);

  // Switching the schedule on (fixture mode admits it) cancels only what is queued for a pending
  // day and still ahead.
  team.schedule.enabled = true;
  team = save(team, true).value();
  EXPECT_EQ(statuses(),
            "due-pending:queued later-open:queued later-pending:cancelled no-workday:queued running-pending:running");
  // The reason is kept in the cancelled job, so a reader can tell this from a cancellation by the
  // owner.
  EXPECT_NE(sql("SELECT payload FROM entities WHERE id='later-pending'").find("Schedule changed"), std::string::npos);

  // Switching it off cancels every queued and running workday job.
  team.schedule.enabled = false;
  team = save(team).value();
  // Neither the due time nor the status of the day matters now. Only the job without a workday
  // survives, since it does not depend on the schedule.
  EXPECT_EQ(statuses(),
            "due-pending:cancelled later-open:cancelled later-pending:cancelled no-workday:queued "
            "running-pending:cancelled");

  // A job naming a workday that is gone ends the save and undoes it.
  job("orphan", "queued", "day-gone", now + 1);
  const std::string before = dump();
  // A new start time is a schedule change even while the schedule is off, so the save looks up the
  // workdays of unfinished jobs and fails on day-gone.
  team.schedule.start = "09:00";
  EXPECT_EQ(save(team).error(), "workday not found");
  EXPECT_EQ(dump(), before);
}

// Walks one team through pausing, activating, removal and archiving. The revision rises by one
// with each accepted change, which later steps count on.
TEST_F(TeamCommandsTest, TeamStateTransitionsTombstonesAndRecords) {
  Team team = save(valid()).value();
  // Due at 10, long before the fixed clock, so the cancellation below shows that pausing also
  // stops work that is already due.
  Job j = job("j1", "queued", 10, team.id);
  ASSERT_TRUE(put_job(store(), j));

  EXPECT_EQ(state(team.id, "sleeping").error(), "Invalid team state");
  EXPECT_EQ(state("team-none", "paused").error(), "team not found");

  auto paused = state(team.id, "paused");
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->revision, 2u);
  EXPECT_EQ(sql("SELECT status FROM entities WHERE kind='job' AND id='j1'"), "cancelled");
  // Paused again still counts: another revision and another record.
  EXPECT_EQ(state(team.id, "paused").value().revision, 3u);
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE content='CEO changed team state to paused'"), "2");
  EXPECT_EQ(state(team.id, "active").value().state, "active");

  team.schedule.enabled = true;
  // team is still the copy from the first save, at revision 1. Two pauses and one activation have
  // brought the store to 4, and a save with any other number would be refused as outdated.
  team.revision = 4;
  team = save(team, true).value();
  auto removed = state(team.id, "deleted");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->schedule.enabled);
  // The tombstone's value is the time of the removal.
  EXPECT_EQ(store().meta(tombstone_key(team.id)).value(), std::to_string(kNow));

  const std::string before = dump();
  EXPECT_EQ(state(team.id, "active").error(), "Deleted teams must be archived or explicitly recreated");
  EXPECT_EQ(dump(), before);
  // Archiving is the way out of "deleted", but it does not lift the removal: "active" is still
  // refused, now with another sentence, while "draft" is accepted.
  EXPECT_EQ(state(team.id, "archived").value().state, "archived");
  EXPECT_EQ(state(team.id, "active").error(),
            "Removed identities remain revoked. Restore as archive for review, or create a replacement team with new "
            "identities.");
  EXPECT_EQ(state(team.id, "draft").value().state, "draft");
}

// Comparing text prefixes would put /a/bc inside /a/b. By components, bc and b differ, so it is
// outside. In the last line the outer path has a component left over, so the inner one lies above
// it.
TEST(ProfilePaths, ComponentContainment) {
  EXPECT_TRUE(within("/a/b", "/a/b"));
  EXPECT_TRUE(within("/a/b/c", "/a/b"));
  EXPECT_FALSE(within("/a/bc", "/a/b"));
  EXPECT_FALSE(within("/a", "/a/b"));
}

}  // namespace
}  // namespace server::office
