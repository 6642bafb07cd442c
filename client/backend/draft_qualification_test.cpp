// The provider qualification of supervised drafts against a native fake provider
// (tests/support/fake_provider), as a normal user with a home: the test account when root runs
// the suite.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/backend/http_provider.h"
#include "client/backend/launch_gate.h"
#include "common/digest.h"
#include "tests/support/admit_launch.h"
#include "tests/support/process_group.h"
#include "tests/support/test_account.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using client::Config;
using Result = std::expected<std::string, std::string>;

// Takes pointers to the configuration and the result, so both must outlive the coroutine. qualify
// sees to that by keeping them until its io_context has finished.
asio::awaitable<void> qualify_into(const Config* config, client::backend::LaunchCheck check, std::optional<Result>* out) {
  auto verifying = client::backend::verify_draft_provider(*config, check);
  *out = co_await std::move(verifying);
}

// Runs one qualification to its end on an io_context of its own, so the tests can call it like a
// plain function. The result is read after run() returns, when the coroutine has stored it. The
// default check admits the launch; tests of the launch refusal pass another one.
Result qualify(const Config& config, client::backend::LaunchCheck check = qm_testing::admit_launch) {
  asio::io_context io;
  std::optional<Result> out;
  asio::co_spawn(io, qualify_into(&config, std::move(check), &out), asio::detached);
  io.run();
  return *out;
}

// Reads in binary, because the bytes are hashed and must be exactly those of the file.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A home of its own holding the fake as ~/.local/bin/<provider>; the routes cleared.
class DraftQualification : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root skips here; the RunsAsTestAccount test at the end starts the same tests again under the
    // test account.
    if (::geteuid() == 0) GTEST_SKIP() << "runs as the test account from RunsAsTestAccount";
    // mkdtemp replaces the XXXXXX in place, so the string holds the real folder name only after
    // the call.
    std::string tmpl = "/dev/shm/qm-qualify-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / ".local/bin");
    // Variables from the outer environment could change the outcome of a qualification, so each is
    // saved if set and then removed. HOME is among them and gets its new value after the loop.
    for (const char* name : {"HOME", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID", "ANTHROPIC_BASE_URL",
                             "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp. The home is still empty then, with nothing to
    // restore or delete.
    if (home_.empty()) return;
    ::unsetenv("QM_FAKE_PROVIDER_LEAK");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(home_);
  }

  // Copies the fake under the provider's name. copy_file refuses an existing target, so a test can
  // install each provider once.
  void install(const std::string& provider) {
    const fs::path target = home_ / ".local/bin" / provider;
    fs::copy_file(qm_testing::support_program("fake_provider"), target);
    fs::permissions(target, fs::perms(0755));
  }
  // Overwrites the instruction for the next run. The temporary stream closes at the end of the
  // statement, so the line is on disk before a probe starts.
  void answer(const std::string& line) { std::ofstream(home_ / "fake-provider") << line << "\n"; }
  // The fake's record of its last run: process id, the file it ran from, the leak variable.
  std::vector<std::string> last_run() const {
    // Without a record the stream fails to open and the list is empty, which is how a test can
    // tell that the fake did not run.
    std::ifstream in(home_ / "fake-provider.pid");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The expected image is named after the SHA-256 of the fake's bytes. Both providers are copies
  // of the same program, so both lead to the same path.
  fs::path image_of_fake() const {
    return qm_testing::images_folder() /
           (common::digest::sha256_hex(file_bytes(qm_testing::support_program("fake_provider"))) + ".provider");
  }
  static Config claude() {
    Config config = Config::defaults();
    config.backend = client::BackendKind::Cli;
    config.command = "claude";
    return config;
  }

  fs::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Follows the way from the installed program to the image: the returned path must match the
// digest, and the fake's own record must name that path as the file it ran from. The variable set
// here must not reach the fake, which writes "-" in its place.
TEST_F(DraftQualification, ThePinnedVersionGivesThePrivateImageWhichIsWhatRan) {
  install("codex");
  answer("print codex-cli 0.162.1");
  ::setenv("QM_FAKE_PROVIDER_LEAK", "leaked", 1);
  const auto image = qualify(Config::defaults());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, image_of_fake().string());
  const auto run = last_run();
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(run[1], *image);  // the image ran, not ~/.local/bin/codex
  EXPECT_EQ(run[2], "-");     // the office environment kept the variable out

  install("claude");
  answer("print 2.1.309 (Claude Code)");
  const auto claude_image = qualify(claude());
  ASSERT_TRUE(claude_image) << claude_image.error();
  EXPECT_EQ(*claude_image, image_of_fake().string());
}

TEST_F(DraftQualification, VersionOutputsThatAreRefused) {
  install("codex");
  const std::string bound = "codex version check failed: Version output exceeded its bound.";
  // The two flood cases lie on either side of the output bound: 5000 gets its sentence, while 4096
  // goes on to the version check and is not recognized. The last case is a readable version, but
  // not the qualified one, and so gets a sentence of its own.
  const struct {
    const char* answer;
    std::string sentence;
  } cases[] = {
      {"flood 5000", bound},
      {"flood 4096", "Codex CLI returned an unrecognized version. Check the official CLI installation; no AI "
                     "request was made."},
      // A failed exit is reported with the bound's sentence too.
      {"exit 3 codex-cli 0.162.1", bound},
      {"print codex-cli 0.163.0", "This Mac adapter is qualified for Codex CLI 0.162.1 and Claude CLI 2.1.309. "
                                  "Install the matching native CLI or update Quillmarsh before starting work. No "
                                  "model request was made."},
  };
  // One installed fake serves all cases; just its instruction changes from round to round.
  for (const auto& c : cases) {
    answer(c.answer);
    const auto result = qualify(Config::defaults());
    ASSERT_FALSE(result) << c.answer;
    EXPECT_EQ(result.error(), c.sentence) << c.answer;
  }
}

// Takes at least eight seconds of real time, as the time-out is really waited for.
TEST_F(DraftQualification, AHangingProbeTimesOutAfterEightSecondsWithItsGroupGone) {
  install("codex");
  answer("hang");
  const auto began = std::chrono::steady_clock::now();
  const auto result = qualify(Config::defaults());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "codex version check timed out");
  // The lower limit shows that the probe was not given up early; the upper one is wide so that a
  // busy machine does not fail the test.
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::seconds(60));  // a hang, not the time-out
  const auto run = last_run();
  ASSERT_FALSE(run.empty());
  // The first line of the record is the fake's process id, used here as the id of its group. The
  // group gets up to 30 seconds to become empty.
  EXPECT_TRUE(qm_testing::group_emptied(std::stoi(run[0]), std::chrono::seconds(30)));
}

