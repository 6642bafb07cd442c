/*
 * Checks the reading of an exec turn by feeding hand-written JSON event lines to an EventReader
 * and comparing its result and progress reports with exact texts. The helper read() plays the
 * pipe: it cuts the output into chunks, collects the reports and returns either the reading state
 * or the refusal. Tests of whole turns then call finish() on that state, while the activity table
 * goes round the reader and gives single parsed events to activity(). The tables for finish(),
 * activity() and the line bounds hold one input and its full expected text per row. Standard error
 * is covered apart, by feeding DiagnosticReader directly.
 */
#include "client/backend/exec_turn.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace exec = client::backend::exec_turn;
namespace json = common::json;

namespace {

using Reports = std::vector<std::pair<std::string, std::string>>;

// Reads `output` in chunks of `chunk` bytes, as the turn reads the pipe.
struct Read {
  // Either the state that end() gave or the first refusal, from feed() or end().
  std::expected<exec::ExecTurn, std::string> turn;
  // Filled while the bytes are fed, so reports given before a refusal are still here.
  Reports reports;
};

// Feeds the output piece by piece and stops at the first refusal, because a reader that has failed
// must not be fed again. With 20 bytes and a chunk of 7 the pieces are 7, 7 and 6 bytes long,
// since substr shortens the last one. An empty output goes straight to end(). `chunk` must not be
// 0, or the loop would never advance.
Read read(const std::string& output, exec::Reading reading = {}, std::size_t chunk = 8192) {
  // Declared before the reader because the progress callback holds a reference to it.
  Read result{exec::ExecTurn{}, {}};
  exec::EventReader reader(reading, [&](const std::string& phase, const std::string& detail) {
    result.reports.emplace_back(phase, detail);
  });
  for (std::size_t at = 0; at < output.size(); at += chunk) {
    if (auto fed = reader.feed(std::string_view(output).substr(at, chunk)); !fed) {
      result.turn = std::unexpected(fed.error());
      return result;
    }
  }
  result.turn = reader.end();
  return result;
}

// Ends each event with a line feed, the last one too; a test of an unfinished last line has to
// build its output itself.
std::string lines(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e + "\n";
  return out;
}

const std::string kStarted = R"({"type":"thread.started","thread_id":"th-1"})";
const std::string kCompleted = R"({"type":"turn.completed","usage":{"input_tokens":3}})";
// The text goes into the JSON as it stands, so a quote or a backslash in it must already be
// escaped by the caller.
std::string message(const std::string& text) {
  return R"({"type":"item.completed","item":{"type":"agent_message","text":")" + text + R"("}})";
}

TEST(ExecTurn, ACompletedTurnGivesTheThreadAndTheLastMessage) {
  const auto r = read(lines({kStarted, message("first"), message("second"), kCompleted}));
  ASSERT_TRUE(r.turn.has_value()) << r.turn.error();
  const auto finished = r.turn->finish(std::nullopt);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->first, "th-1");
  EXPECT_EQ(finished->second, "second");
  // Both messages are reported although only the second becomes the reply. There is no "session"
  // report here: that one is expected in the guarded reading.
  const Reports want = {{"connected", "Codex session connected"},
                        {"writing", "Preparing the response text"},
                        {"writing", "Preparing the response text"},
                        {"usage", R"({"input_tokens":3})"},
                        {"finishing", "Response complete; delivering to the channel"}};
  EXPECT_EQ(r.reports, want);
}

