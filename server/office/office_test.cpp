/*
 * Exercises the office handle against real files, a real database, threads and child processes in
 * a temporary data directory. One fixture opens offices, saves teams with their profile files and
 * counts rows; a second builds on it with fake provider programs in a private home folder. Tests
 * mostly send JSON requests through the command gateway, then read the store directly to see what
 * was kept. The store lock is a plain mutex, so a guard has to end before the same thread runs a
 * command, a readiness check or a helper that locks. Opening the same directory twice within a
 * test stands for a restart.
 */
#include "server/office/office.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/office/request.h"
#include "server/office/actions.h"
#include "tests/support/scoped_variables.h"
#include "tests/support/temp_folder.h"

namespace server::office {
namespace {

namespace fs = std::filesystem;
using common::json::Value;
using common::office::OfficeRequest;

// Missing parent folders are created with the process's default permissions, and an existing file
// is replaced whole, so a test can call this repeatedly to try one bad content after another.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Text that does not parse marks the test as failed but still yields an empty request, so the
// caller carries on to its own checks instead of crashing here.
OfficeRequest request(std::string_view text) {
  auto parsed = common::office::read_request(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : OfficeRequest{};
}

using Variables = qm_testing::ScopedVariables;

// Every office a test opens uses the same folder, so files and rows left by one handle are there
// for the next one.
class OfficeTest : public qm_testing::TempFolderTest {
 protected:
  Office open() {
    auto opened = Office::open(dir_.path());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return std::move(*opened);
  }

  // An active team with the given members' profiles written into agent-profiles.
  Team team_with(Office& office, const std::vector<std::pair<std::string, std::string>>& members, bool enabled) {
    Team team;
    team.id = id("team");
    team.revision = 1;
    team.name = "T";
    team.mission = "M";
    // The first member listed leads the team; a team without members gets an empty leader id,
    // which put_team accepts.
    team.leader_id = members.empty() ? "" : members.front().first;
    team.workspace = dir_.path().string();
    team.schedule.timezone = "UTC";
    team.schedule.enabled = enabled;
    for (const auto& [member_id, profile] : members) {
      // The file name comes from the member id: "ada" is written to agent-profiles/ada.toml, while
      // the member stores just "ada.toml", because profile paths are relative to that folder.
      write(dir_ / "agent-profiles" / (member_id + ".toml"), profile);
      common::office::Member m;
      m.id = member_id;
      m.name = member_id;
      m.role = "R";
      m.profile_path = member_id + ".toml";
      m.enabled = true;
      team.members.push_back(m);
    }
    // The lock is taken here and released on return, so a caller must not hold a guard of the same
    // office.
    auto guard = office.locked();
    EXPECT_TRUE(guard);
    EXPECT_TRUE(put_team(**guard, team));
    return team;
  }

  // Suited to queries that give one row with one number, such as count(*), because just the first
  // column of the first row is converted. It takes the store lock itself, so end any guard on this
  // office before calling it.
  std::uint64_t count(Office& office, const std::string& sql) {
    auto guard = office.locked();
    auto rows = (*guard)->db().query(sql, {});
    EXPECT_TRUE(rows);
    return std::stoull(rows->front().at(0));
  }
};

TEST_F(OfficeTest, OpenMakesPrivateStorageAndKeepsTheKeyAcrossOpens) {
  Office first = open();
  const fs::path key_file = dir_ / "office" / "owner.key";
  const std::string key = read(key_file);
  EXPECT_EQ(key.size(), 64u);
  // The principal is derived from the key text alone, which is why it survives a reopen while the
  // key file is unchanged.
  EXPECT_EQ(first.principal(), "local-owner:" + common::digest::sha256_hex(key));
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  // The mask drops the file type bits that stat returns along with the permissions, leaving 0600
  // for the key and 0700 for its folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "office").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  Office second = open();
  // The host id is new for each open, even on the same directory, so two handles count as
  // different hosts of one owner.
  EXPECT_NE(first.host_id(), second.host_id());
  EXPECT_EQ(first.principal(), second.principal());
  EXPECT_EQ(read(key_file), key);
}

TEST_F(OfficeTest, UppercaseKeyIsUsedAsWrittenAndBadKeysRefuse) {
  const std::string upper(64, 'A');
  // Two spaces, 64 letters and a newline make 67 bytes; the handle must report just the 64
  // letters. Surrounding whitespace is dropped, but the case is kept, and the principal hashes the
  // uppercase form.
  write(dir_ / "office" / "owner.key", "  " + upper + "\n");
  // The write above created this folder with default permissions, so it is narrowed to its owner
  // before the office opens it.
  fs::permissions(dir_ / "office", fs::perms::owner_all);
  Office office = open();
  EXPECT_EQ(office.owner_key(), upper);
  EXPECT_EQ(office.principal(), "local-owner:" + common::digest::sha256_hex(upper));

  // One character too long, one too short, the right length with a letter that is not hexadecimal,
  // and empty. The empty file matters most: a key file that exists but holds nothing is refused,
  // not filled with a new key, which would change the owner's principal.
  for (const std::string& bad : {std::string(65, 'a'), std::string(63, 'a'), std::string(63, 'a') + "g", std::string()}) {
    write(dir_ / "office" / "owner.key", bad);
    auto refused = Office::open(dir_.path());
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Invalid office owner credential; restore its backup");
  }
}

TEST_F(OfficeTest, ProfilePathsStayInsideTheFolder) {
  Office office = open();
  // Opening an office does not create agent-profiles, so before the first profile is written even
  // a well-formed name is refused because of the folder.
  auto missing_folder = office.profile_path("a.toml");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "Agent profiles directory is unavailable");

  write(dir_ / "agent-profiles" / "a.toml", "");
  write(dir_ / "agent-profiles" / ".hidden.toml", "");
  write(dir_ / "agent-profiles" / "team" / "b.toml", "");
  write(dir_ / "outside.toml", "");
  // The link's target exists, so the refusal has to come from where the path resolves to and not
  // from a missing file.
  fs::create_symlink(dir_ / "outside.toml", dir_ / "agent-profiles" / "escape.toml");
  // Returned paths are canonical, so the expected ones must start from the canonical folder too;
  // otherwise a symlink in the temporary path itself would make equal files compare as different.
  const fs::path folder = fs::canonical(dir_ / "agent-profiles");

  struct Case {
    std::string relative;
    std::string want;  // the path inside the folder, or the refusal
  };
  // This refusal depends on how the path is written, not on where it leads: an absolute path to
  // a.toml and "team/../a.toml" both point inside the folder and are still refused, as is
  // "./a.toml".
  const std::string relative_only = "Profile must be a relative path inside agent-profiles";
  const std::vector<Case> cases = {
      {"a.toml", "a.toml"},
      {".hidden.toml", ".hidden.toml"},
      {"team/b.toml", "team/b.toml"},
      {"", relative_only},
      {"/x", relative_only},
      {(dir_ / "agent-profiles" / "a.toml").string(), relative_only},
      {"..", relative_only},
      {"../outside.toml", relative_only},
      {"./a.toml", relative_only},
      {"team/../a.toml", relative_only},
      {"nothing.toml", "Profile not found: nothing.toml"},
      {"escape.toml", "Profile path escapes agent-profiles"},
  };
  for (const auto& c : cases) {
    auto got = office.profile_path(c.relative);
    // The expected text is either a path or a sentence. The ending alone cannot tell them apart,
    // since "Profile not found: nothing.toml" also ends in ".toml", so the leading word is checked
    // as well.
    if (c.want.ends_with(".toml") && !c.want.starts_with("Profile")) {
      ASSERT_TRUE(got) << c.relative << ": " << got.error();
      EXPECT_EQ(*got, folder / c.want);
    } else {
      ASSERT_FALSE(got) << c.relative;
      EXPECT_EQ(got.error(), c.want) << c.relative;
    }
  }
}

TEST_F(OfficeTest, FixtureModeNeedsTheExactMarker) {
  Office office = open();
  const std::string refusal =
      "Test providers require an isolated data directory marked OFFICE-TEST-FIXTURE; production Office never "
      "enables generic CLIs";
  // Without the newline, with one newline too many, and in the wrong case: the marker is compared
  // byte for byte, and a refusal leaves the handle in normal mode.
  for (const char* text : {"synthetic only", "synthetic only\n\n", "SYNTHETIC ONLY\n"}) {
    write(dir_ / "OFFICE-TEST-FIXTURE", text);
    auto refused = office.enable_fixture_mode();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_FALSE(office.fixture());
  }
  write(dir_ / "OFFICE-TEST-FIXTURE", "synthetic only\n");
  ASSERT_TRUE(office.enable_fixture_mode());
  EXPECT_TRUE(office.fixture());
  // The flag is a plain member, so a copy takes the value it has at that moment; a copy made
  // before the switch would stay in normal mode.
  Office copy = office;
  EXPECT_TRUE(copy.fixture());
}

TEST_F(OfficeTest, OnlyAnEscapingExceptionPoisonsTheLock) {
  Office office = open();
  {
    auto guard = office.locked();
    ASSERT_TRUE(guard);
    // A missing record comes back as an error value, so the guard's scope ends normally and the
    // lock stays usable.
    auto refused = (*guard)->get<Value>("team", "missing");
    EXPECT_FALSE(refused);
  }
  // The guard made here is a temporary that is gone when the check ends, so the next call to
  // locked does not wait on it.
  ASSERT_TRUE(office.locked()) << "a refusal must not poison the lock";
  try {
    auto guard = office.locked();
    ASSERT_TRUE(guard);
    // Stack unwinding destroys the guard while the exception is still in flight, and that is what
    // poisons the lock; catching it outside the guard's scope comes too late to prevent this.
    throw std::runtime_error("half-done command");
  } catch (const std::runtime_error&) {
  }
  // The poisoned state belongs to the shared part of the handle, so even a copy made afterwards is
  // refused.
  Office copy = office;
  for (const Office* handle : {&office, &copy}) {
    auto poisoned = handle->locked();
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), kLockFailed);
  }
  auto command = office.command(request(R"({"action":"dashboard"})"));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), kLockFailed);
}

