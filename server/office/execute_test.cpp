#include "server/office/execute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/backend/launch_gate.h"
#include "common/digest.h"
#include "common/relay_program.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/office.h"
#include "server/office/runtime_output.h"
#include "tests/support/fake_turns.h"
#include "tests/support/process_group.h"
#include "tests/support/shell_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/scoped_variables.h"

namespace server::office::runs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::json::Value;
using common::office::Job;
using common::office::OfficeTask;
using common::office::Team;

constexpr const char* kChooseProvider = "Choose Claude CLI, Ollama, an OpenAI-compatible endpoint or the Anthropic API on this Mac.";
constexpr const char* kNotAvailable = "Local agent launch is not available on this Mac yet.";
constexpr const char* kNativeTools =
    "Mac agents use native file and desktop tools. Provider shells, external MCP and browser automation adapters are "
    "unavailable; review this agent's access on this Mac.";

using qm_testing::ScopedVariables;

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A generic command-line agent manages its own permissions, so a valid profile of one is "external".
constexpr const char* kGenericProfile =
    "name = \"Bo\"\nbackend = \"cli\"\ncommand = \"office-test-cli\"\nmodel = \"fixture-model\"\ncapability = "
    "\"external\"\n";
// The same agent claiming a narrower capability, which only a configuration built in code carries.
constexpr const char* kNarrowGenericProfile =
    "name = \"Bo\"\nbackend = \"cli\"\ncommand = \"office-test-cli\"\nmodel = \"fixture-model\"\ncapability = "
    "\"discuss\"\n";
constexpr const char* kCodexProfile = "name = \"Bo\"\nbackend = \"codex\"\nmodel = \"gpt-test\"\n";

// What a fake turn saw.
struct Seen {
  int calls = 0;
  client::Config config;
  std::string prompt;
};

// A data directory with one active team (leader Ada, employee Bo) and Bo's task job leased to
// this host, opened as the server opens its office (fixture mode unless a test says otherwise).
class ExecuteTest : public qm_testing::TempFolderTest {
 protected:
  void SetUp() override { open(true, kGenericProfile); }

  // Each call starts over in a fresh data directory.
  void open(bool fixture, std::string_view bo_profile) {
    office_.reset();
    data_ = dir_ / ("data-" + std::to_string(++opened_));
    fs::create_directories(data_ / "agent-profiles");
    fs::create_directories(data_ / "workspace");
    if (fixture) write_text(data_ / "OFFICE-TEST-FIXTURE", "synthetic only\n");
    write_text(data_ / "agent-profiles/ada.toml", kGenericProfile);
    write_text(profile(), bo_profile);
    auto opened = Office::open(data_);
    ASSERT_TRUE(opened) << opened.error();
    office_.emplace(std::move(*opened));
    if (fixture) {
      ASSERT_TRUE(office_->enable_fixture_mode());
    }

    Team t;
    t.id = "team-1";
    t.revision = 2;
    t.name = "Research";
    t.mission = "Find things out.";
    t.owner_name = "Grace";
    t.leader_id = "m-ada";
    t.workspace = fs::canonical(data_ / "workspace").string();
    t.state = "active";
    t.schedule.timezone = "UTC";
    for (auto [id, name, file] : {std::tuple{"m-ada", "Ada", "ada.toml"}, std::tuple{"m-bo", "Bo", "bo.toml"}}) {
      common::office::Member m;
      m.id = id;
      m.name = name;
      m.role = std::string(name) == "Ada" ? "Lead" : "Analyst";
      m.profile_path = file;
      m.enabled = true;
      t.members.push_back(m);
    }
    team_ = t;
    auto guard = office_->locked();
    ASSERT_TRUE(guard);
    store::Store& s = **guard;
    ASSERT_TRUE(put_team(s, t));
    const std::uint64_t now = office::now();
    auto task = create_task(s, t, "m-bo", "Read the notes", "Summarise the notes.", std::nullopt, std::nullopt,
                            std::nullopt, now, "occ-1");
    ASSERT_TRUE(task) << task.error();
    auto queued = s.statuses<Job>("job", "queued");
    ASSERT_TRUE(queued && queued->size() == 1);
    job_ = queued->front();
    job_.status = "running";
    job_.attempts = 1;
    job_.started_at = now;
    job_.lease_id = office_->host_id() + ":lease-1";
    job_.lease_until = now + 60000;
    ASSERT_TRUE(put_job(s, job_));
  }

