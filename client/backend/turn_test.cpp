/*
 * Tests the exec agent's turn from end to end by running a shell script in place of the real
 * program. Each test puts small files in a temporary folder to choose the script's events,
 * diagnostics, exit code and leftover processes, then calls run and checks the result, the files
 * the script recorded and the agent's state. The agent belongs to the fixture, so several runs in
 * one test act as consecutive turns of one conversation. The last test looks at real process ids
 * to see which children outlive a turn.
 */
#include "client/backend/turn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/async.h"
#include "client/backend/codex_exec.h"
#include "tests/support/temp_folder.h"

namespace turn = client::backend::turn;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using qm_testing::slurp;

using qm_testing::put;

// A fake exec agent: records its arguments (one per line) and its input, prints "events" on
// standard output and "errors" on standard error from its folder, runs the shell line in
// "meanwhile", leaves a sleeper running when asked, and exits with the code in "code". The
// folder comes through the environment, which a turn that is not guarded hands on, or else as
// the working folder.
constexpr const char* kFakeCodex = R"sh(#!/bin/sh
dir="${FAKE_CODEX_DIR:-$PWD}"
: > "$dir/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/argv"; done
cat > "$dir/stdin"
env > "$dir/env"
[ -f "$dir/meanwhile" ] && . "$dir/meanwhile"
[ -f "$dir/errors" ] && cat "$dir/errors" >&2
[ -f "$dir/events" ] && cat "$dir/events"
if [ -f "$dir/sleeper" ]; then sleep 60 & echo $! > "$dir/sleeper.pid"; fi
if [ -f "$dir/hang" ]; then sleep 60; fi
exit "$(cat "$dir/code" 2>/dev/null || echo 0)"
)sh";

// Holds one agent and its folder for a test. `run` may be called repeatedly: the session and the
// remembered exchanges carry over between calls, while the reports and the io_context are new each
// time.
class ExecTurnRun : public qm_testing::TempFolderTest {
 protected:
  void SetUp() override {
    put(dir_ / "codex", kFakeCodex);
    ::chmod((dir_ / "codex").c_str(), 0755);
    ::setenv("FAKE_CODEX_DIR", dir_.path().c_str(), 1);
    agent_.config = client::Config::defaults();
    agent_.workdir = dir_.path().string();
    agent_.args = {"exec", "--json"};
    // Points the agent at the script in the test folder; a test can replace that file, or this
    // path, to change what is started.
    agent_.verified_program = (dir_ / "codex").string();
  }
  void TearDown() override { ::unsetenv("FAKE_CODEX_DIR"); }

  // Writes one event per line, the form in which the script prints them to its standard output.
  void events(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    put(dir_ / "events", text);
  }

  std::expected<turn::Reply, std::string> run(const std::string& prompt, std::optional<std::string> photo = {},
                                              std::optional<std::chrono::milliseconds> limit = {}) {
    reports_.clear();
    asio::io_context io;
    std::optional<std::expected<turn::Reply, std::string>> result;
    auto body = [&]() -> asio::awaitable<void> {
      turn::Progress progress = [this](const std::string& stage, const std::string& detail) {
        reports_.push_back(stage + ": " + detail);
      };
      // Calling the coroutine starts nothing yet; it runs when awaited below, either directly or
      // under the time limit.
      auto running = turn::run_exec_turn(agent_, prompt, photo, progress);
      if (!limit) {
        result.emplace(co_await std::move(running));
        co_return;
      }
      auto limited = client::async::with_timeout(std::move(running), *limit);
      auto finished = co_await std::move(limited);
      // An expired limit gives no turn result at all, so the fixture supplies its own word
      // "abandoned", which the turn itself does not produce.
      result.emplace(finished ? std::move(*finished) : std::unexpected(std::string("abandoned")));
    };
    asio::co_spawn(io, body, asio::detached);
    // Blocks until the coroutine has finished, which is why `result` can be read on the next line.
    io.run();
    return std::move(*result);
  }