TEST_F(OfficeTest, WorkspaceImportOrderTimesAndRetry) {
  // A workspace that cannot be read is an error and leaves no marker; the next open imports it.
  fs::create_directories(dir_ / "workspace.json");
  // A folder named workspace.json stands in the file's place, which makes reading it fail whatever
  // the user's permissions are.
  auto failed = Office::open(dir_.path());
  ASSERT_FALSE(failed);
  fs::remove(dir_ / "workspace.json");
  write(dir_ / "workspace.json",
        R"({"history":{"b":[{"timestamp":5},{"timestamp":-1}],"a":[{"timestamp":1.5},{"timestamp":"5"},{}],)"
        R"("c":"skipped"},"tasks":{"z":{"t2":{"x":1},"t1":{"x":2}}}})");
  Office office = open();
  auto guard = office.locked();
  // Row order is insertion order, so the expected list also fixes the import order: history before
  // tasks and names sorted within each, although the file lists "b" before "a" and "t2" before
  // "t1".
  auto rows = (*guard)->db().query(
      "SELECT kind,id,team_id,status,at,payload FROM entities WHERE kind LIKE 'legacy%' ORDER BY rowid", {});
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  for (const auto& row : *rows) seen.push_back(row[1] + "|" + row[2] + "|" + row[3] + "|" + row[4] + "|" + row[5]);
  // Of the timestamps 5, -1, 1.5, "5" and a missing one, just the first is kept as the time; the
  // others become 0, while the payload keeps the original value. The number in an id is the
  // entry's position in its history list. The text under "c" is not a list and gives no row.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "legacy:a:0|legacy:a|imported|0|{\"timestamp\":1.5}",
                      "legacy:a:1|legacy:a|imported|0|{\"timestamp\":\"5\"}",
                      "legacy:a:2|legacy:a|imported|0|{}",
                      "legacy:b:0|legacy:b|imported|5|{\"timestamp\":5}",
                      "legacy:b:1|legacy:b|imported|0|{\"timestamp\":-1}",
                      "legacy-task:z:t1|legacy:z|imported|0|{\"x\":2}",
                      "legacy-task:z:t2|legacy:z|imported|0|{\"x\":1}",
                  }));
  EXPECT_EQ(*(*guard)->meta("legacy_import"), std::optional<std::string>("completed"));
  // The import keeps a byte-for-byte copy of the workspace and leaves the original where it was.
  EXPECT_EQ(read(dir_ / "office" / "workspace.before-office.json"), read(dir_ / "workspace.json"));
}

