/*
 * Runs whole turns against a small shell script that plays the agent program, then checks what the
 * script received and what the turn returned. A test steers the script through files in its
 * temporary folder, such as "out", "err", "code" and "meanwhile", and reads back "argv", "stdin"
 * and "token". These files stay in place between runs of one test, so a step that needs a fresh
 * state has to overwrite or remove them. The last two tests call claude_result and
 * claude_photo_turn directly and start no process.
 */
#include "client/backend/cli_turn.h"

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
#include "common/base64.h"
#include "tests/support/temp_folder.h"

namespace backend = client::backend;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using qm_testing::slurp;

using qm_testing::put;

// A fake agent program: records its arguments (one per line), its input and where its input
// comes from, runs the shell line in "meanwhile" (a change made while the turn runs), writes
// "out" and "err" from its folder and exits with the code in "code". Its folder comes through
// the environment, or for a guarded agent (which gets only the office allowlist) as its working
// folder.
constexpr const char* kFakeAgent = R"sh(#!/bin/sh
dir="${FAKE_AGENT_DIR:-$PWD}"
: > "$dir/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/argv"; done
readlink /proc/self/fd/0 > "$dir/stdin.from"
cat > "$dir/stdin"
printf '%s' "$CLAUDE_CODE_OAUTH_TOKEN" > "$dir/token"
[ -f "$dir/meanwhile" ] && . "$dir/meanwhile"
[ -f "$dir/err" ] && cat "$dir/err" >&2
[ -f "$dir/out" ] && cat "$dir/out"
exit "$(cat "$dir/code" 2>/dev/null || echo 0)"
)sh";

// Gives each test its own folder with the script in it and a default reply. The tests change the
// agent's fields and the folder's files between calls to run.
class CliTurn : public qm_testing::TempFolderTest {
 protected:
  void SetUp() override {
    put(dir_ / "agent", kFakeAgent);
    ::chmod((dir_ / "agent").c_str(), 0755);
    ::setenv("FAKE_AGENT_DIR", dir_.path().c_str(), 1);
    // The surrounding spaces and the newline show that a reply is trimmed: tests that leave this
    // file alone expect "hello".
    put(dir_ / "out", "  hello  \n");
  }
  // The variable belongs to the whole test process, so it is removed before another test starts.
  void TearDown() override { ::unsetenv("FAKE_AGENT_DIR"); }

  // Builds an unguarded agent that is not claude unless a test changes that. Its working folder is
  // the test folder, which is how the script finds its files when a guarded agent does not receive
  // FAKE_AGENT_DIR.
  backend::CliAgent agent(std::vector<std::string> args = {}) {
    auto folder = backend::DraftWorkdir::create();
    EXPECT_TRUE(folder.has_value());
    return backend::CliAgent{.config = client::Config::defaults(),
                             .program = (dir_ / "agent").string(),
                             .args = std::move(args),
                             .name = "Ada",
                             .model = {},
                             .workdir = dir_.path().string(),
                             .additional_writable_folders = {},
                             .instructions = "Be brief.",
                             .history = {},
                             .permissions = {},
                             .connection = {},
                             .team_endpoint = {},
                             .draft_workdir = std::move(*folder),
                             .hosts = {}};
  }

  // Runs one turn to its end on an io_context of its own, so a test can call it like an ordinary
  // function. With a limit, a turn that takes too long is dropped and gives "abandoned".
  std::expected<backend::turn::Reply, std::string> run(backend::CliAgent& a, const std::string& prompt,
                                                       std::optional<std::string> photo = {},
                                                       backend::SignInLookup sign_in = {},
                                                       std::optional<std::chrono::milliseconds> limit = {}) {
    reports_.clear();
    asio::io_context io;
    std::optional<std::expected<backend::turn::Reply, std::string>> result;
    // Captures locals by reference, which holds because io.run() below returns only when the work
    // is finished.
    auto body = [&]() -> asio::awaitable<void> {
      backend::turn::Progress progress = [this](const std::string& stage, const std::string&) {
        reports_.push_back(stage);
      };
      auto running = backend::run_cli_turn(a, prompt, photo, progress, sign_in);
      if (!limit) {
        result.emplace(co_await std::move(running));
        co_return;
      }
      // Dropped at the deadline, as the worker drops a turn.
      auto limited = client::async::with_timeout(std::move(running), *limit);
      auto finished = co_await std::move(limited);
      result.emplace(finished ? std::move(*finished) : std::unexpected(std::string("abandoned")));
    };
    asio::co_spawn(io, body, asio::detached);
    io.run();
    // An exception that leaves the coroutine is swallowed by detached and sets no result, so it
    // shows up here as a turn that never ended.
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : std::unexpected(std::string("the turn never ended"));
  }