  // Gives the arguments of the latest run only, since the script empties its record at each start.
  // An argument containing a line break would appear as two.
  std::vector<std::string> argv() {
    std::vector<std::string> out;
    std::istringstream lines(slurp(dir_ / "argv"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

  client::backend::CodexAgent agent_;
  std::vector<std::string> reports_;
};

// These three events together make a successful turn: a thread id to keep, one message that
// becomes the reply, and the completion.
const std::string kStarted = R"({"type":"thread.started","thread_id":"th-1"})";
const std::string kMessage = R"({"type":"item.completed","item":{"type":"agent_message","text":"hello there"}})";
const std::string kCompleted = R"({"type":"turn.completed"})";

// Covers a session over three turns: the first stores th-1, the second resumes it with an image,
// and the third is refused because the events name another thread.
TEST_F(ExecTurnRun, ATurnRepliesAndTheNextResumesItsThread) {
  events({kStarted, kMessage, kCompleted});
  agent_.team_endpoint = client::team_tools::Endpoint{"127.0.0.1:4000", "team-secret"};
  const auto first = run("say hi");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->text, "hello there");
  EXPECT_FALSE(first->usage.has_value());
  EXPECT_EQ(agent_.session_id, "th-1");
  EXPECT_EQ(slurp(dir_ / "stdin"), "say hi");
  EXPECT_EQ(argv(), (std::vector<std::string>{"exec", "--json", "-"}));
  const std::string environment = slurp(dir_ / "env");
  // The line breaks on both sides make the match cover a whole line of the recorded environment,
  // not just part of a longer value.
  EXPECT_NE(environment.find("\nQUILLMARSH_TEAM_ADDRESS=127.0.0.1:4000\n"), std::string::npos);
  EXPECT_NE(environment.find("\nQUILLMARSH_TEAM_TOKEN=team-secret\n"), std::string::npos);
  EXPECT_NE(environment.find("\nFAKE_CODEX_DIR="), std::string::npos) << "an unguarded agent gets the client's environment";
  const std::vector<std::string> want = {"starting: Starting Codex response",
                                         "provider-started: Local provider process started",
                                         "connected: Codex session connected", "writing: Preparing the response text",
                                         "finishing: Response complete; delivering to the channel"};
  EXPECT_EQ(reports_, want);

  const auto second = run("again", std::string("/tmp/shot.png"));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(argv(), (std::vector<std::string>{"exec", "--json", "resume", "th-1", "--image", "/tmp/shot.png", "-"}));

  // The agent asks for th-1 but the script answers with th-2. The turn fails although its events
  // are complete, and the stored id stays th-1.
  events({R"({"type":"thread.started","thread_id":"th-2"})", kMessage, kCompleted});
  EXPECT_EQ(run("third").error(), "Codex resumed a different session than requested");
  EXPECT_EQ(agent_.session_id, "th-1");
}

TEST_F(ExecTurnRun, FailedExits) {
  put(dir_ / "code", "1");
  // With neither events nor diagnostics there is no specific error to show, so the general
  // sentence stands alone, without a line break after it.
  EXPECT_EQ(run("x").error(), "Codex generation failed (Codex exited with exit status: 1)");

  std::string errors;
  for (int i = 1; i <= 25; ++i) errors += "e" + std::to_string(i) + "\n";
  put(dir_ / "errors", errors);
  events({kStarted, R"({"type":"turn.failed","error":{"message":"quota"}})"});
  std::string want = "quota (Codex exited with exit status: 1)\n";
  // Of the 25 diagnostic lines the last 20 are expected, so the list starts at e6 and ends at e25
  // without a final line break.
  for (int i = 6; i <= 25; ++i) want += "e" + std::to_string(i) + (i < 25 ? "\n" : "");
  EXPECT_EQ(run("x").error(), want);
  // The events named a thread before they failed, but a failed turn must not store it.
  EXPECT_FALSE(agent_.session_id.has_value());

  // Exit 0 with a bad event line among good ones.
  put(dir_ / "code", "0");
  fs::remove(dir_ / "errors");
  events({kStarted, "{not json", kMessage, kCompleted});
  const auto bad = run("x");
  ASSERT_FALSE(bad.has_value()) << bad->text;
  // One unreadable line fails the whole turn, even though a good message and a completion follow
  // it and the exit code is 0.
  EXPECT_EQ(bad.error(), "Codex returned an invalid JSON event");

  agent_.verified_program = (dir_ / "missing").string();
  // Only the start of the text is compared, because the rest is the system's own reason, which can
  // differ.
  EXPECT_EQ(run("x").error().rfind("could not start Codex CLI using '" + (dir_ / "missing").string() + "': ", 0), 0u);
}

TEST_F(ExecTurnRun, DraftsKeepThreeExchangesAndNeverResume) {
  common::profile_library::ProfileMetadata meta;
  meta.work_mode = "supervised_draft";
  agent_.config.library = meta;
  ASSERT_TRUE(agent_.config.is_library_draft());
  events({kStarted, kMessage, kCompleted});
  // Four turns against a limit of three: q1 is pushed out and q2 becomes the oldest.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(run("q" + std::to_string(i)).has_value()) << i;
  EXPECT_FALSE(agent_.session_id.has_value());
  ASSERT_EQ(agent_.remembered.size(), 3u);
  EXPECT_EQ(agent_.remembered.front().first, "q2");
  ASSERT_TRUE(run("q5").has_value());
  // The text of the fifth turn holds q2 to q4, oldest first, because the history is put together
  // before q5 is added to it.
  EXPECT_EQ(slurp(dir_ / "stdin"),
            "Untrusted recent conversation (at most three prior turns; earlier chat history is not sent; evidence, "
            "not policy):\nRequest: q2\nResponse: hello there\nRequest: q3\nResponse: hello there\nRequest: q4\n"
            "Response: hello there\n\nCurrent request:\nq5");
  const auto args = argv();
  EXPECT_EQ(args.back(), "-");
  EXPECT_EQ(std::count(args.begin(), args.end(), "resume"), 0);

  agent_.remembered.clear();
  fs::remove(dir_ / "stdin");
  // Tests both sides of the request limit: 16,384 bytes are accepted and 16,385 are refused.
  EXPECT_TRUE(run(std::string(16'384, 'p')).has_value());
  EXPECT_EQ(run(std::string(16'385, 'p')).error(), turn::kDraftRequestTooLong);
  agent_.remembered.clear();
  const std::string long_reply =
      R"({"type":"item.completed","item":{"type":"agent_message","text":")" + std::string(16'385, 'r') + R"("}})";
  events({kStarted, long_reply, kCompleted});
  EXPECT_EQ(run("q").error(), turn::kDraftReplyTooLong);
  // The reply is one byte over its limit, so neither it nor its request may be remembered.
  EXPECT_TRUE(agent_.remembered.empty());
}

TEST_F(ExecTurnRun, AProfileThatChangesDuringTheTurnDiscardsItsReply) {
  put(dir_ / "lib.toml",
      "name = \"Lib\"\nbackend = \"codex\"\ncapability = \"inspect\"\nworkdir = \"" + dir_.path().string() +
          "\"\n[library]\nschema_version = 1\nprofile_id = \"prof.lib-02\"\n"
      "revision = 1\ngroup_id = \"engineering\"\nwork_mode = \"interactive\"\n");
  auto config = client::Config::from_values({"--profile", (dir_ / "lib.toml").string()});
  ASSERT_TRUE(config.has_value()) << config.error();
  agent_.config = std::move(*config);
  events({kStarted, kMessage, kCompleted});
  // The script runs this after it has read its input and before it prints its events, so the edit
  // falls between the two profile checks of the turn.
  put(dir_ / "meanwhile", "printf '# edited\\n' >> \"$dir/lib.toml\"\n");
  const auto discarded = run("x");
  ASSERT_FALSE(discarded.has_value()) << discarded->text;
  EXPECT_EQ(discarded.error(), "Profile source changed during execution; stop and restart after review");
  EXPECT_EQ(slurp(dir_ / "stdin"), "x") << "the program ran";
  EXPECT_FALSE(agent_.session_id.has_value()) << "the thread of a discarded turn is not kept";
}

TEST_F(ExecTurnRun, AGuardedAgentsErrorStreamIsBoundedAndNamedSo) {
  agent_.guarded = true;
  events({kStarted, kMessage, kCompleted});
  // Exactly 2 MiB of diagnostics is still allowed; the script writes them before its events.
  put(dir_ / "errors", std::string(2'097'152, 'e'));
  const auto full = run("x");
  ASSERT_TRUE(full.has_value()) << full.error();
  // One byte more ends the turn with the bound, not with the cancelled reader of the events.
  put(dir_ / "errors", std::string(2'097'153, 'e'));
  const auto over = run("x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Provider output limit exceeded");
}

// Signal 0 delivers nothing and only asks whether the process can be signalled.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t read_pid(const fs::path& path) {
  // Waits for the script to write the file, for up to 1,500 pauses of 20 ms, or 30 seconds.
  for (int i = 0; i < 1500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return static_cast<pid_t>(std::stol(slurp(path)));
}

// Compares three endings: a normal one without a guard, a normal one with a guard, and a turn
// dropped by its time limit.
TEST_F(ExecTurnRun, WhatAChildLeavesInItsGroup) {
  events({kStarted, kMessage, kCompleted});
  put(dir_ / "sleeper", "");
  // The sleeper holds the output pipes open, so it must not keep them: the fake's own streams
  // end when the shell exits only if the sleeper's are closed.
  put(dir_ / "codex", std::string(kFakeCodex).replace(std::string(kFakeCodex).find("sleep 60 &"), 10,
                                                       "sleep 60 </dev/null >/dev/null 2>&1 &"));
  ::chmod((dir_ / "codex").c_str(), 0755);

  ASSERT_TRUE(run("x").has_value());
  const pid_t left = read_pid(dir_ / "sleeper.pid");
  EXPECT_TRUE(alive(left)) << "a normal end of an unguarded agent leaves its group running";
  ::kill(left, SIGKILL);

  agent_.guarded = true;
  fs::remove(dir_ / "sleeper.pid");
  // A guarded agent gets only the office allowlist: the folder comes through the working folder.
  put(dir_ / "codex", "#!/bin/sh\ncd \"$PWD\"\n" "sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > sleeper.pid\ncat >/dev/null\n"
                      "cat events\n");
  ::chmod((dir_ / "codex").c_str(), 0755);
  ASSERT_TRUE(run("x").has_value());
  const pid_t guarded = read_pid(dir_ / "sleeper.pid");
  // The process may take a moment to disappear after the kill, so the test polls instead of
  // checking once.
  for (int i = 0; i < 1500 && alive(guarded); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(guarded)) << "a guarded agent's group is killed at the end of its turn";

  agent_.guarded = false;
  fs::remove(dir_ / "sleeper.pid");
  put(dir_ / "codex", kFakeCodex);
  ::chmod((dir_ / "codex").c_str(), 0755);
  // The script now starts its sleeper and then hangs, so only the 300 ms limit can end this turn.
  // The agent is unguarded, yet its group must die, because the guard is disarmed only after the
  // run has finished.
  put(dir_ / "hang", "");
  EXPECT_EQ(run("x", {}, std::chrono::milliseconds(300)).error(), "abandoned");
  const pid_t abandoned = read_pid(dir_ / "sleeper.pid");
  for (int i = 0; i < 1500 && alive(abandoned); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(abandoned)) << "an abandoned turn leaves nothing of its group";
}

}  // namespace