TEST_F(OfficeTest, NoWorkspaceRecordsNoLegacyDataOnce) {
  Office office = open();
  {
    auto guard = office.locked();
    EXPECT_EQ(*(*guard)->meta("legacy_import"), std::optional<std::string>("no legacy data"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "office" / "workspace.before-office.json"));
  // The recorded outcome decides, not the presence of the file: a workspace that turns up after
  // the first successful open is not imported.
  write(dir_ / "workspace.json", R"({"history":{"a":[{}]}})");
  Office again = open();
  EXPECT_EQ(count(again, "SELECT count(*) FROM entities WHERE kind='legacy_event'"), 0u);
}

TEST_F(OfficeTest, GatewayChecksInOrder) {
  Office office = open();
  // "abcdefgh" has exactly the 8 bytes a credential value needs to count, while "q" is too short;
  // otherwise the identity "quiet" below would be refused. The variables are set after the office
  // was opened and still count, so the environment is read later than that.
  Variables env({{"MY_SECRET", "abcdefgh"}, {"X_TOKEN", "q"}});
  const std::string known =
      "Known credential values cannot be saved in Office inputs. Use credential references through the provider's "
      "existing authentication workflow.";
  struct Case {
    std::string body;
    // No identity and an empty one differ: nullopt skips the identity checks and stores no
    // receipt, while "" is checked and refused.
    std::optional<std::string> identity;
    std::string want;  // an error sentence, or "" for success
  };
  // The rows share one office and run in order. The 128-letter identity is first accepted for
  // stop_all, which stores its receipt; the last row then reuses it for another action and must be
  // refused before the unknown team "x" is looked up. At 129 letters the identity is too long.
  const std::vector<Case> cases = {
      // The credential guard runs before the identity is looked at.
      {R"({"action":"cancel","job_id":"has abcdefgh"})", "bad identity", known},
      {R"({"action":"cancel","job_id":")" + office.owner_key() + R"("})", std::nullopt, known},
      // Anywhere in a string: the whole of it, its start, its end; a near miss is not a credential.
      {R"({"action":"schedule_preview","schedule":{"timezone":"abcdefgh"}})", std::nullopt, known},
      {R"({"action":"schedule_preview","schedule":{"timezone":"abcdefgh/Zone"}})", std::nullopt, known},
      {R"({"action":"schedule_preview","schedule":{"timezone":"Zone/abcdefgh"}})", std::nullopt, known},
      {R"({"action":"schedule_preview","schedule":{"timezone":"abcdefg/bcdefgh"}})", std::nullopt,
       "Choose one of this host's supported IANA timezones"},
      // Member names are not searched; receipt-free actions ignore any identity.
      {R"({"action":"dashboard","abcdefgh":1})", std::string(200, '/'), ""},
      // The identity: the owner key or a known credential value (8 bytes or more: "abcdefgh", not
      // "q"), then the character rule.
      {R"({"action":"stop_all"})", "k" + office.owner_key(), "Credential values cannot be used as request identities"},
      {R"({"action":"stop_all"})", "k-abcdefgh", "Credential values cannot be used as request identities"},
      {R"({"action":"stop_all"})", "quiet", ""},
      {R"({"action":"stop_all"})", "", "Invalid office request identity"},
      {R"({"action":"stop_all"})", std::string(129, 'a'), "Invalid office request identity"},
      {R"({"action":"stop_all"})", std::string(128, 'a'), ""},
      {R"({"action":"pause_schedule","team_id":"x"})", std::string(128, 'a'),
       "Request identity was already used for different work"},
  };
  for (const auto& c : cases) {
    auto answer = office.command_with_receipt(request(c.body), c.identity);
    if (c.want.empty()) {
      EXPECT_TRUE(answer) << c.body << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error(), c.want) << c.body;
    }
  }
  // The two receipts belong to the stop_all requests named "quiet" and 128 times "a". Refused
  // requests leave none, and neither does dashboard, despite having an identity.
  EXPECT_EQ(count(office, "SELECT count(*) FROM entities WHERE kind='receipt'"), 2u);
}

