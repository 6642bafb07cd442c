#include "server/office/runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/profile_library.h"
#include "server/office/actions.h"
#include "tests/support/office_store_fixture.h"
#include "tests/support/shell_run.h"

namespace server::office::runs {
namespace {

namespace fs = std::filesystem;
using common::office::Job;

constexpr std::uint64_t kNow = 500;

class RunsTest : public qm_testing::OfficeStoreTest {
 protected:
  void SetUp() override {
    OfficeStoreTest::SetUp();
    office_dir_ = dir_ / "office";
    profiles_dir_ = dir_ / "agent-profiles";
    fs::create_directories(office_dir_);
    fs::create_directories(profiles_dir_);
    ctx_.emplace(Context{store(), office_dir_, profiles_dir_, principal_, owner_key_, host_id_, false});
    auto t = team();
    t.leader_id = "m1";
    t.members[1].profile_path = "bo.toml";
    ASSERT_TRUE(put_team(store(), t));
    auto open_task = task("task-1", "in_progress");
    open_task.member_id = "m2";
    ASSERT_TRUE(put_task(store(), open_task));
    job_ = job("job-1", "running");
    job_.member_id = "m2";
    job_.task_id = "task-1";
    job_.lease_id = "lease-1";
    job_.lease_until = 1000;
    job_.attempts = 1;
    job_.started_at = 100;
    ASSERT_TRUE(put_job(store(), job_));
  }

  Job stored() { return store().get<Job>("job", "job-1").value(); }
  std::string attempt() { return sql("SELECT status||' '||payload FROM entities WHERE kind='attempt'"); }