  fs::path profile() const { return data_ / "agent-profiles/bo.toml"; }

  void set_turn_seconds(std::uint64_t seconds) {
    auto guard = office_->locked();
    ASSERT_TRUE(guard);
    team_.limits.turn_seconds = seconds;
    ASSERT_TRUE(put_team(**guard, team_));
  }

  RunEnd run(ProviderTurn turn) {
    asio::io_context io;
    std::optional<RunEnd> end;
    auto running = execute(*office_, job_, std::move(turn));
    asio::co_spawn(io, std::move(running), [&](std::exception_ptr e, RunEnd r) {
      EXPECT_FALSE(e);
      end = std::move(r);
    });
    io.run();
    EXPECT_TRUE(end);
    return end.value_or(RunEnd{});
  }

  // A turn that records what it was given, then answers `answer`.
  ProviderTurn watching(std::shared_ptr<Seen> seen, qm_testing::TurnResult answer,
                        std::vector<std::pair<std::string, std::string>> reports = {}) {
    return [seen, answer, reports](client::Config config, std::string prompt, Progress progress) {
      ++seen->calls;
      seen->config = std::move(config);
      seen->prompt = std::move(prompt);
      for (const auto& [phase, detail] : reports) progress(phase, detail);
      return qm_testing::answer_turn(answer);
    };
  }

  Job stored() {
    auto guard = office_->locked();
    return (*guard)->get<Job>("job", job_.id).value();
  }
  std::optional<Value> entity(std::string_view kind, std::string_view id) {
    auto guard = office_->locked();
    return (*guard)->maybe<Value>(kind, id).value();
  }
  std::string sql(std::string_view text) {
    auto guard = office_->locked();
    auto rows = (*guard)->db().query(text, {});
    std::string out;
    for (const auto& row : rows.value()) {
      if (!out.empty()) out += '\n';
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
    }
    return out;
  }
  std::string dump() {
    office_.reset();  // let the shell read a settled file
    auto shown = qm_testing::run_shell("sqlite3 " + (data_ / "office/office.sqlite3").string() + " .dump");
    EXPECT_TRUE(shown.exited_zero());
    return shown.output;
  }

  fs::path data_;
  int opened_ = 0;
  std::optional<Office> office_;
  Team team_;
  Job job_;
};