TEST_F(OfficeTest, FailedDispatchStoresNoReceiptAndARetryRuns) {
  Office office = open();
  auto missing = office.command_with_receipt(request(R"({"action":"pause_schedule","team_id":"later"})"), "p-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "team not found");
  // The receipt is written in the same transaction as the work, so a refused command leaves
  // nothing that a later request with "p-1" could replay.
  EXPECT_EQ(count(office, "SELECT count(*) FROM entities WHERE kind='receipt'"), 0u);

  Team team = team_with(office, {}, true);
  const std::string body = R"({"action":"pause_schedule","team_id":")" + team.id + R"("})";
  auto paused = office.command_with_receipt(request(body), "p-2");
  ASSERT_TRUE(paused) << paused.error();
  // The team was saved at revision 1, and pausing moves it to 2. That makes the revision a counter
  // of how often the pause really ran.
  EXPECT_EQ(paused->find("revision")->as_uint(), 2u);
  auto replayed = office.command_with_receipt(request(body), "p-2");
  ASSERT_TRUE(replayed);
  // Canonical JSON makes the comparison independent of key order, so it tests the content of the
  // replayed answer.
  EXPECT_EQ(common::json::write_canonical(*replayed), common::json::write_canonical(*paused));
  auto guard = office.locked();
  // A receipt is stored under the request identity and carries the fingerprint of the request,
  // which is how reuse of an identity for different work is recognized.
  auto receipt = (*guard)->get<Value>("receipt", "p-2");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->find("fingerprint")->as_string(), common::office::fingerprint(request(body)));
  auto stored = (*guard)->get<Team>("team", team.id);
  EXPECT_EQ(stored->revision, 2u) << "the replay must not pause again";
}