// A variable set to empty text counts as not set: the first qualification passes with an empty
// OPENAI_BASE_URL, and the next is refused once OPENAI_PROJECT_ID holds text.
TEST_F(DraftQualification, RouteVariablesRefuseWhenSetToText) {
  install("codex");
  answer("print codex-cli 0.162.1");
  ::setenv("OPENAI_BASE_URL", "", 1);
  EXPECT_TRUE(qualify(Config::defaults()));
  ::setenv("OPENAI_PROJECT_ID", "proj", 1);
  EXPECT_EQ(qualify(Config::defaults()).error(),
            "OPENAI_PROJECT_ID changes the provider route; this drafting adapter has not been validated for it");

  install("claude");
  answer("print 2.1.309 (Claude Code)");
  ::setenv("ANTHROPIC_BASE_URL", "", 1);
  // OPENAI_PROJECT_ID is still set to "proj" at this point, so this success also shows that a
  // Claude qualification ignores the variables of the other provider.
  EXPECT_TRUE(qualify(claude()));
  ::setenv("CLAUDE_CODE_USE_VERTEX", "1", 1);
  EXPECT_EQ(qualify(claude()).error(),
            "CLAUDE_CODE_USE_VERTEX changes the provider route; this drafting adapter has not been validated for it");
}

// Three refusals in turn: no launch authority, a command without an adapter, and a script in place
// of a native program. The codex fake is installed with a good answer, so the first refusal can't
// come from a missing or wrong provider.
TEST_F(DraftQualification, RefusalsBeforeAnyProbe) {
  install("codex");
  answer("print codex-cli 0.162.1");
  EXPECT_EQ(qualify(Config::defaults(), client::backend::require_launch_authority).error(),
            "Local agent launch is not available on this Mac yet.");
  Config other = Config::defaults();
  other.backend = client::BackendKind::Cli;
  other.command = "mycli";
  EXPECT_EQ(qualify(other).error(), "This provider has no verified tool-free drafting adapter");
  // An npm launcher script with no native program in its package.
  std::ofstream(home_ / ".local/bin/claude") << "#!/bin/sh\nexec node cli.js \"$@\"\n";
  fs::permissions(home_ / ".local/bin/claude", fs::perms(0755));
  EXPECT_EQ(qualify(claude()).error(),
            "Mac agents require the provider's native Mac executable, rather than an npm script wrapper.");
  // No record exists after all three calls, so none of them got as far as running the fake.
  EXPECT_TRUE(last_run().empty());
}

// Needs no home or fake, so it stands outside the fixture and runs under root too. Its suite name
// does not match the filter "DraftQualification.*" used below.
TEST(DraftQualificationHttp, TheConnectionIsResolvedBeforeAnyImageIsMade) {
  Config config = Config::defaults();
  config.backend = client::BackendKind::Cli;
  config.command = "ollama";
  config.capability = common::profile::Capability::Discuss;
  // The expected sentence is taken from resolve itself, so the test checks that qualification
  // passes the refusal on unchanged, whatever its wording.
  const auto refusal = client::backend::http_provider::resolve(config);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(qualify(config).error(), refusal.error());
  // The same configuration now gets the launch sentence, so the launch check comes before the
  // connection is resolved.
  EXPECT_EQ(qualify(config, client::backend::require_launch_authority).error(),
            "Local agent launch is not available on this Mac yet.");
}

// Bridges the skip in SetUp: started as root, it runs the fixture's tests in a child process under
// the test account. It skips itself inside that child, when the suite is not run by root, and when
// the account does not exist.
TEST(RunsAsTestAccount, DraftQualificationPassesAsTheTestAccount) {
  if (std::getenv(qm_testing::account_support_env) != nullptr) GTEST_SKIP() << "already the test account";
  if (::geteuid() != 0) GTEST_SKIP() << "the qualification tests ran directly";
  if (!qm_testing::test_account_ids()) GTEST_SKIP() << "no account " << qm_testing::test_account;
  auto [status, output] = qm_testing::run_as_test_account("DraftQualification.*", {"fake_provider"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The number must equal the count of tests in the DraftQualification fixture, so adding or
  // removing one means changing it here.
  EXPECT_NE(output.find("[  PASSED  ] 5 tests"), std::string::npos) << output;
  // A skipped test does not make the child fail, so skips are looked for in the output separately.
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

}  // namespace