// Covers how finish() decides. The last of "turn.completed" and "turn.failed" settles whether the
// turn counts as completed, and only a completed turn is then judged by its session id and reply.
TEST(ExecTurn, FinishRefusals) {
  const std::string failed = R"({"type":"turn.failed","error":{"message":"quota","additionalDetails":"try later"}})";
  struct Case {
    const char* what;
    std::vector<std::string> events;
    std::optional<std::string> resumed;
    // The "ok:" prefix keeps a delivered reply apart from a refusal that happens to have the same
    // words.
    std::string want;  // the refusal, or "ok:<reply>"
  };
  // Order matters in several rows. A failure followed by a completion gives the reply, although an
  // error was recorded on the way; the same events the other way round give the failure sentence.
  // A second "thread.started" whose id is the number 5 removes the earlier "th-1" instead of
  // leaving it, so the turn ends without a session id.
  const std::vector<Case> cases = {
      {"no completion, no error", {kStarted, message("hi")}, std::nullopt, "Codex stopped before completing the turn"},
      {"failed with details", {kStarted, failed}, std::nullopt, "quota\ntry later"},
      {"failed then completed", {kStarted, failed, message("hi"), kCompleted}, std::nullopt, "ok:hi"},
      {"completed then failed", {kStarted, message("hi"), kCompleted, failed}, std::nullopt, "quota\ntry later"},
      {"failed without an error member", {kStarted, R"({"type":"turn.failed","message":"whole"})"}, std::nullopt,
       "whole"},
      {"details equal to the message",
       {R"({"type":"turn.failed","error":{"message":"x","additionalDetails":"x"}})"}, std::nullopt, "x"},
      {"blank details", {R"({"type":"turn.failed","error":{"message":"x","additionalDetails":"  "}})"}, std::nullopt,
       "x"},
      {"no message", {R"({"type":"turn.failed","error":{}})"}, std::nullopt, "Codex turn failed"},
      {"an error event", {kStarted, R"({"type":"error","message":"reconnecting"})"}, std::nullopt, "reconnecting"},
      {"no session", {message("hi"), kCompleted}, std::nullopt, "Codex returned no session ID"},
      {"another session resumed", {kStarted, message("hi"), kCompleted}, std::string("th-0"),
       "Codex resumed a different session than requested"},
      {"the session resumed", {kStarted, message("hi"), kCompleted}, std::string("th-1"), "ok:hi"},
      {"a blank reply", {kStarted, message("   "), kCompleted}, std::nullopt, "Codex returned no chat message"},
      {"no reply", {kStarted, kCompleted}, std::nullopt, "Codex returned no chat message"},
      {"a non-text thread id clears it", {kStarted, R"({"type":"thread.started","thread_id":5})", message("hi"), kCompleted},
       std::nullopt, "Codex returned no session ID"},
  };
  for (const Case& c : cases) {
    const auto r = read(lines(c.events));
    // Each row must get through the reader unrefused, since the refusals listed here belong to
    // finish(). An event that reports a failure is still valid output.
    ASSERT_TRUE(r.turn.has_value()) << c.what << ": " << r.turn.error();
    const auto finished = r.turn->finish(c.resumed);
    EXPECT_EQ(finished ? "ok:" + finished->second : finished.error(), c.want) << c.what;
  }
}

// Pins the phase and the wording for each event, and the events that give no report: unknown item
// types, a missing item, a type that is not text, and "turn.failed", whose sentence reaches the
// user through finish().
TEST(ExecTurn, ActivityTable) {
  struct Case {
    std::string event;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<Case> cases = {
      {R"({"type":"turn.started"})", P{"working", "Preparing response"}},
      {R"({"type":"error"})", P{"waiting", "Codex reported a connection issue; waiting for recovery"}},
      {R"({"type":"item.started","item":{"type":"todo_list"}})", P{"working", "Updating the work plan"}},
      {R"({"type":"item.updated","item":{"type":"plan"}})", P{"working", "Updating the work plan"}},
      {R"({"type":"item.started","item":{"type":"reasoning"}})", P{"working", "Analyzing the request"}},
      {R"({"type":"item.started","item":{"type":"web_search"}})", P{"researching", "Searching the web"}},
      {R"({"type":"item.completed","item":{"type":"web_search"}})",
       P{"researching", "Web search finished; reviewing results"}},
      {R"({"type":"item.started","item":{"type":"file_change"}})", P{"tool", "Updating workspace files"}},
      {R"({"type":"item.completed","item":{"type":"file_change","status":"failed"}})", P{"tool", "File update failed"}},
      {R"({"type":"item.completed","item":{"type":"file_change"}})", P{"tool", "File updates finished"}},
      {R"({"type":"item.started","item":{"type":"command_execution"}})", P{"tool", "Running a command"}},
      {R"({"type":"item.completed","item":{"type":"command_execution","status":"completed","exit_code":0}})",
       P{"tool", "Command finished; continuing response"}},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":-1}})",
       P{"tool", "Command failed; checking the result"}},
      {R"({"type":"item.updated","item":{"type":"command_execution","exit_code":2}})",
       P{"tool", "Command failed; checking the result"}},
      {R"({"type":"item.started","item":{"type":"mcp_tool_call","tool":"browse"}})", P{"tool", "Using tool: browse"}},
      {R"({"type":"item.completed","item":{"type":"dynamic_tool_call"}})", P{"tool", "Tool finished: external tool"}},
      {R"({"type":"item.completed","item":{"type":"mcp_tool_call","status":"failed","tool":"a\u0007b"}})",
       P{"tool", "Tool failed: ab"}},
      {R"({"type":"item.started","item":{"type":"mcp_tool_call","tool":")" + std::string(130, 'n') + R"("}})",
       P{"tool", "Using tool: " + std::string(120, 'n')}},
      {R"({"type":"item.started","item":{"type":"agent_message"}})", P{"writing", "Preparing the response text"}},
      {R"({"type":"item.started","item":{"type":"something_new"}})", std::nullopt},
      {R"({"type":"item.started"})", std::nullopt},
      {R"({"type":"item.started","item":{"type":7}})", std::nullopt},
      {R"({"type":"turn.failed"})", std::nullopt},
      {R"({"kind":"turn.started"})", std::nullopt},
  };
  for (const Case& c : cases) {
    // value() throws when a row is not valid JSON, so a typing error in the table cannot pass as
    // an event without a report.
    EXPECT_EQ(exec::activity(json::parse(c.event).value()), c.want) << c.event;
  }
}