TEST_F(OfficeTest, PausingCancelsOnlyTheTeamsQueuedWorkdayJobs) {
  Office office = open();
  Team team = team_with(office, {}, true);
  Team other = team_with(office, {}, true);
  struct Case {
    std::string id, team_id, status;
    bool workday;
    bool cancelled;
  };
  // The three jobs that must survive each miss one condition: job-manual has no workday,
  // job-running has already started, and job-other belongs to another team. Two jobs meet all the
  // conditions, so cancelling just the first match would fail.
  const std::vector<Case> cases = {
      {"job-day", team.id, "queued", true, true},          {"job-manual", team.id, "queued", false, false},
      {"job-running", team.id, "running", true, false},    {"job-other", other.id, "queued", true, false},
      {"job-day-2", team.id, "queued", true, true},
  };
  {
    auto guard = office.locked();
    for (const Case& c : cases) {
      common::office::Job job;
      job.id = c.id;
      job.occurrence_key = c.id;
      job.team_id = c.team_id;
      job.member_id = "m";
      job.kind = "task";
      job.status = c.status;
      // A job without a workday id counts as manual work, which pausing the schedule leaves in the
      // queue.
      if (c.workday) job.workday_id = "workday-1";
      ASSERT_TRUE(put_job(**guard, job));
    }
  }
  // The command locks the store itself, so the guard used to save the jobs has to be gone by now.
  auto paused = office.command(request(R"({"action":"pause_schedule","team_id":")" + team.id + R"("})"));
  ASSERT_TRUE(paused) << paused.error();
  auto guard = office.locked();
  for (const Case& c : cases) {
    auto job = (*guard)->get<common::office::Job>("job", c.id);
    ASSERT_TRUE(job) << c.id;
    EXPECT_EQ(job->status, c.cancelled ? "cancelled" : c.status) << c.id;
    EXPECT_EQ(job->error.value_or(""), c.cancelled ? "Schedule paused by CEO" : "") << c.id;
  }
}

TEST_F(OfficeTest, TwoThreadsWithOneIdentityDispatchOnce) {
  Office office = open();
  team_with(office, {}, false);
  // The answers get their full size before the threads start, so each thread writes its own
  // element and nothing is moved under it; they are read after the joins.
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto answer = office.command_with_receipt(request(R"({"action":"stop_all"})"), "same-key");
      answers[i] = answer ? common::json::write_canonical(*answer) : answer.error();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, answers.front());
  // Equal answers alone would not prove a single run. The record written by stop_all does: one
  // thread dispatched, and the other seven were answered from its receipt.
  EXPECT_EQ(count(office, "SELECT count(*) FROM records WHERE content='CEO Stop All'"), 1u);
}