TEST_F(ExecuteTest, AReplyIsSavedWithTheRunsRecords) {
  auto seen = std::make_shared<Seen>();
  const std::string session(200, 's');
  auto end = run(watching(seen, std::string("{\"summary\":\"done\"}"),
                          {{"usage", "{\"input_tokens\":1}"}, {"usage", std::string(2500, 'u')}, {"session", session}}));
  EXPECT_EQ(end.kind, RunEnd::Kind::Saved);
  Job saved = stored();
  EXPECT_EQ(saved.status, "response_saved");
  EXPECT_EQ(saved.result, "{\"summary\":\"done\"}");
  EXPECT_EQ(saved.usage, std::string(2000, 'u')) << "the last usage report wins, cut to 2000 characters";
  const std::string digest = common::digest::sha256_hex(read_text(profile()));
  EXPECT_EQ(saved.profile_revision, digest);

  // What the turn was given: the run's configuration and the prompt the snapshot keeps.
  ASSERT_EQ(seen->calls, 1);
  EXPECT_TRUE(seen->config.unattended);
  EXPECT_EQ(seen->config.name, "Bo");
  EXPECT_EQ(seen->config.role, "Analyst");
  EXPECT_EQ(seen->config.workdir, team_.workspace) << "fixture mode works in the team's workspace";
  EXPECT_EQ(seen->config.initial, std::nullopt);
  EXPECT_NE(seen->prompt.find("Your current work [" + job_.id + " / task]: Summarise the notes."), std::string::npos);

  // The run folder exists all the same, outside the owner-only office folder.
  const fs::path folder = data_ / "office-runs" / job_.id / "1";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto revision = entity("profile_revision", "team-1:" + digest);
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->find("profile_path")->as_string(), "bo.toml");
  EXPECT_EQ(revision->find("profile")->as_string(), kGenericProfile);

  auto snapshot = entity("run_snapshot", job_.id + ":1");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->size(), 22u) << "fixture mode adds no provider_version";
  EXPECT_EQ(snapshot->find("context_snapshot")->as_string(), seen->prompt);
  EXPECT_EQ(snapshot->find("context_sha256")->as_string(), common::digest::sha256_hex(seen->prompt));
  EXPECT_EQ(snapshot->find("provider")->as_string(), "Cli");
  EXPECT_EQ(snapshot->find("purpose")->as_string(), "task");
  EXPECT_EQ(snapshot->find("synthetic")->as_bool(), true);
  EXPECT_EQ(snapshot->find("unattended_contract")->as_uint(), 1u);
  EXPECT_EQ(snapshot->find("team")->find("workspace")->as_string(), team_.workspace);
  EXPECT_EQ(snapshot->find("member")->find("id")->as_string(), "m-bo");
  EXPECT_TRUE(snapshot->find("profile_id")->is_null());
  EXPECT_EQ(sql("SELECT status FROM entities WHERE kind='run_snapshot'"), "prepared");

  auto association = entity("session_association", job_.id + ":1");
  ASSERT_TRUE(association);
  EXPECT_EQ(association->find("provider_session_id")->as_string(), std::string(128, 's'));
  EXPECT_EQ(association->find("run_id")->as_string(), job_.id);
  EXPECT_EQ(association->find("workspace")->as_string(), team_.workspace);
  EXPECT_EQ(association->find("resume_allowed")->as_bool(), false);
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='progress'"), "0") << "usage and session are not progress";
}