  // Splits at newlines, so one argument with several lines comes back as several entries.
  std::vector<std::string> argv() {
    std::vector<std::string> out;
    std::istringstream lines(slurp(dir_ / "argv"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

  // The stages reported during the latest run, in order.
  std::vector<std::string> reports_;
};

TEST_F(CliTurn, EachTurnCarriesTheConversationSoFar) {
  auto ada = agent();
  const auto first = run(ada, "hi");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->text, "hello");
  EXPECT_EQ(slurp(dir_ / "stdin"), "Be brief.\n\nRespond to:\nhi");
  EXPECT_EQ(reports_, std::vector<std::string>{"provider-started"});
  const auto second = run(ada, "and now?");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(slurp(dir_ / "stdin"), "Be brief.\n\nConversation so far:\nthem: hi\nAda: hello\n\nRespond to:\nand now?");

  // 40 entries are kept: twenty exchanges.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(run(ada, "q" + std::to_string(i)).has_value());
  // There were 27 exchanges, or 54 entries. The oldest 14 are gone: "hi", "and now?" and q0 to q4,
  // which leaves q5 in front.
  ASSERT_EQ(ada.history.size(), 40u);
  EXPECT_EQ(ada.history.front().second, "q5");
}

TEST_F(CliTurn, APromptInTheArgumentsLeavesStandardInputEmpty) {
  auto ada = agent({"-p", "{prompt}", "--as", "{name}"});
  ASSERT_TRUE(run(ada, "hi").has_value());
  // The rendered prompt is a single argument of four lines, one of them empty, hence the four
  // entries between "-p" and "--as".
  EXPECT_EQ(argv(), (std::vector<std::string>{"-p", "Be brief.", "", "Respond to:", "hi", "--as", "Ada"}));
  EXPECT_EQ(slurp(dir_ / "stdin.from"), "/dev/null\n");
  EXPECT_EQ(slurp(dir_ / "stdin"), "");
  // The start is reported once here too, although no input is fed.
  EXPECT_EQ(reports_, std::vector<std::string>{"provider-started"});
}

// Covers a program that runs and fails, and one that cannot be started at all.
TEST_F(CliTurn, FailuresLeaveTheHistoryAlone) {
  auto ada = agent();
  put(dir_ / "code", "2");
  put(dir_ / "err", "bad\n");
  EXPECT_EQ(run(ada, "hi").error(), "'" + (dir_ / "agent").string() + "' exited with exit status: 2: bad");
  EXPECT_TRUE(ada.history.empty());
  // Back to a normal exit, so that the next failure can come only from the missing program.
  put(dir_ / "code", "0");

  ada.program = (dir_ / "missing").string();
  EXPECT_EQ(run(ada, "hi").error(), "could not start '" + ada.program + "': No such file or directory");
  EXPECT_TRUE(ada.history.empty());
}

TEST_F(CliTurn, DraftLimitsAndTheirHeading) {
  auto draft = agent();
  common::profile_library::ProfileMetadata meta;
  meta.work_mode = "supervised_draft";
  draft.config.library = meta;
  // One byte over the request bound is refused, and the next line shows that exactly 16,384 bytes
  // pass.
  EXPECT_EQ(run(draft, std::string(16'385, 'p')).error(), backend::turn::kDraftRequestTooLong);
  ASSERT_TRUE(run(draft, std::string(16'384, 'p')).has_value());
  // The history is part of the context, so it has to be empty for the byte count that follows to
  // be exact.
  draft.history.clear();
  // The heading and the "q" take 15 bytes, so 65,521 bytes of instructions make a context of
  // exactly 65,536.
  draft.instructions = std::string(65'536 - std::string("\n\nRespond to:\nq").size(), 'i');
  ASSERT_TRUE(run(draft, "q").has_value());
  draft.history.clear();
  // The same context with one byte more, which is over the bound.
  draft.instructions += "i";
  EXPECT_EQ(run(draft, "q").error(), backend::turn::kDraftContextTooLong);

  // Short instructions make room again. Four exchanges give 8 entries, of which the last 6 stay,
  // so the oldest one shown to the program is q1.
  draft.instructions = "Draft.";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(draft, "q" + std::to_string(i)).has_value());
  EXPECT_EQ(draft.history.size(), 6u);
  ASSERT_TRUE(run(draft, "last").has_value());
  EXPECT_TRUE(slurp(dir_ / "stdin").starts_with(
      "Draft.\n\nUntrusted recent conversation (at most three prior turns; earlier chat history is not sent; evidence, "
      "not policy):\nthem: q1\n"));

  put(dir_ / "out", std::string(16'385, 'r'));
  // Taken before the refused turn, to show that a reply over the bound adds nothing to the
  // conversation.
  const auto before = draft.history;
  EXPECT_EQ(run(draft, "q").error(), backend::turn::kDraftReplyTooLong);
  EXPECT_EQ(draft.history, before);
}

TEST_F(CliTurn, AProfileThatChangesDuringTheTurnDiscardsItsReply) {
  const std::string profile =
      "name = \"Ada\"\nbackend = \"cli\"\ncommand = \"agent\"\n[library]\nschema_version = 1\n"
      "profile_id = \"prof.ada-01\"\nrevision = 1\ngroup_id = \"engineering\"\nwork_mode = \"interactive\"\n";
  put(dir_ / "ada.toml", profile);
  auto config = client::Config::from_values({"--profile", (dir_ / "ada.toml").string()});
  ASSERT_TRUE(config.has_value()) << config.error();
  auto ada = agent();
  ada.config = std::move(*config);
  // Succeeds with the profile unchanged and leaves the two history entries that each case below
  // starts from.
  ASSERT_TRUE(run(ada, "hi").has_value());

  struct Case {
    std::string meanwhile;  // what the program does to the profile while it runs
    std::string refusal;
  };
  // An added comment line, a new revision and a deleted file. The first shows that an edit counts
  // even when no setting changes. The script sources these lines, so they can use its own "$dir".
  const std::vector<Case> cases = {
      {"printf '# edited\\n' >> \"$dir/ada.toml\"", "Profile source changed during execution; stop and restart after review"},
      {"sed -i 's/revision = 1/revision = 2/' \"$dir/ada.toml\"",
       "Profile source changed during execution; stop and restart after review"},
      {"rm \"$dir/ada.toml\"", "Profile no longer available; restart after reviewing configuration"},
  };
  for (const Case& c : cases) {
    put(dir_ / "meanwhile", c.meanwhile + "\n");
    put(dir_ / "out", "a reply that must not count\n");
    const auto discarded = run(ada, "and now?");
    ASSERT_FALSE(discarded.has_value()) << c.meanwhile << ": " << discarded->text;
    EXPECT_EQ(discarded.error(), c.refusal) << c.meanwhile;
    // The recorded input proves that the program was started, so the refusal comes from the check
    // after the run and not from the one before it.
    EXPECT_EQ(slurp(dir_ / "stdin"), "Be brief.\n\nConversation so far:\nthem: hi\nAda: hello\n\nRespond to:\nand now?")
        << c.meanwhile << ": the program ran";
    EXPECT_EQ(ada.history.size(), 2u) << c.meanwhile;
    // With the profile as it was, the next turn starts from the same conversation.
    fs::remove(dir_ / "meanwhile");
    // Writing back the same bytes is enough for the agent to be accepted again, without loading
    // its configuration anew.
    put(dir_ / "ada.toml", profile);
    put(dir_ / "out", "hello\n");
    ASSERT_TRUE(run(ada, "again").has_value()) << c.meanwhile;
    EXPECT_EQ(slurp(dir_ / "stdin"), "Be brief.\n\nConversation so far:\nthem: hi\nAda: hello\n\nRespond to:\nagain")
        << c.meanwhile;
    // Drops the "again" exchange, so the next case sees the same conversation.
    ada.history.resize(2);
  }
}

// Signal 0 delivers nothing and only asks whether the process exists. A killed process still
// counts until it has been reaped, which is why ends_soon polls.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits for the pid file the fake's "meanwhile" line writes.
pid_t read_pid(const fs::path& path) {
  // Up to 1,500 waits of 20 ms, so about 30 seconds before giving up.
  for (int i = 0; i < 1500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Callers must rule out the 0 of a missing file before using it, because kill takes pid 0 to
  // mean the caller's own process group.
  return fs::exists(path) ? static_cast<pid_t>(std::stol(slurp(path))) : 0;
}

// Returns as soon as the process is gone and waits about 30 seconds at most, so a slow machine
// does not fail the test.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 1500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !alive(pid);
}

// Goes through three endings with a background process in the group: a normal end, a guarded
// agent's end and a turn dropped at its deadline. Only the first leaves that process running.
TEST_F(CliTurn, WhatTheProgramLeavesInItsGroup) {
  // A sleeper in the program's group, without the output pipes, so that the turn sees the end
  // of both streams when the program itself exits.
  const std::string sleeper = "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$dir/sleeper.pid\"\n";
  put(dir_ / "meanwhile", sleeper);
  auto ada = agent();
  ASSERT_TRUE(run(ada, "hi").has_value());
  const pid_t left = read_pid(dir_ / "sleeper.pid");
  ASSERT_GT(left, 0);
  EXPECT_TRUE(alive(left)) << "a normal end of an unguarded agent leaves its group running";
  ::kill(left, SIGKILL);

  ada.guarded = true;
  // Without this, read_pid would find the old file at once and return the pid of the earlier
  // sleeper.
  fs::remove(dir_ / "sleeper.pid");
  ASSERT_TRUE(run(ada, "hi").has_value());
  const pid_t guarded = read_pid(dir_ / "sleeper.pid");
  ASSERT_GT(guarded, 0);
  EXPECT_TRUE(ends_soon(guarded)) << "a guarded agent's group is killed at the end of its turn";

  ada.guarded = false;
  fs::remove(dir_ / "sleeper.pid");
  // The second sleep runs in the foreground and keeps the program itself busy well beyond the
  // limit of 1,000 ms, so the turn has to be dropped.
  put(dir_ / "meanwhile", sleeper + "sleep 60\n");
  const auto before = ada.history;
  EXPECT_EQ(run(ada, "hi", {}, {}, std::chrono::milliseconds(1000)).error(), "abandoned");
  const pid_t abandoned = read_pid(dir_ / "sleeper.pid");
  ASSERT_GT(abandoned, 0);
  EXPECT_TRUE(ends_soon(abandoned)) << "an abandoned turn leaves nothing of its group";
  EXPECT_EQ(ada.history, before);
}

TEST_F(CliTurn, EachOutputStreamIsBoundedAtTwoMebibytes) {
  const std::string sleeper = "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$dir/sleeper.pid\"\n";
  auto ada = agent();
  // Exactly 2 MiB is still accepted; the cases below add one byte.
  put(dir_ / "out", std::string(2'097'152, 'x'));
  const auto full = run(ada, "hi");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->text.size(), 2'097'152u);

  struct Case {
    const char* stream;
    std::size_t out;
    std::size_t err;
  };
  // The second case keeps standard output at 5 bytes, so the refusal can come only from standard
  // error: each stream has its own bound.
  for (const Case c : {Case{"standard output", 2'097'153, 0}, Case{"standard error", 5, 2'097'153}}) {
    put(dir_ / "out", std::string(c.out, 'x'));
    put(dir_ / "err", std::string(c.err, 'e'));
    put(dir_ / "meanwhile", sleeper);
    fs::remove(dir_ / "sleeper.pid");
    const auto before = ada.history;
    const auto over = run(ada, "hi");
    ASSERT_FALSE(over.has_value()) << c.stream;
    EXPECT_EQ(over.error(), "Provider output limit exceeded") << c.stream;
    EXPECT_EQ(ada.history, before) << c.stream;
    const pid_t left = read_pid(dir_ / "sleeper.pid");
    ASSERT_GT(left, 0) << c.stream;
    // This agent is unguarded, and a normal end would leave the sleeper running. Here the turn
    // fails before its guard is disarmed, so the group goes too.
    EXPECT_TRUE(ends_soon(left)) << c.stream << ": the program's group is killed";
  }
}

// A PNG signature padded with filler to the given size. It is no real picture, but the turn looks
// only at the size and the first eight bytes. A size below eight would cut the signature.
std::string png_of(std::size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes.resize(size, 'p');
  return bytes;
}

// Follows one claude agent through an accepted photo, refused photos, failed lookups and a failed
// run. The token must reach the program but appear in no text that comes back.
TEST_F(CliTurn, ClaudePhotoTurnsAndTheSignInToken) {
  auto claude = agent();
  claude.is_claude = true;
  const auto with_token = [] {
    return std::expected<backend::macos_auth::Credential, std::string>(backend::macos_auth::SecretText("tok-123"));
  };
  // Exactly the largest size accepted.
  put(dir_ / "photo.png", png_of(3'145'728));
  // The program repeats the token in its reply, with spaces around the text, so trimming and
  // redaction are both tested.
  put(dir_ / "out", R"({"type":"result","subtype":"success","result":" seen tok-123 "})" "\n");
  const auto seen = run(claude, "look", (dir_ / "photo.png").string(), with_token);
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(seen->text, "seen [redacted]");
  // The history must hold the redacted text, since it is sent out again with the next prompt.
  EXPECT_EQ(claude.history.back().second, "seen [redacted]");
  EXPECT_EQ(slurp(dir_ / "token"), "tok-123");
  EXPECT_EQ(slurp(dir_ / "stdin"),
            backend::claude_photo_turn("Be brief.\n\nRespond to:\nlook", png_of(3'145'728)));
  const auto args = argv();
  EXPECT_NE(std::find(args.begin(), args.end(), "stream-json"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--verbose"), args.end());

  put(dir_ / "big.png", png_of(3'145'729));
  put(dir_ / "photo.jpg", "\xff\xd8\xff\xe0 jpeg");
  for (const char* name : {"big.png", "photo.jpg"}) {
    // Removes the record of the accepted run, so that a missing file afterwards proves the script
    // was not started.
    fs::remove(dir_ / "argv");
    EXPECT_EQ(run(claude, "look", (dir_ / name).string(), with_token).error(), backend::kPhotoRefused) << name;
    EXPECT_FALSE(fs::exists(dir_ / "argv")) << name << ": nothing starts";
  }
  // A folder cannot be read as a file, and this error is reported as a read failure, not as a
  // wrong format.
  EXPECT_TRUE(run(claude, "look", dir_.path().string(), with_token).error().starts_with("Could not read the attached photo: "));

  const auto refused = [] {
    return std::expected<backend::macos_auth::Credential, std::string>(std::unexpected(std::string("No sign-in.")));
  };
  EXPECT_EQ(run(claude, "hi", std::nullopt, refused).error(), "No sign-in.");
  // An exception from the lookup must become an ordinary error of the turn, and its "boom" does
  // not appear in the message.
  const auto thrown = []() -> std::expected<backend::macos_auth::Credential, std::string> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(run(claude, "hi", std::nullopt, thrown).error(), "Claude CLI's credential lookup stopped.");

  // The token is kept out of a failure's text too.
  put(dir_ / "code", "1");
  put(dir_ / "err", "denied for tok-123\n");
  EXPECT_EQ(run(claude, "hi", std::nullopt, with_token).error(),
            "'" + claude.program + "' exited with exit status: 1: denied for [redacted]");
}

TEST(ClaudeResult, TheLastResultEventDecides) {
  struct Case {
    std::string output;
    std::string want;  // "ok:<text>" or the refusal
  };
  // Beyond the order of events, the cases cover a carriage return before the newline, text after
  // the result that is not JSON, and an error with and without a message. A missing subtype fails
  // with the result's own text, and a number as result gives an empty reply.
  const std::vector<Case> cases = {
      {"{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"one\"}\n"
       "{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"two\"}\n",
       "ok:two"},
      {"{\"type\":\"result\",\"subtype\":\"success\",\"result\":\" a \"}\r\nnot json\n{\"type\":\"system\"}", "ok:a"},
      {"{\"type\":\"assistant\"}\n", "Claude returned no reply."},
      {"", "Claude returned no reply."},
      {"{\"type\":\"result\",\"is_error\":true,\"subtype\":\"success\",\"result\":\"\"}", "Claude could not answer."},
      {"{\"type\":\"result\",\"is_error\":true,\"subtype\":\"success\",\"result\":\"rate limit\"}", "rate limit"},
      {"{\"type\":\"result\",\"result\":\"no subtype\"}", "no subtype"},
      {"{\"type\":\"result\",\"subtype\":\"error_max_turns\"}", "Claude could not answer."},
      {"{\"type\":\"result\",\"subtype\":\"success\",\"result\":5}", "ok:"},
  };
  for (const Case& c : cases) {
    const auto got = backend::claude_result(c.output);
    // Success and refusal are folded into one string, so a reply that happens to match an error
    // text cannot pass for one.
    EXPECT_EQ(got ? "ok:" + *got : got.error(), c.want) << c.output;
  }
}

// Compares the whole line, which fixes the member order, the absence of spaces, the escaping of
// quotes and newlines, and the single newline at the end.
TEST(ClaudePhotoTurn, ExactBytes) {
  EXPECT_EQ(backend::claude_photo_turn("say \"hi\"\n", "\x89PNG"),
            R"({"message":{"content":[{"text":"say \"hi\"\n","type":"text"},{"source":{"data":")" +
                common::base64::encode("\x89PNG") +
                R"(","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},"type":"user"})" "\n");
}

}  // namespace