TEST_F(OfficeTest, ProviderSmokeIsReusedAndActivationMatchesThePreview) {
  Office office = open();
  const std::string profile = "backend = \"cli\"\ncommand = \"fixture-cli\"\nmodel = \"m\"\n";
  Team team = team_with(office, {{"ada", profile}}, false);
  const std::string smoke = R"({"action":"provider_smoke","team_id":")" + team.id + R"(","member_id":"ada"})";
  auto first = office.command(request(smoke));
  ASSERT_TRUE(first) << first.error();
  // No identity is passed, so no receipt can explain the equal ids; the second request finds the
  // smoke job that the first one stored.
  auto second = office.command(request(smoke));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->find("id")->as_string(), second->find("id")->as_string());
  // Reuse must also leave no trace: the second request adds neither another metadata entry nor
  // another owner record.
  EXPECT_EQ(count(office, "SELECT count(*) FROM metadata WHERE key LIKE 'exception:%'"), 1u);
  EXPECT_EQ(count(office, "SELECT count(*) FROM records WHERE kind='owner'"), 1u);

  auto preview = office.command(request(R"({"action":"schedule_preview","schedule":)" +
                                        common::json::write_compact(common::office::to_value(team.schedule)) + "}"));
  ASSERT_TRUE(preview) << preview.error();
  const std::string hash = preview->find("configuration_hash")->as_string();
  // Activation names both the team revision and the hash from the preview, so a change to either
  // since the preview is noticed.
  auto activate = [&](std::uint64_t revision, const std::string& with) {
    return office.command(request(R"({"action":"activate_schedule","team_id":")" + team.id + R"(","revision":)" +
                                  std::to_string(revision) + R"(,"preview_hash":")" + with + R"("})"));
  };
  // Outside fixture mode a generic CLI is never ready, so the preflight refuses first.
  auto unready = activate(1, hash);
  ASSERT_FALSE(unready);
  EXPECT_EQ(unready.error(), "Some employees are not unattended-ready; inspect Provider readiness before activation");
  write(dir_ / "OFFICE-TEST-FIXTURE", "synthetic only\n");
  ASSERT_TRUE(office.enable_fixture_mode());
  // Each pair has one wrong part: revision 0 with the right hash, then the right revision with a
  // hash of zeros. Both get the same refusal.
  for (auto [revision, with] : {std::pair<std::uint64_t, std::string>{0, hash}, {1, std::string(64, '0')}}) {
    auto stale = activate(revision, with);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Schedule preview changed; review it again before activation");
  }
  EXPECT_EQ(count(office, "SELECT count(*) FROM records WHERE kind='activation'"), 0u);
  auto done = activate(1, hash);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->find("schedule")->find("enabled")->as_bool());
  EXPECT_EQ(done->find("revision")->as_uint(), 2u);
  // The same hash names the schedule now that it is on; the revision moved on.
  auto again = activate(2, hash);
  // The hash was computed while the schedule was off and still matches now that it is on, so the
  // enabled flag is not part of it. The revision has to be the new one, 2.
  EXPECT_TRUE(again) << again.error();
}