  fs::path office_dir_, profiles_dir_;
  std::string principal_ = "local-owner:abc", owner_key_ = std::string(32, 'k') + std::string(32, '7');
  std::string host_id_ = "host-1";
  std::optional<Context> ctx_;
  Job job_;
};

TEST_F(RunsTest, AReplyIsSavedUpTo128000Bytes) {
  const std::string over(kMaxReplyBytes + 1, 'r');
  EXPECT_EQ(save_response(*ctx_, job_, over, std::nullopt, {}, kNow).error(),
            "Worker response exceeds the Office output limit");
  EXPECT_EQ(stored().status, "running");
  EXPECT_EQ(attempt(), "");

  std::string reply = std::string(kMaxReplyBytes - 2, 'r') + "\xc3\xa9";  // bytes, not characters
  ASSERT_TRUE(save_response(*ctx_, job_, reply, "{\"input_tokens\":3}", {}, kNow));
  Job saved = stored();
  EXPECT_EQ(saved.status, "response_saved");
  EXPECT_EQ(saved.result, reply);
  EXPECT_EQ(saved.duration_ms, 400u);
  EXPECT_EQ(saved.finished_at, kNow);
  EXPECT_EQ(saved.usage, "{\"input_tokens\":3}");
  EXPECT_EQ(attempt(),
            "response_saved {\"attempt\":1,\"duration_ms\":400,\"finished_at\":500,\"outcome\":\"response_saved; not "
            "yet validated or accepted\",\"ownership_fence\":\"lease-1\",\"raw_usage\":\"{\\\"input_tokens\\\":3}\","
            "\"run_id\":\"job-1\",\"started_at\":100}");
  EXPECT_EQ(sql("SELECT id||' '||kind||' '||job_id||' '||member_id||' '||length(content) FROM records WHERE "
                "kind='response'"),
            "response:job-1 response job-1 m2 127999");
}

// The limit counts the provider's own bytes; what is kept is the reply made storable (bytes that
// are not UTF-8 and NUL characters as U+FFFD, three bytes each) and redacted, in the job, the
// attempt and the record alike, however much longer that makes it.
TEST_F(RunsTest, TheLimitIsJudgedOnTheProvidersBytesAndWhatIsKeptIsCleaned) {
  const std::string api_key = "sk-ant-save-secret-77";
  // The owner key with its third character escaped, as a worker may write it.
  std::string reply = R"({"summary":"key )" + owner_key_.substr(0, 2) + R"(\u006b)" + owner_key_.substr(3) + " and " +
                      api_key + R"(","n":1e-400})";
  const std::string filler(kMaxReplyBytes - reply.size() - 2, '\xff');
  reply += std::string("\0", 1) + filler + std::string("\0", 1);
  ASSERT_EQ(reply.size(), kMaxReplyBytes);
  const std::string usage = R"({"note":")" + owner_key_ + "\"}";
  ASSERT_TRUE(save_response(*ctx_, job_, reply, usage, std::vector<std::string>{api_key}, kNow));
  Job saved = stored();
  ASSERT_EQ(saved.status, "response_saved");
  std::string bad_bytes;
  for (std::size_t i = 0; i < filler.size(); ++i) bad_bytes += "\xef\xbf\xbd";
  const std::string kept = R"({"summary":"key [credential redacted] and [credential redacted]","n":1e-400})"
                           "\xef\xbf\xbd" + bad_bytes + "\xef\xbf\xbd";
  EXPECT_EQ(saved.result, kept);
  EXPECT_EQ(saved.usage, R"({"note":"[credential redacted]"})");
  EXPECT_NE(attempt().find(R"("raw_usage":"{\"note\":\"[credential redacted]\"}")"), std::string::npos) << attempt();
  EXPECT_EQ(sql("SELECT content FROM records WHERE kind='response'"), kept);
}

TEST_F(RunsTest, AFailureWithANulCharacterIsKeptReadable) {
  ASSERT_TRUE(fail_job(*ctx_, job_, std::string("provider said a\0b", 17), {}, kNow));
  EXPECT_EQ(stored().status, "blocked");
  EXPECT_EQ(stored().error, "provider said a\xef\xbf\xbd" "b");
  EXPECT_EQ(sql("SELECT content FROM records WHERE kind='failure'"), "provider said a\xef\xbf\xbd" "b");
}

TEST_F(RunsTest, TheFenceCancelsLateRunsAndLeavesMovedJobs) {
  // The lease ends now: the run lost it, and the reply is not kept.
  ASSERT_TRUE(save_response(*ctx_, job_, "{}", std::nullopt, {}, 1000));
  EXPECT_EQ(stored().status, "cancelled");
  EXPECT_EQ(stored().error, "Result rejected: authorization or ownership lease was revoked");
  EXPECT_EQ(stored().result, std::nullopt);
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='response'"), "0");

  // Cancelled by the owner meanwhile, or leased again by somebody else: nothing is written.
  for (auto change : {+[](Job& j) { j.status = "cancelled"; }, +[](Job& j) { j.lease_id = "lease-2"; }}) {
    Job moved = job_;
    change(moved);
    ASSERT_TRUE(put_job(store(), moved));
    const std::string before = sql("SELECT payload FROM entities WHERE kind='job'");
    const std::string attempts = attempt();
    EXPECT_TRUE(save_response(*ctx_, job_, "{}", std::nullopt, {}, kNow));
    EXPECT_TRUE(fail_job(*ctx_, job_, "boom", {}, kNow));
    EXPECT_EQ(sql("SELECT payload FROM entities WHERE kind='job'"), before);
    EXPECT_EQ(attempt(), attempts);
  }
}

TEST_F(RunsTest, AFailureIsCutInTheJobAndKeptWholeElsewhere) {
  const std::string failure(5000, 'f');
  ASSERT_TRUE(fail_job(*ctx_, job_, failure, {}, kNow));
  Job failed = stored();
  EXPECT_EQ(failed.status, "blocked");
  EXPECT_EQ(failed.error, std::string(4000, 'f'));
  EXPECT_EQ(failed.result, std::nullopt);
  EXPECT_EQ(store().get<common::office::OfficeTask>("task", "task-1").value().result, failure);
  EXPECT_EQ(store().get<common::office::OfficeTask>("task", "task-1").value().status, "blocked");
  EXPECT_EQ(sql("SELECT length(content) FROM records WHERE kind='failure'"), "5000");
  EXPECT_NE(attempt().find("\"reason\":\"" + std::string(4000, 'f') + "\""), std::string::npos);
  EXPECT_EQ(attempt().substr(0, 8), "blocked ");
}

TEST_F(RunsTest, FailuresAreStoredWithoutCredentials) {
  const std::string api_key = "sk-ant-secret-value-123";
  const std::string failure = "profile line 3: key = \"" + owner_key_ + "\" and ANTHROPIC_API_KEY=" + api_key;
  ASSERT_TRUE(fail_job(*ctx_, job_, failure, std::vector<std::string>{api_key}, kNow));
  EXPECT_EQ(stored().error,
            "profile line 3: key = \"[credential redacted]\" and ANTHROPIC_API_KEY=[credential redacted]");
  store_.reset();  // let the shell read a settled file
  auto dump = qm_testing::run_shell("sqlite3 " + file().string() + " .dump");
  ASSERT_TRUE(dump.exited_zero());
  EXPECT_NE(dump.output.find("ANTHROPIC_API_KEY=[credential redacted]"), std::string::npos);
  EXPECT_EQ(dump.output.find(owner_key_), std::string::npos);
  EXPECT_EQ(dump.output.find(api_key), std::string::npos);
}

TEST_F(RunsTest, AFailureOfAMissingMeetingRecordsNothing) {
  job_.meeting_id = "meeting-404";
  ASSERT_TRUE(put_job(store(), job_));
  // The run check reads the meeting first and fails the same way.
  EXPECT_EQ(fail_job(*ctx_, job_, "boom", {}, kNow).error(), "meeting not found");
  EXPECT_EQ(stored().status, "running");
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind='failure'"), "0");
  EXPECT_EQ(attempt(), "");
}

TEST_F(RunsTest, AFailedReportStillGivesTheDayAReport) {
  job_.kind = "report";
  job_.task_id.reset();
  ASSERT_TRUE(put_job(store(), job_));
  ASSERT_TRUE(fail_job(*ctx_, job_, "provider down", {}, kNow));
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE kind='review' AND id LIKE 'fallback-report:team-1:%'"), "1");
}

TEST_F(RunsTest, AMeetingJobFailureMarksTheMeetingPartial) {
  auto m = meeting("meeting-1", "in_progress");
  m.draft.attendees = {"m1", "m2"};
  ASSERT_TRUE(put_meeting(store(), m));
  job_.meeting_id = "meeting-1";
  job_.task_id.reset();
  job_.kind = "meeting_turn";
  ASSERT_TRUE(put_job(store(), job_));
  ASSERT_TRUE(fail_job(*ctx_, job_, "boom", {}, kNow));
  auto after = store().get<common::office::Meeting>("meeting", "meeting-1").value();
  EXPECT_TRUE(after.partial);
  EXPECT_EQ(after.status, "in_progress");
}

TEST_F(RunsTest, AnEditedProfileTakesTheRunsAuthority) {
  const fs::path profile = profiles_dir_ / "bo.toml";
  std::ofstream(profile) << "name = \"Bo\"\n";
  job_.profile_revision = common::profile_library::digest("name = \"Bo\"\n");
  EXPECT_EQ(authorized_run(*ctx_, job_, kNow), true);
  std::ofstream(profile) << "name = \"Bo\"\nmodel = \"other\"\n";
  EXPECT_EQ(authorized_run(*ctx_, job_, kNow), false);
  fs::remove(profile);
  EXPECT_EQ(authorized_run(*ctx_, job_, kNow), false);
  // Without a pinned revision only the run rules count.
  job_.profile_revision.reset();
  EXPECT_EQ(authorized_run(*ctx_, job_, kNow), true);
  job_.member_id = "m9";
  EXPECT_EQ(authorized_run(*ctx_, job_, kNow), false);
  // A save of a run whose profile changed cancels it.
  job_ = store().get<Job>("job", "job-1").value();
  job_.profile_revision = "0000";
  ASSERT_TRUE(put_job(store(), job_));
  ASSERT_TRUE(save_response(*ctx_, job_, "{}", std::nullopt, {}, kNow));
  EXPECT_EQ(stored().status, "cancelled");
}

}  // namespace
}  // namespace server::office::runs