TEST(ExecTurn, LinesAreBoundedAndChecked) {
  const std::string prefix = R"({"type":"item.completed","item":{"type":"mcp_tool_call","tool":"shot","text":")";
  // The head is 64 bytes for message_head and the tail 4, so a line of 2,097,152 bytes gets
  // 2,097,084 letters of padding. `length` must be at least head plus tail, because the
  // subtraction is unsigned and would wrap.
  const auto padded = [](const std::string& head, std::size_t length) {
    // A JSON event line of exactly `length` bytes, its line feed included.
    const std::string tail = "\"}}\n";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  const std::string message_head = R"({"type":"item.completed","item":{"type":"agent_message","text":")";
  const std::string valid = lines({kStarted, kCompleted});
  struct Case {
    const char* what;
    std::string output;
    exec::Reading reading;
    std::string want;  // "ok" or the refusal
  };
  // The line feed counts towards the bound. The third row builds a line one byte too long and cuts
  // off its line feed, which leaves exactly kLineBytes and is accepted. The 3,000,000-byte lines
  // lie between kLineBytes and kImageToolLineBytes, so they pass only as tool events with
  // image_tool on and guarded off. In the last row each line is within the line bound, but
  // 1,500,000 + 700,000 = 2,200,000 exceeds kGuardedTotalBytes.
  const std::vector<Case> cases = {
      {"a message line of exactly the bound", padded(message_head, exec::kLineBytes) + valid, {}, "ok"},
      {"one byte more", padded(message_head, exec::kLineBytes + 1) + valid, {}, "Codex event line exceeded its bounded size"},
      {"the last line without its line feed at the bound",
       valid + padded(message_head, exec::kLineBytes + 1).substr(0, exec::kLineBytes), {}, "ok"},
      {"a 3 MB tool line with an image tool", padded(prefix, 3'000'000) + valid, {.image_tool = true}, "ok"},
      {"a 3 MB message line with an image tool", padded(message_head, 3'000'000) + valid, {.image_tool = true},
       "Oversized non-tool Codex event; only native-image tool events receive the larger bound."},
      {"a 3 MB tool line without one", padded(prefix, 3'000'000) + valid, {}, "Codex event line exceeded its bounded size"},
      {"a 3 MB tool line, guarded", padded(prefix, 3'000'000) + valid, {.guarded = true, .image_tool = true},
       "Codex event line exceeded its bounded size"},
      {"blank lines are skipped", "\n   \n" + valid + "\n", {}, "ok"},
      {"one bad line among good ones", kStarted + "\n{not json\nnot json\n" + kCompleted + "\n", {},
       "Codex returned an invalid JSON event"},
      {"a line that is not UTF-8", kStarted + "\n\"\xff\"\n", {}, "stream did not contain valid UTF-8"},
      {"guarded: the whole output is bounded", padded(message_head, 1'500'000) + padded(message_head, 700'000), {.guarded = true},
       "Provider output limit exceeded"},
  };
  for (const Case& c : cases) {
    const auto r = read(c.output, c.reading);
    EXPECT_EQ(r.turn ? std::string("ok") : r.turn.error(), c.want) << c.what;
  }
}