// A HOME whose ~/.local/bin holds fake provider programs that log each call.
class ReadinessTest : public OfficeTest {
 protected:
  void install(const std::string& name, const std::string& body) {
    const fs::path file = dir_ / ".local/bin" / name;
    // The arguments are logged as one line before the body runs, so a call is recorded even if the
    // body hangs or fails. The log goes to $HOME, so env() must be in force for calls() to find
    // it.
    write(file, "#!/bin/sh\necho \"$@\" >> \"$HOME/" + name + ".calls\"\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }
  std::vector<std::string> calls(const std::string& name) {
    // A program that was never run has no log file, and the result is then an empty list.
    std::ifstream in(dir_ / (name + ".calls"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The fakes are not on this PATH, so they are found through HOME; the system folders stay on it
  // for the tools the scripts use, such as head, tr and sleep.
  Variables env() { return Variables({{"HOME", dir_.path().string()}, {"PATH", "/usr/bin:/bin"}}); }
};

TEST_F(ReadinessTest, ProvidersAreProbedOncePerCallAndShapesFollow) {
  auto vars = env();
  install("codex", R"(case "$1" in --version) echo 'codex-cli 0.160.0';; login) exit 0;; esac)");
  // The program answers, but "loggedIn" holds the text "yes" and not the boolean true, so the
  // account does not count as signed in.
  install("claude", R"(case "$1" in --version) echo '2.1.5 (Claude Code)';; auth) echo '{"loggedIn":"yes"}';; esac)");
  Office office = open();
  const std::string codex = "backend = \"codex\"\nmodel = \"gpt\"\n";
  const std::string claude = "backend = \"cli\"\ncommand = \"claude\"\nmodel = \"opus\"\n";
  const std::string generic = "backend = \"cli\"\ncommand = \"other\"\nmodel = \"m\"\n";
  Team team = team_with(office, {{"c1", codex}, {"c2", codex}, {"k1", claude}, {"g1", generic}}, false);
  // The disabled member is added to the local copy alone. Readiness works on the members it is
  // given, so the stored team need not contain it.
  team.members.push_back(team.members.front());
  team.members.back().id = "off";
  team.members.back().enabled = false;

  auto answer = office.readiness(team.members);
  ASSERT_TRUE(answer) << answer.error();
  // Two members use this provider, yet each probe runs once: the result is shared within one call.
  EXPECT_EQ(calls("codex"), (std::vector<std::string>{"--version", "login status"}));
  EXPECT_EQ(calls("claude"), (std::vector<std::string>{"--version", "auth status --json"}));
  EXPECT_FALSE(answer->find("ready")->as_bool());
  const Value& providers = *answer->find("providers");
  // Generic programs are grouped under one fixed provider name, not under the member's command
  // "other".
  EXPECT_EQ(common::json::write_canonical(*providers.find("unsupported-cli")),
            R"({"ready":false,"reason":"Generic CLIs have no unattended contract"})");
  const Value& codex_entry = *providers.find("codex");
  EXPECT_TRUE(codex_entry.find("ready")->as_bool());
  EXPECT_EQ(codex_entry.find("version")->as_string(), "codex-cli 0.160.0");
  EXPECT_TRUE(codex_entry.find("capabilities")->find("streaming")->as_bool());
  const Value& claude_entry = *providers.find("claude");
  EXPECT_FALSE(claude_entry.find("ready")->as_bool());
  EXPECT_EQ(claude_entry.find("reason")->as_string(), "Claude authentication is unavailable");
  EXPECT_EQ(claude_entry.find("capabilities")->find("usage")->as_string(), "unknown");

  const auto& members = answer->find("members")->as_array();
  ASSERT_EQ(members.size(), 4u) << "the disabled member is left out";
  EXPECT_EQ(members[0].find("reason")->as_string(),
            "Run one explicit tool-free readiness smoke with this profile before schedule activation. "
            "Installation/login alone does not prove execution.");
  // Provider and member readiness are separate: codex is installed and signed in, but the member
  // stays unready until a run with its profile has been recorded.
  EXPECT_TRUE(members[0].find("installation_login_ready")->as_bool());
  EXPECT_EQ(members[2].find("reason")->as_string(), "Claude authentication is unavailable");
  EXPECT_EQ(members[3].find("reason")->as_string(),
            "This provider has no enforceable unattended Office contract. Use its existing manual mode or a "
            "supported tool-free provider.");
}

TEST_F(ReadinessTest, ExecutionIsVerifiedOnlyByAGenuineMatchingRun) {
  auto vars = env();
  install("codex", R"(case "$1" in --version) echo 'codex-cli 0.160.0';; login) exit 0;; esac)");
  Office office = open();
  const std::string profile = "backend = \"codex\"\nmodel = \"gpt\"\n";
  Team team = team_with(office, {{"c1", profile}}, false);
  // A profile's revision is the hash of the file's bytes, so the job below counts as a run of
  // exactly this text.
  const std::string revision = common::digest::sha256_hex(profile);

  struct Case {
    std::string kind;
    std::string snapshot;
    bool verified;
  };
  // The first four rows differ from the last in one detail each: 1.0 in place of the integer 1, a
  // synthetic run, another program version, and a job of another kind. The passing row must stay
  // last because the jobs pile up; placed earlier, it would make the later rows ready too.
  const std::vector<Case> cases = {
      {"task", R"({"unattended_contract":1.0,"synthetic":false,"provider_version":"codex-cli 0.160.0"})", false},
      {"task", R"({"unattended_contract":1,"synthetic":true,"provider_version":"codex-cli 0.160.0"})", false},
      {"task", R"({"unattended_contract":1,"synthetic":false,"provider_version":"codex-cli 0.159.0"})", false},
      {"meeting_turn", R"({"unattended_contract":1,"synthetic":false,"provider_version":"codex-cli 0.160.0"})", false},
      {"task", R"({"unattended_contract":1,"synthetic":false,"provider_version":"codex-cli 0.160.0"})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    {
      auto guard = office.locked();
      store::Store& store = **guard;
      Job job;
      job.id = "job-" + std::to_string(n++);
      job.occurrence_key = job.id;
      job.team_id = team.id;
      job.member_id = "c1";
      job.kind = c.kind;
      job.status = "completed";
      job.attempts = 1;
      job.profile_revision = revision;
      ASSERT_TRUE(put_job(store, job));
      auto snapshot = common::json::parse(c.snapshot);
      // A snapshot is found by job id and attempt number: job-4 with one attempt has "job-4:1".
      ASSERT_TRUE(store.put_value("run_snapshot", job.id + ":1", team.id, "saved", 0, job.id + ":1", *snapshot));
      // Earlier cases stay stored: only the new job may change the outcome.
    }
    auto answer = office.readiness(team.members);
    ASSERT_TRUE(answer) << answer.error();
    // The team has a single member, so the overall answer equals whether that member's execution
    // is verified.
    EXPECT_EQ(answer->find("ready")->as_bool(), c.verified) << c.snapshot << " " << c.kind;
  }
  // Editing the profile after the run makes it unverified again.
  write(dir_ / "agent-profiles" / "c1.toml", profile + "# edited\n");
  auto edited = office.readiness(team.members);
  ASSERT_TRUE(edited);
  // The added comment changes no setting, but it changes the file's bytes and so its hash, which
  // no longer matches the recorded run.
  EXPECT_FALSE(edited->find("members")->as_array()[0].find("execution_verified")->as_bool());
}

TEST_F(ReadinessTest, ProbeFailuresBecomeReasonsAndAMissingProfileFailsTheCall) {
  auto vars = env();
  // Too much output on the version probe, and a sign-in probe that never answers in time.
  install("codex", R"(case "$1" in --version) head -c 16385 /dev/zero | tr '\0' a;; login) sleep 3600;; esac)");
  install("claude", R"(case "$1" in --version) echo 'nope';; auth) echo 'not json';; esac)");
  Office office = open();
  Team team = team_with(office,
                        {{"c1", "backend = \"codex\"\nmodel = \"gpt\"\n"},
                         {"k1", "backend = \"cli\"\ncommand = \"claude\"\nmodel = \"opus\"\n"}},
                        false);
  // The sign-in probe that never answers is stopped at its limit (5 s) or the call would last an hour.
  auto answer = office.readiness(team.members);
  ASSERT_TRUE(answer) << answer.error();
  const Value& codex = *answer->find("providers")->find("codex");
  // The version probe printed 16385 bytes, one more than 16 KiB, so no version is reported at all,
  // not even a shortened one.
  EXPECT_TRUE(codex.find("version")->is_null());
  EXPECT_EQ(codex.find("reason")->as_string(),
            "CLI readiness/authentication check failed; login interactively before activation");
  const Value& claude = *answer->find("providers")->find("claude");
  EXPECT_EQ(claude.find("version")->as_string(), "nope") << "the version text is shown even when refused";
  EXPECT_EQ(claude.find("reason")->as_string(),
            "Claude Code returned an unrecognized version. Check the official CLI installation; no AI request was "
            "made.");
  EXPECT_EQ(calls("claude").size(), 2u) << "the sign-in probe runs after a refused version";

  // Just the local copy changes; the stored team still names a profile that exists.
  team.members.front().profile_path = "gone.toml";
  auto missing = office.readiness(team.members);
  // A provider problem becomes a reason inside the answer, but a profile that cannot be found
  // fails the whole call, even though the other member's profile is still there.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Profile not found: gone.toml");
}

}  // namespace
}  // namespace server::office