// A guest of another team runs as itself: its own profile, name and team, in the meeting of the
// team that invited it; its authority follows its own profile and the grants of both teams.
TEST_F(ExecuteTest, AGuestRunsWithItsOwnProfileAndTeam) {
  struct Case {
    const char* name;
    int change;  // 0 nothing, 1 the guest's profile edited mid-turn, 2 the home team's grant withdrawn mid-turn
  };
  for (const Case c : {Case{"unchanged", 0}, Case{"profile edited", 1}, Case{"grant withdrawn", 2}}) {
    open(true, kGenericProfile);
    const fs::path home_workspace = data_ / "tides-workspace";
    fs::create_directories(home_workspace);
    const std::string cy_profile =
        "name = \"Cy\"\nbackend = \"cli\"\ncommand = \"office-test-cli\"\nmodel = \"tide-model\"\n"
        "capability = \"external\"\n";
    write_text(data_ / "agent-profiles/cy.toml", cy_profile);
    Team home;
    home.id = "team-2";
    home.revision = 1;
    home.name = "Tides";
    home.leader_id = "m-cy";
    home.workspace = fs::canonical(home_workspace).string();
    home.state = "active";
    home.schedule.timezone = "UTC";
    common::office::Member cy;
    cy.id = "m-cy";
    cy.name = "Cy";
    cy.role = "Hydrographer";
    cy.profile_path = "cy.toml";
    cy.enabled = true;
    home.members = {cy};
    home.policy.guest_grants = {{"team-1", "m-cy", {}, std::nullopt}};
    team_.policy.guest_grants = {{"team-2", "m-cy", {}, std::nullopt}};
    team_.revision = 3;
    Job guest;
    {
      auto guard = office_->locked();
      ASSERT_TRUE(guard);
      store::Store& s = **guard;
      ASSERT_TRUE(put_team(s, home));
      ASSERT_TRUE(put_team(s, team_));
      common::office::Meeting m;
      m.id = "meeting-1";
      m.team_id = "team-1";
      m.chair_id = "m-ada";
      m.status = "in_progress";
      m.draft.kind = "review";
      m.draft.title = "Tide review";
      m.draft.agenda = "Are the tables right?";
      m.draft.invitation_reason = "Cy knows the tides.";
      m.draft.attendees = {"m-ada"};
      m.draft.guests = {{"team-2", "m-cy", "Knows the tides"}};
      m.created_at = job_.started_at.value();
      m.started_at = job_.started_at;
      ASSERT_TRUE(put_meeting(s, m));
      ASSERT_TRUE(cancel_job(s, job_.id, "Not this one", office::now()));
      guest = job_;
      guest.id = "job-guest";
      guest.occurrence_key = "occ-guest";
      guest.member_id = "guest:team-2:m-cy";
      guest.kind = "meeting_turn";
      guest.task_id.reset();
      guest.meeting_id = "meeting-1";
      guest.status = "running";
      guest.error.reset();
      ASSERT_TRUE(put_job(s, guest));
    }
    job_ = guest;

    auto seen = std::make_shared<Seen>();
    ProviderTurn turn = [&, seen](client::Config config, std::string prompt, Progress progress) {
      ++seen->calls;
      seen->config = std::move(config);
      seen->prompt = std::move(prompt);
      if (c.change == 1) std::ofstream(data_ / "agent-profiles/cy.toml", std::ios::app) << "# edited\n";
      if (c.change == 2) {
        auto guard = office_->locked();
        Team changed = home;
        changed.revision = 2;
        changed.policy.guest_grants.clear();
        EXPECT_TRUE(put_team(**guard, changed));
      }
      progress("working", "Checking the tables");
      return qm_testing::answer_turn(std::string("{\"summary\":\"Tables checked.\"}"));
    };
    auto end = run(turn);
    ASSERT_EQ(seen->calls, 1) << c.name << ": " << end.message;
    EXPECT_EQ(seen->config.name, "Cy") << c.name;
    EXPECT_EQ(seen->config.role, "Hydrographer") << c.name;
    EXPECT_EQ(seen->config.workdir, home.workspace) << "fixture mode works in the guest's own workspace";
    const std::string digest = common::digest::sha256_hex(cy_profile);
    EXPECT_EQ(seen->config.model, "tide-model") << "the guest's own profile";
    auto snapshot = entity("run_snapshot", "job-guest:1");
    ASSERT_TRUE(snapshot) << c.name;
    EXPECT_EQ(snapshot->find("execution_team_id")->as_string(), "team-2");
    EXPECT_EQ(snapshot->find("member")->find("id")->as_string(), "m-cy");
    EXPECT_EQ(snapshot->find("team")->find("id")->as_string(), "team-1") << "the meeting's team";
    EXPECT_EQ(snapshot->find("profile_sha256")->as_string(), digest);
    EXPECT_TRUE(entity("profile_revision", "team-1:" + digest)) << c.name;
    EXPECT_TRUE(fs::is_directory(data_ / "office-runs/job-guest/1"));
    const Job after = stored();
    if (c.change == 0) {
      EXPECT_EQ(end.kind, RunEnd::Kind::Saved);
      EXPECT_EQ(after.status, "response_saved");
      EXPECT_EQ(after.profile_revision, digest);
      EXPECT_EQ(sql("SELECT content FROM records WHERE kind='progress'"), "working: Checking the tables");
    } else {
      // Either change takes the run's authority: no progress is kept and the save is refused.
      EXPECT_EQ(after.status, "cancelled") << c.name;
      EXPECT_EQ(after.error, "Result rejected: authorization or ownership lease was revoked") << c.name;
      EXPECT_EQ(after.result, std::nullopt) << c.name;
      EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='progress'"), "0") << c.name;
    }
  }
}