TEST(ExecTurn, GuardedReadingAdmitsOnlyReasoningPlansAndMessages) {
  const exec::Reading guarded{.guarded = true};
  for (const std::string kind : {"command_execution", "web_search", "plan", "file_change"}) {
    const auto r = read(lines({kStarted, R"({"type":"item.started","item":{"type":")" + kind + R"("}})"}), guarded);
    ASSERT_FALSE(r.turn.has_value()) << kind;
    EXPECT_EQ(r.turn.error(), "Unsafe Office provider output: unsupported item " + kind +
                                  "; review uncertain effects before any retry");
  }
  // An item without a type is refused too, under the name "unknown", so leaving the type out does
  // not get an item past the check.
  const auto unnamed = read(lines({R"({"type":"item.started","item":{}})"}), guarded);
  EXPECT_EQ(unnamed.turn.error(),
            "Unsafe Office provider output: unsupported item unknown; review uncertain effects before any retry");
  // The refusal quotes at most 80 characters of the item type, here 80 of 100, which keeps the
  // sentence short whatever the program sends.
  const auto long_kind = read(lines({R"({"type":"item.started","item":{"type":")" + std::string(100, 'k') + R"("}})"}),
                              guarded);
  EXPECT_EQ(long_kind.turn.error(), "Unsafe Office provider output: unsupported item " + std::string(80, 'k') +
                                        "; review uncertain effects before any retry");

  // An error item is a notice and the state's error, nothing more; the session is reported.
  const auto r = read(lines({kStarted, R"({"type":"item.completed","item":{"type":"error","message":"rate limited"}})",
                             R"({"type":"item.started","item":{"type":"reasoning"}})", message("done"), kCompleted}),
                      guarded);
  ASSERT_TRUE(r.turn.has_value()) << r.turn.error();
  // The error stays in the state after "turn.completed". It does not spoil the turn: finish()
  // below still returns the reply.
  EXPECT_EQ(r.turn->error, "Codex provider diagnostic: rate limited");
  // The guarded reading reports the session id itself, ahead of the "connected" report for the
  // same event.
  const Reports want = {{"session", "th-1"},
                        {"connected", "Codex session connected"},
                        {"provider_notice", "Codex provider diagnostic: rate limited"},
                        {"working", "Analyzing the request"},
                        {"writing", "Preparing the response text"},
                        {"usage", R"({"input_tokens":3})"},
                        {"finishing", "Response complete; delivering to the channel"}};
  EXPECT_EQ(r.reports, want);
  EXPECT_EQ(r.turn->finish(std::nullopt).value().second, "done");
}

TEST(ExecTurn, ChunkBoundariesDoNotMatter) {
  // The accented letter takes two bytes in UTF-8, so chunks of one byte split it. The text must
  // therefore be judged by whole lines, not by chunks.
  const std::string output = lines({kStarted, message("h\u00e9llo"), kCompleted});
  for (std::size_t chunk : {1, 2, 7, 8192}) {
    const auto r = read(output, {}, chunk);
    ASSERT_TRUE(r.turn.has_value()) << chunk;
    EXPECT_EQ(r.turn->finish(std::nullopt).value().second, "h\u00e9llo") << chunk;
  }
}

TEST(ExecTurnDiagnostics, TailAndLines) {
  exec::DiagnosticReader tail(false);
  std::string all;
  // One hundred chunks of 1,000 bytes make 100,000, so the first 34,464 must be dropped. That cut
  // falls 464 bytes into the chunk with i = 34, which shows that the tail is kept by bytes and not
  // by whole chunks.
  for (int i = 0; i < 100'000 / 1000; ++i) {
    const std::string chunk(1000, static_cast<char>('a' + i % 26));
    all += chunk;
    ASSERT_TRUE(tail.feed(chunk).has_value());
  }
  EXPECT_EQ(tail.bytes(), all.substr(all.size() - 65'536));

  exec::DiagnosticReader lines_reader(false);
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(lines_reader.feed(text).has_value());
  std::string want;
  for (int i = 6; i <= 25; ++i) want += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(lines_reader.last_lines(20), want);
  // With nothing fed, the result is an empty string and not an error.
  EXPECT_EQ(exec::DiagnosticReader(false).last_lines(20), "");

  exec::DiagnosticReader guarded(true);
  // A stream of exactly the bound is accepted and the next single byte is refused, so the count
  // runs on across calls of feed().
  EXPECT_TRUE(guarded.feed(std::string(exec::kGuardedTotalBytes, 'x')).has_value());
  EXPECT_EQ(guarded.feed("y").error(), "Provider output limit exceeded");
}

}  // namespace