// The run folder is walked without following links: a link an earlier attempt's agent left where
// the next attempt's folder goes fails the run before its turn, and creates nothing where it points.
TEST_F(ExecuteTest, ARunFolderReachedThroughALinkIsRefused) {
  struct Case {
    const char* name;
    fs::path link;    // below the data directory
    bool to_office;   // the link points into the office folder, else to a folder outside the data directory
  };
  const qm_testing::TempFolder outside{"qm-outside"};
  int n = 0;
  for (const Case& c : {Case{"attempt folder's parent", "office-runs/JOB", true},
                        Case{"the runs folder", "office-runs", false},
                        Case{"the attempt folder", "office-runs/JOB/1", true}}) {
    open(true, kGenericProfile);
    fs::path link = data_;
    for (const auto& part : c.link) link /= part == "JOB" ? fs::path(job_.id) : part;
    fs::create_directories(link.parent_path());
    const fs::path target = c.to_office ? data_ / "office" : outside.path() / std::to_string(n++);
    fs::create_directories(target);
    fs::create_directory_symlink(target, link);

    auto seen = std::make_shared<Seen>();
    auto end = run(watching(seen, std::string("{\"summary\":\"ok\"}")));
    EXPECT_EQ(end.kind, RunEnd::Kind::Failed) << c.name;
    EXPECT_EQ(seen->calls, 0) << c.name;
    EXPECT_NE(end.message.find("Run folder is a symbolic link or not a folder"), std::string::npos)
        << c.name << ": " << end.message;
    EXPECT_EQ(stored().status, "blocked") << c.name;
    EXPECT_FALSE(fs::exists(target / job_.id) || fs::exists(target / "1"))
        << c.name << ": nothing was created where the link points";
    EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='run_snapshot'"), "0") << c.name;
  }

  // A runs folder left with wider permissions is narrowed to the owner.
  open(true, kGenericProfile);
  fs::create_directories(data_ / "office-runs");
  fs::permissions(data_ / "office-runs", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  auto seen = std::make_shared<Seen>();
  EXPECT_EQ(run(watching(seen, std::string("{\"summary\":\"ok\"}"))).kind, RunEnd::Kind::Saved);
  for (const fs::path& folder :
       {data_ / "office-runs", data_ / "office-runs" / job_.id, data_ / "office-runs" / job_.id / "1"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(ExecuteTest, ErrorsAndProgressAreStoredWithoutCredentials) {
  const std::string api_key = "sk-ant-run-secret-4242";
  ScopedVariables vars({{"ANTHROPIC_API_KEY", api_key}});
  const std::string owner = office_->owner_key();
  auto seen = std::make_shared<Seen>();
  auto end = run(watching(seen, std::unexpected("provider said key=" + owner + " and " + api_key),
                          {{"working", "reading with " + api_key}}));
  EXPECT_EQ(end.kind, RunEnd::Kind::Failed);
  Job failed = stored();
  EXPECT_EQ(failed.status, "blocked");
  EXPECT_EQ(failed.error.value_or("").find(owner), std::string::npos);
  EXPECT_EQ(failed.error.value_or("").find(api_key), std::string::npos);
  EXPECT_NE(failed.error.value_or("").find("provider said key="), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='progress'"), "1");
  const std::string all = dump();
  EXPECT_EQ(all.find(owner), std::string::npos);
  EXPECT_EQ(all.find(api_key), std::string::npos);
  EXPECT_NE(all.find("provider said key="), std::string::npos);
}

TEST_F(ExecuteTest, AHangingProviderIsStoppedAtTheDeadlineWithItsProcessGroup) {
  set_turn_seconds(1);
  auto group = std::make_shared<std::atomic<int>>(-1);
  const auto started = std::chrono::steady_clock::now();
  auto end = run(qm_testing::hanging(group));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(60));  // a hang, not the deadline
  EXPECT_EQ(end.message, kDeadlineReached);
  EXPECT_EQ(stored().status, "blocked");
  EXPECT_EQ(stored().error, std::string(kDeadlineReached));
  ASSERT_GT(group->load(), 0);
  EXPECT_TRUE(qm_testing::group_emptied(group->load(), std::chrono::seconds(30)));
  errno = 0;
  EXPECT_EQ(::kill(-group->load(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

asio::awaitable<qm_testing::TurnResult> answer_later(std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::string("{\"summary\":\"late\"}");
}

TEST_F(ExecuteTest, ADeadlineOfZeroStillLetsATurnThatEndsAtOnceRecordItsOutcome) {
  set_turn_seconds(0);
  auto seen = std::make_shared<Seen>();
  EXPECT_EQ(run(watching(seen, std::unexpected(std::string(kNotAvailable)))).message, kNotAvailable);
  EXPECT_EQ(stored().error, std::string(kNotAvailable));

  // A turn that has to wait loses to the same deadline.
  open(true, kGenericProfile);
  set_turn_seconds(0);
  auto end = run([](client::Config, std::string, Progress) { return answer_later(std::chrono::milliseconds(50)); });
  EXPECT_EQ(end.message, kDeadlineReached);
  EXPECT_EQ(stored().error, std::string(kDeadlineReached));
}

TEST_F(ExecuteTest, AJobTakenAwayBeforePreparationIsNotRun) {
  for (bool cancel : {true, false}) {
    open(true, kGenericProfile);
    {
      auto guard = office_->locked();
      if (cancel) {
        ASSERT_TRUE(cancel_job(**guard, job_.id, "Cancelled by CEO", office::now()));
      } else {
        Job other = job_;
        other.lease_id = "host-other:lease-2";
        ASSERT_TRUE(put_job(**guard, other));
      }
    }
    const Job before = stored();
    auto seen = std::make_shared<Seen>();
    auto end = run(watching(seen, std::string("{}")));
    EXPECT_EQ(end.kind, RunEnd::Kind::Failed);
    EXPECT_EQ(end.message, kReservationRevoked);
    EXPECT_EQ(seen->calls, 0);
    EXPECT_EQ(stored(), before) << "the job that moved on is not touched";
    EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind IN ('run_snapshot','profile_revision')"), "0");
  }
}

TEST_F(ExecuteTest, ProgressIsThrottledPerText) {
  std::atomic<std::int64_t> clock{1'900'000'000'000};
  TestClock fixed([&] { return clock.load(); });
  open(true, kGenericProfile);  // the lease is taken at the test clock's time
  ProviderTurn turn = [&](client::Config, std::string, Progress progress) {
    progress("working", "Reading the notes");
    clock += 5000;
    progress("working", "Reading the notes");  // 5 s later: dropped
    clock += 10000;
    progress("working", "Reading the notes");  // 15 s after the first: recorded again
    progress("working", "Writing the summary");  // a new text: recorded at once
    progress("usage", "{\"output_tokens\":2}");  // kept for the save, never recorded
    return qm_testing::answer_turn(std::string("{\"summary\":\"ok\"}"));
  };
  run(turn);
  EXPECT_EQ(sql("SELECT content||' @'||at FROM records WHERE kind='progress' ORDER BY seq"),
            "working: Reading the notes @1900000000000\n"
            "working: Reading the notes @1900000015000\n"
            "working: Writing the summary @1900000015000");
  EXPECT_EQ(stored().usage, "{\"output_tokens\":2}");
}

TEST_F(ExecuteTest, AnEditedProfileStopsProgressAndTheSave) {
  ProviderTurn turn = [&](client::Config, std::string, Progress progress) {
    progress("working", "Before the edit");
    std::ofstream(profile(), std::ios::app) << "# edited\n";
    progress("working", "After the edit");
    return qm_testing::answer_turn(std::string("{\"summary\":\"ok\"}"));
  };
  run(turn);
  EXPECT_EQ(sql("SELECT content FROM records WHERE kind='progress'"), "working: Before the edit");
  EXPECT_EQ(stored().status, "cancelled");
  EXPECT_EQ(stored().error, "Result rejected: authorization or ownership lease was revoked");
  EXPECT_EQ(stored().result, std::nullopt);
}

TEST_F(ExecuteTest, ADeadlineTooFarToRepresentNeverFires) {
  set_turn_seconds(UINT64_MAX);
  auto end = run([](client::Config, std::string, Progress) { return answer_later(std::chrono::milliseconds(20)); });
  EXPECT_EQ(end.kind, RunEnd::Kind::Saved);
  EXPECT_EQ(stored().result, "{\"summary\":\"late\"}");
}

TEST_F(ExecuteTest, ACancelledRunEndsItsTurnAndWritesNothing) {
  auto group = std::make_shared<std::atomic<int>>(-1);
  asio::io_context io;
  asio::cancellation_signal abort;
  std::optional<RunEnd> end;
  auto running = execute(*office_, job_, qm_testing::hanging(group));
  asio::co_spawn(io, std::move(running), asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e, RunEnd r) {
                   EXPECT_FALSE(e);
                   end = r;
                 }));
  asio::steady_timer later(io, std::chrono::milliseconds(300));
  later.async_wait([&](boost::system::error_code) { abort.emit(asio::cancellation_type::all); });
  io.run();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, RunEnd::Kind::Stopped);
  ASSERT_GT(group->load(), 0);
  EXPECT_TRUE(qm_testing::group_emptied(group->load(), std::chrono::seconds(30)));
  EXPECT_EQ(stored().status, "running");
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='failure'"), "0");
}

TEST_F(ExecuteTest, TheRealTurnEndsAtTheLaunchGateAndTheFailureReachesTaskAndCounters) {
  auto end = run(ProviderTurn(provider_turn));
  EXPECT_EQ(end.message, kNativeTools);
  Job failed = stored();
  EXPECT_EQ(failed.status, "blocked");
  EXPECT_EQ(failed.error, std::string(kNativeTools));
  auto guard = office_->locked();
  EXPECT_EQ((*guard)->get<OfficeTask>("task", *job_.task_id).value().status, "blocked");
  auto counted = (*guard)->db().query("SELECT value FROM metadata WHERE key LIKE 'failures:team-1:%'", {});
  ASSERT_TRUE(counted && counted->size() == 1);
  EXPECT_EQ(counted->front().at(0), "1");
}

TEST_F(ExecuteTest, TheLaunchGatesRefusalBeatsADeadlineOfZero) {
  set_turn_seconds(0);
  EXPECT_EQ(run(ProviderTurn(provider_turn)).message, kNativeTools);
  EXPECT_EQ(stored().error, std::string(kNativeTools));
}

// A fake "codex" in a temporary HOME for the provider contract check outside fixture mode.
class ContractTest : public ExecuteTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".local/bin");
    vars_.emplace(std::map<std::string, std::optional<std::string>>{{"HOME", home_.path().string()},
                                                                    {"PATH", "/usr/bin:/bin"},
                                                                    {"OPENAI_BASE_URL", std::nullopt},
                                                                    {"CODEX_HOME", std::nullopt}});
    open(false, kCodexProfile);
  }
  void install(const std::string& script) {
    const fs::path file = home_ / ".local/bin/codex";
    std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  qm_testing::TempFolder home_{"qm-home"};
  std::optional<ScopedVariables> vars_;
};

TEST_F(ContractTest, TheContractCheckAndTheRevalidationGuardTheTurn) {
  // Passing: the version joins the snapshot and the turn runs in the run folder.
  install("echo 'codex-cli 0.162.1'");
  auto seen = std::make_shared<Seen>();
  EXPECT_EQ(run(watching(seen, std::string("{\"summary\":\"ok\"}"))).kind, RunEnd::Kind::Saved);
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->config.workdir, fs::canonical(data_ / "office-runs" / job_.id / "1").string());
  auto snapshot = entity("run_snapshot", job_.id + ":1");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->find("provider_version")->as_string(), "codex-cli 0.162.1");
  EXPECT_EQ(snapshot->find("synthetic")->as_bool(), false);

  // Refused: the job fails with the check's sentence and no turn runs.
  open(false, kCodexProfile);
  install("echo 'codex-cli 0.100.0'");
  seen = std::make_shared<Seen>();
  auto refused = run(watching(seen, std::string("{}")));
  EXPECT_EQ(refused.kind, RunEnd::Kind::Failed);
  EXPECT_NE(stored().error.value_or("").find("0.100.0 is not supported"), std::string::npos);
  EXPECT_EQ(seen->calls, 0);

  // The profile edited while the check ran: a silent stop, the job left as it was.
  open(false, kCodexProfile);
  install("echo '# edited' >> '" + profile().string() + "'; echo 'codex-cli 0.162.1'");
  seen = std::make_shared<Seen>();
  auto silent = run(watching(seen, std::string("{}")));
  EXPECT_EQ(silent.kind, RunEnd::Kind::Stopped);
  EXPECT_EQ(seen->calls, 0);
  EXPECT_EQ(stored().status, "running");
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='failure'"), "0");
  snapshot = entity("run_snapshot", job_.id + ":1");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->find("provider_version"), nullptr);
}

// ---- the real provider turn behind the launch gate -------------------------------------------

std::set<std::string> socket_inodes() {
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Listening TCP sockets that this process holds.
int own_listeners() {
  const auto mine = socket_inodes();
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && mine.count(inode)) ++count;
    }
  }
  return count;
}

// Processes whose parent is this process.
int own_children() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state, parent;
    fields >> state >> parent;
    if (parent == self) ++count;
  }
  return count;
}

TEST(ProviderTurn, EveryProfileEndsAtTheLaunchGateWithNothingStarted) {
  auto config_of = [](std::string_view toml) {
    client::Config config = client::Config::defaults();
    auto profile = common::profile::AgentProfile::from_toml(toml);
    EXPECT_TRUE(profile) << profile.error();
    EXPECT_TRUE(config.apply_profile(*profile));
    config.unattended = true;
    return config;
  };
  client::Config codex = config_of(kCodexProfile);
  client::Config generic = config_of(kNarrowGenericProfile);
  client::Config external = config_of(kGenericProfile);
  client::Config connected = config_of(kCodexProfile);
  common::permissions::McpConnection notes;
  notes.name = "notes";
  notes.enabled = true;
  notes.command = "/bin/cat";
  connected.permissions.connections.push_back(notes);
  const struct {
    client::Config config;
    const char* sentence;
  } cases[] = {{codex, kNotAvailable}, {generic, kChooseProvider}, {connected, kNativeTools}, {external, kNativeTools}};

  const int children = own_children();
  const int listeners = own_listeners();
  for (const auto& c : cases) {
    asio::io_context io;
    std::optional<std::expected<std::string, std::string>> got;
    std::vector<std::string> phases;
    auto turning = provider_turn(c.config, "Summarise the notes.",
                                 [&](const std::string& phase, const std::string&) { phases.push_back(phase); });
    asio::co_spawn(io, std::move(turning), [&](std::exception_ptr e, std::expected<std::string, std::string> r) {
      EXPECT_FALSE(e);
      got = std::move(r);
    });
    io.run();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), c.sentence);
    EXPECT_TRUE(phases.empty()) << "nothing reached the turn";
    EXPECT_EQ(own_children(), children);
    EXPECT_EQ(own_listeners(), listeners);
  }
  // Had a tool server started, the agent would have been told to relay through the client.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(common::relay_program::path(), (self.parent_path() / "client").string());
}

}  // namespace
}  // namespace server::office::runs
