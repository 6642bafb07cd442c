/*
 * Checks the client's line protocol in both directions: events written as JSON lines, and host
 * lines read back into a client input. The writer tests compare exact text, then push lines
 * through real pipes to see that concurrent emitters stay whole and that a closed output does not
 * end the process. The reader tests run tables of lines through read_client_input and compare
 * either the full error with its position or the sentence alone, then inspect accepted values
 * field by field. Expected texts are literal, so a change in wording, member order or column fails
 * here. One test feeds written skills back to the reader, which ties the two directions together.
 */
#include "common/host_protocol.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace common::message {
namespace {

// One row of the writer table: the name is printed when the row fails, and the line is the exact
// text expected, without a line feed, because write returns the bare JSON.
struct EventCase {
  const char* name;
  ClientEvent event;
  std::string line;
};

// Pins the wire form of each event. An absent detail, error or usage is written as null, whereas a
// bare phone reply leaves out its outcome and images altogether, so the two kinds of absence must
// not be swapped.
TEST(ClientEventWriter, WritesEveryKindAsOneExactLine) {
  // Only four fields are set; the remaining ones keep their defaults, which the task row below
  // expects as status Open, zero attempts, nulls and an empty history.
  Task task;
  task.task_id = "t";
  task.title = "T";
  task.description = "D";
  task.owner_role = "qa";
  const TaskAttachment image{"a.png", "image/png", 4, "ab"};
  // The usage row uses 18446744073709551615, the largest unsigned 64-bit value, so a writer that
  // went through a signed or floating type would fail.
  const std::vector<EventCase> cases = {
      {"server frame nests with its own type", ServerEvent{ServerMessage{Welcome{"u", 2, {"image-attachments"}}}},
       R"({"type":"Server","message":{"type":"Welcome","user_id":"u","protocol":2,"capabilities":["image-attachments"]}})"},
      {"state without detail", StateEvent{AgentState::Ready, std::nullopt},
       R"({"type":"State","state":"Ready","detail":null})"},
      {"failed state", StateEvent{AgentState::Failed, "Server closed."},
       R"({"type":"State","state":"Failed","detail":"Server closed."})"},
      {"error with line feeds stays on one line", ErrorEvent{"one\ntwo\r\n"},
       R"({"type":"Error","message":"one\ntwo\r\n"})"},
      {"diagnostic", DiagnosticEvent{"d"}, R"({"type":"Diagnostic","message":"d"})"},
      {"progress", ProgressEvent{"tool", "Reading."}, R"({"type":"Progress","stage":"tool","message":"Reading."})"},
      {"usage", UsageEvent{0, 18446744073709551615ull}, R"({"type":"Usage","used":0,"max":18446744073709551615})"},
      {"accepted delivery", DeliveryEvent{"r1", std::nullopt}, R"({"type":"Delivery","request_id":"r1","error":null})"},
      {"refused delivery", DeliveryEvent{"r1", "No."}, R"({"type":"Delivery","request_id":"r1","error":"No."})"},
      {"bare phone reply", PhoneReplyEvent{"hi", std::nullopt, {}}, R"({"type":"PhoneReply","content":"hi"})"},
      {"failed phone reply with an image", PhoneReplyEvent{"hi", ReplyOutcome::Failed, {image}},
       R"({"type":"PhoneReply","content":"hi","outcome":"failed","images":[{"filename":"a.png","mime_type":"image/png","byte_size":4,"sha256":"ab"}]})"},
      {"confirmation request", ConfirmationRequestEvent{"c1", Delegation::Retry, {"t1", "t2"}, "Retry two."},
       R"({"type":"ConfirmationRequest","request_id":"c1","action":"Retry","targets":["t1","t2"],"summary":"Retry two."})"},
      {"empty team progress", TeamProgressEvent{}, R"({"type":"TeamProgress","tasks":[]})"},
      {"team progress", TeamProgressEvent{{ProgressTask{"t", "T", "qa", ProgressState::InProgress, true}}},
       R"({"type":"TeamProgress","tasks":[{"id":"t","title":"T","role":"qa","state":"inProgress","waitingForOwner":true}]})"},
      {"schedule request", ScheduleRequestEvent{"s1", schedule::ListSchedules{}},
       R"({"type":"ScheduleRequest","request_id":"s1","request":{"action":"list"}})"},
      {"reply usage without counts", ReplyUsageEvent{model_provider::ProviderKind::OpenaiCompatible, "m", std::nullopt},
       R"({"type":"ReplyUsage","provider":"openai_compatible","model":"m","usage":null})"},
      {"reply usage", ReplyUsageEvent{model_provider::ProviderKind::Anthropic, "m", usage::TokenUsage{3, 4}},
       R"({"type":"ReplyUsage","provider":"anthropic","model":"m","usage":{"input_tokens":3,"output_tokens":4}})"},
      {"spend request", SpendRequestEvent{"p1"}, R"({"type":"SpendRequest","request_id":"p1"})"},
      {"task needs agent", TaskNeedsAgentEvent{"g", task},
       R"({"type":"TaskNeedsAgent","channel_id":"g","task":{"task_id":"t","title":"T","description":"D","owner_role":"qa","status":"Open","claimed_by":null,"attempts":0,"blocked_reason":null,"result":null,"history":[]}})"},
      {"agents request", AgentsRequestEvent{"a1"}, R"({"type":"AgentsRequest","request_id":"a1"})"},
  };
  // Collects the variant index of each event tried. Several rows may share a kind, hence a set and
  // not a counter.
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.event), c.line) << c.name;
    kinds.insert(c.event.index());
  }
  // Fails when a new alternative is added to ClientEvent without a row above, because the set then
  // stays smaller than the variant.
  EXPECT_EQ(kinds.size(), std::variant_size_v<ClientEvent>) << "every kind has a case";
}

// Reads everything written to a pipe once the writing end is closed.
std::string drain(int fd) {
  std::string all;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means that all writing ends are closed, and a negative result is an error; both end the
    // loop. While any copy of the writing end stays open, read blocks instead, so callers must
    // close theirs first.
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

// Eight threads share one writer, each with its own letter and body length, so a mixed or cut line
// can be told from a whole one by parsing it and comparing the body.
TEST(EventWriter, LinesFromConcurrentEmittersNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 300;
  std::string collected;
  // The reader has to run while the emitters write. Some 2400 lines of about 10 kB make roughly 25
  // MB, far more than a pipe holds, so writing first and reading afterwards would block for good.
  std::thread reader([&] { collected = drain(fds[0]); });
  {
    // The inner scope ends the writer's life before the descriptor it writes to is closed.
    EventWriter writer(fds[1]);
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop variable changes while the threads
      // run; the writer is shared by reference on purpose.
      emitters.emplace_back([&writer, t] {
        // Long lines (well over the pipe's atomic write size) so that unlocked writes would mix.
        const std::string body(10000 + t * 97, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesEach; ++i) writer.emit(ProgressEvent{std::to_string(t), body});
      });
    }
    // Joining here is required: destroying a joinable std::thread terminates the process, and the
    // threads still use the writer.
    for (auto& e : emitters) e.join();
  }
  ::close(fds[1]);
  // Returns only after the writing end was closed just above, since drain waits for end of file.
  // The join also makes it valid to read the collected text from this thread.
  reader.join();
  ::close(fds[0]);

  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < collected.size()) {
    const std::size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last line lacks its line feed";
    const std::string line = collected.substr(start, end - start);
    // Two lines mixed together would normally break the JSON here; a mix that still parsed would
    // be caught by the body comparison or the line count.
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed) << "line " << lines << " is not one whole event";
    // The stage carries the thread number, from which the expected body is rebuilt. Stage "3", for
    // example, must come with 10000 + 3 * 97 = 10291 letters "d".
    const int t = std::stoi(parsed->find("stage")->as_string());
    EXPECT_EQ(parsed->find("message")->as_string(), std::string(10000 + t * 97, static_cast<char>('a' + t)));
    ++lines;
    start = end + 1;
  }
  // Catches lines that were lost whole, which the checks inside the loop cannot see: 8 threads
  // times 300 lines gives 2400.
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLinesEach));
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process.
// Reaching the end of this test is therefore already part of the result.
TEST(EventWriter, AClosedOutputDropsLinesWithoutEndingTheProcess) {
  // SIGPIPE keeps its default action (ending the process) for this test.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EventWriter writer(fds[1]);
  // Repeated so that the writer is also tried after its first failed write, not just on it.
  for (int i = 0; i < 3; ++i) writer.emit(ErrorEvent{"nobody reads this"});
  // The raw line entry point must survive the closed pipe just as emit does.
  writer.emit_line("{}");
  ::close(fds[1]);

  // The signal was taken back, not left pending for the thread.
  sigset_t pending;
  // A SIGPIPE raised while it is blocked stays pending and would end the process as soon as it is
  // unblocked, so surviving the writes is not enough.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  // Puts the earlier handler back, since the signal action belongs to the whole process and would
  // carry over into later tests.
  std::signal(SIGPIPE, previous);
}

// Tries the shared standard output writer. This needs a process of its own, because redirecting
// and closing standard output here would silence the test runner.
TEST(EventWriter, StandardOutputClosedByTheHostDoesNotEndTheClient) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The host has gone: nobody reads the client's standard output any more.
    std::signal(SIGPIPE, SIG_DFL);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // These writes go to a pipe whose reading ends are all closed once the parent has closed its
    // own, so they can meet a broken pipe at any point in the run.
    for (int i = 0; i < 100; ++i) standard_output_events().emit(DiagnosticEvent{"still here"});
    ::close(STDOUT_FILENO);
    // A different failure from the loop above: the descriptor itself is now closed, so the write
    // fails as a bad descriptor and not as a broken pipe.
    standard_output_events().emit(StateEvent{AgentState::Exited, std::nullopt});
    ::_exit(7);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal fails here, and the message gives the signal number; the 0 is only a
  // filler for the case without a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // The child exits with 7 on its last line only, so this value shows that it got through both
  // kinds of failed write.
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(EventEnums, TextForms) {
  EXPECT_EQ(agent_state_text(AgentState::Exhausted), "Exhausted");
  EXPECT_EQ(json::write_compact(to_json(TaskWait::Worker)), R"("Worker")");
  EXPECT_EQ(json::write_compact(to_json(AgentState::Stopping)), R"("Stopping")");
}

// ---------------------------------------------------------------------------------------------
// Input lines.

std::string outcome(std::string_view line) {
  // Reduces a result to one string so that a table can hold accepted and refused lines alike. The
  // prefix keeps an error apart from a plain "ok".
  auto input = read_client_input(line);
  if (!input) return "error: " + input.error();
  return "ok";
}

// A line and the text expected for it. What that text holds depends on the test: the first table
// wants the prefix and position, the second the bare sentence.
struct LineCase {
  std::string line;
  std::string expected;
};

// Columns count the bytes read so far, including one that was only looked at. In the line with two
// objects the first ends at byte 18, a space follows, and the second brace is byte 20, which is
// the column reported.
TEST(ClientInputReader, RefusesBadLinesWithTheReaderTextAndPosition) {
  const std::string outcomes = "one of `NotNeeded`, `Approved`, `Denied`, `Expired`, `Unavailable`";
  const std::string skills = "one of `desktop_screenshot`, `visible_browser`, `web_search`, `windows_apps`, `plugins`";
  // The column shows how far reading got. A number in place of the request id is read first and
  // reported at 15, its own byte, while a list in place of the text is refused unopened at 25, the
  // byte before it. In the nesting row 76 bytes precede the first bracket, so column 201 is the
  // 125th bracket, at level 128.
  const std::vector<LineCase> cases = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{}", "error: missing field `request_id` at line 1 column 2"},
      {"[]", "error: invalid length 0, expected struct ClientInput with 9 elements at line 1 column 2"},
      {R"(["r",null,null,null,null,null,null,null,null,null])", "error: trailing characters at line 1 column 46"},
      {R"({"request_id":"r"} {"request_id":"r"})", "error: trailing characters at line 1 column 20"},
      {R"({"request_id":"r","text":null,"text":"x"})", "error: duplicate field `text` at line 1 column 36"},
      {R"({"request_id":"r","x":[1,2)", "error: EOF while parsing a list at line 1 column 26"},
      {R"("r")", R"(error: invalid type: string "r", expected struct ClientInput at line 1 column 3)"},
      {R"({"request_id":5})", "error: invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"request_id":"r","confirmation":{"request_id":"c","outcome":"approved"}})",
       "error: unknown variant `approved`, expected " + outcomes + " at line 1 column 71"},
      {R"({"request_id":"r","confirmation":{"request_id":"c"}})", "error: missing field `outcome` at line 1 column 51"},
      {R"({"request_id":"r","confirmation":{"request_id":"c","outcome":{}}})",
       "error: expected value at line 1 column 62"},
      {R"({"request_id":"r","agents":{"request_id":"a","agents":[{"name":"n","role":"r","provider":"p","skills":["windows_apps"],"in_home_team":true}]}})",
       "error: invalid type: unit variant, expected struct variant at line 1 column 117"},
      {R"({"request_id":"r","agents":{"request_id":"a","agents":[{"name":"n","role":"r","provider":"p","skills":[{"windows_apps":{"apps":[]}}],"in_home_team":true}]}})",
       "error: missing field `control` at line 1 column 130"},
      {R"({"request_id":"r","agents":{"request_id":"a","agents":[{"name":"n","role":"r","provider":"p","skills":["web"],"in_home_team":true}]}})",
       "error: unknown variant `web`, expected " + skills + " at line 1 column 108"},
      {R"({"request_id":"r","agents":{"request_id":"a","agents":[{"name":"n","role":"r","provider":"p","skills":[{"web_search":null,"visible_browser":null}],"in_home_team":true}]}})",
       "error: expected value at line 1 column 104"},
      {R"({"request_id":"r","agents":{"request_id":"a","agents":[{"name":"n","role":"r","provider":"p","skills":[]}]}})",
       "error: missing field `in_home_team` at line 1 column 105"},
      {R"({"request_id":"r","agents":{"request_id":"a","agents":[{"name":"n","role":"r","provider":"p","skills":null,"in_home_team":true}]}})",
       "error: invalid type: null, expected a sequence at line 1 column 106"},
      {R"({"request_id":"r","task_block":["g","t"]})",
       "error: invalid length 2, expected struct TaskBlock with 3 elements at line 1 column 40"},
      {R"({"request_id":"r","message":{"type":"JoinChannel"}})", "error: missing field `channel_id` at line 1 column 51"},
      {R"({"request_id":"r","message":{"type":"joinChannel","channel_id":"g"}})",
       "error: unknown variant `joinChannel`, expected one of `Request`, `RegisterAgent`, `SendMessage`, `SendImage`, "
       "`SendAttachment`, `ListAgents`, `JoinChannel`, `LeaveChannel`, `Typing`, `SetState`, `CreateTask`, "
       "`ClaimTask`, `EditTask`, `RetryTask`, `UpdateTaskStatus`, `HandoffTask`, `ListTasks`, `ListHistory` at line "
       "1 column 49"},
      {R"({"request_id":"r","message":{"type":6,"channel_id":"g"}})",
       "error: invalid type: integer `6`, expected variant identifier at line 1 column 37"},
      {R"({"request_id":"r","text":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "error: invalid type: sequence, expected a string at line 1 column 25"},
      // The spending answer is a plain record: a list in place of its request id is the wrong type.
      {R"({"request_id":"r","spend":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "error: invalid type: sequence, expected a string at line 1 column 27"},
      // Members kept beside the outcome's tag count towards the nesting limit (levels 4 to 128).
      {R"({"request_id":"r","spend":{"request_id":"p","outcome":{"kind":"allowed","x":)" + std::string(125, '[') +
           std::string(125, ']') + "}}}",
       "error: recursion limit exceeded at line 1 column 201"},
      {R"({"request_id":"r","spend":{"request_id":"p","outcome":{"kind":"Allowed"}}})",
       "error: unknown variant `Allowed`, expected one of `allowed`, `limit_reached`, `unavailable` at line 1 "
       "column 71"},
      // A fault in the kept members has no place of its own: it takes the end of the outcome.
      {R"({"request_id":"r","spend":{"request_id":"p","outcome":{"kind":"limit_reached","limit_usd":5}}})",
       "error: missing field `spent_usd` at line 1 column 93"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.expected) << c.line;
}

// The sentences of the nested records, without their positions (the table above checks those).
TEST(ClientInputReader, NamesEachRecordInItsSentences) {
  // Cuts at the last " at line ", so that the same words inside a quoted input value would not
  // shorten the sentence.
  auto message_of = [](const std::string& line) {
    auto input = read_client_input(line);
    if (input) return std::string("ok");
    return input.error().substr(0, input.error().rfind(" at line "));
  };
  // Opens the root, the answer and its list of agents; a row that uses it must add the agents and
  // close with "]}}".
  const std::string agent_head = R"({"request_id":"r","agents":{"request_id":"a","agents":[)";
  // Goes on into the skills of one agent, so its rows close with "]}]}}". The skills come last,
  // after the other required fields, so a fault in them is not hidden behind a missing field.
  const std::string skill_head = agent_head + R"({"name":"n","role":"r","provider":"p","in_home_team":true,"skills":[)";
  // Most records may be written as an object or as a positional list. A short list is refused with
  // its length and the number of elements wanted, while unknown members are skipped in some
  // records and refused in others, such as the repeat rules.
  const std::vector<LineCase> cases = {
      {R"({"request_id":"r","confirmation":"c"})", R"(invalid type: string "c", expected struct ConfirmationAnswer)"},
      {R"({"request_id":"r","confirmation":["c"]})", "invalid length 1, expected struct ConfirmationAnswer with 2 elements"},
      {R"({"request_id":"r","confirmation":["c","Expired"],"extra":1})", "ok"},
      {R"({"request_id":"r","confirmation":{"request_id":"c","outcome":"Unavailable","note":[1]}})", "ok"},
      {R"({"request_id":"r","confirmation":{"request_id":"c","outcome":{"Approved":true}}})",
       "invalid type: boolean `true`, expected unit"},
      {R"({"request_id":"r","agents":7})", "invalid type: integer `7`, expected struct AgentsAnswer"},
      {R"({"request_id":"r","agents":["a"]})", "invalid length 1, expected struct AgentsAnswer with 2 elements"},
      {R"({"request_id":"r","agents":{"request_id":"a","agents":[]}})", "ok"},
      {agent_head + R"(null]}})", "invalid type: null, expected struct SavedAgent"},
      {agent_head + R"(["n","r","p",[]]]}})", "invalid length 4, expected struct SavedAgent with 5 elements"},
      {agent_head + R"(["n","r","p",[],"yes"]]}})", R"(invalid type: string "yes", expected a boolean)"},
      {skill_head + R"({"windows_apps":5}]}]}})", "invalid type: integer `5`, expected struct variant Skill::WindowsApps"},
      {skill_head + R"({"windows_apps":[["a"]]}]}]}})",
       "invalid length 1, expected struct variant Skill::WindowsApps with 2 elements"},
      {skill_head + R"({"plugins":[]}]}]}})", "invalid length 0, expected struct variant Skill::Plugins with 1 element"},
      {skill_head + R"({"plugins":"p"}]}]}})", R"(invalid type: string "p", expected struct variant Skill::Plugins)"},
      {skill_head + R"({"plugins":{"plugins":["a",1]}}]}]}})", "invalid type: integer `1`, expected a string"},
      {skill_head + R"({"web_search":{}}]}]}})", "invalid type: map, expected unit"},
      {skill_head + R"(3]}]}})", "expected value"},
      {R"({"request_id":"r","task_block":{"channel_id":"g","task_id":"t"}})", "missing field `reason`"},
      {R"({"request_id":"r","task_block":true})", "invalid type: boolean `true`, expected struct TaskBlock"},
      {R"({"request_id":"r","schedule":"s"})", R"(invalid type: string "s", expected struct ScheduleAnswer)"},
      {R"({"request_id":"r","schedule":["s"]})", "invalid length 1, expected struct ScheduleAnswer with 2 elements"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":{"outcome":5}}})",
       "invalid type: integer `5`, expected variant identifier"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":[]}})", "missing field `outcome`"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":{"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"week","day":"monday","time":5}}]}}})",
       "invalid type: integer `5`, expected struct ClockTime"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":{"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"week","hour":1}}]}}})",
       "unknown field `hour`, expected `day` or `time`"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":{"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"hours","at":1}}]}}})",
       "unknown field `at`, expected `hours`"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":{"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":"daily"}]}}})",
       R"(invalid type: string "daily", expected internally tagged enum Repeat)"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":{"outcome":"done","schedules":["a"]}}})",
       R"(invalid type: string "a", expected struct Schedule)"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":{"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":["once"]}]}}})",
       "invalid length 0, expected struct variant Repeat::Once with 1 element"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":["refused"]}})",
       "invalid length 0, expected struct variant ScheduleOutcome::Refused with 1 element"},
      {R"({"request_id":"r","schedule":{"request_id":"s","outcome":{"outcome":"refused","reason":"x","more":[]}}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.line), c.expected) << c.line;
}

// Covers accepted lines: the smallest object, the positional form, very deep unknown members, and
// a line with all nine members filled.
TEST(ClientInputReader, ReadsLinesAndSkipsUnknownMembersOfAnyDepth) {
  auto bare = read_client_input(R"({"request_id":"r1"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->request_id, "r1");
  EXPECT_FALSE(bare->text || bare->message || bare->context || bare->confirmation || bare->schedule || bare->spend ||
               bare->task_block || bare->agents);

  // One element is enough, because the members after the request id are optional; an empty list is
  // refused in the table above.
  auto array = read_client_input(R"(["r2"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->request_id, "r2");

  // An unknown member is not held to the nesting limit that applies to members that are kept. At
  // 200000 levels, a skip that recursed once per level would risk running out of stack.
  const std::string deep = R"({"request_id":"r","unknown":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto skipped = read_client_input(deep);
  ASSERT_TRUE(skipped) << skipped.error();
  // Inside a nested record too: the spending answer skips its unknown members unread.
  const std::string deep_in_answer = R"({"request_id":"r","spend":{"note":)" + std::string(500, '[') +
                                     std::string(500, ']') + R"(,"request_id":"p","outcome":["allowed"]}})";
  // The request id and outcome stand after the skipped member, so this also shows that reading
  // resumes at the right byte.
  auto answer = read_client_input(deep_in_answer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->spend->request_id, "p");

  // Members are deliberately out of order: the text comes before the request id, and the channel
  // id before the message type that decides how it is read. The line also ends in a space, which
  // must not count as trailing characters.
  auto full = read_client_input(
      R"({"text":"hello","request_id":"r","message":{"channel_id":"g","type":"JoinChannel"},"context":"c",)"
      R"("confirmation":{"request_id":"c1","outcome":{"Denied":null}},)"
      R"("schedule":{"request_id":"s1","outcome":{"outcome":"refused","reason":"No."}},)"
      R"("spend":{"request_id":"p","outcome":{"kind":"allowed"}},)"
      R"("task_block":{"channel_id":"g","task_id":"t","reason":"why"},)"
      R"("agents":{"request_id":"a","agents":[{"name":"n","role":"qa","provider":"p","in_home_team":false,)"
      R"("skills":["web_search",{"web_search":null},{"plugins":{"plugins":[]}},{"windows_apps":[["x"],true]}]}]}} )");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->text, "hello");
  EXPECT_EQ(*full->message, ClientMessage{JoinChannel{"g"}});
  EXPECT_EQ(full->context, "c");
  EXPECT_EQ(*full->confirmation, (ConfirmationAnswer{"c1", ConfirmationOutcome::Denied}));
  EXPECT_EQ(*full->schedule, (schedule::ScheduleAnswer{"s1", schedule::ScheduleRefused{"No."}}));
  EXPECT_EQ(*full->spend, (usage::SpendAnswer{"p", usage::SpendOutcome{usage::SpendOutcome::Allowed{}}}));
  EXPECT_EQ(*full->task_block, (TaskBlock{"g", "t", "why"}));
  // Has to stop the test on failure, since the first agent is indexed below.
  ASSERT_EQ(full->agents->agents.size(), 1u);
  // The first two entries are the same skill written as a bare name and as an object with null;
  // the last comes from a positional list.
  const std::vector<Skill> skills = {WebSearchSkill{}, WebSearchSkill{}, PluginsSkill{{}}, WindowsAppsSkill{{"x"}, true}};
  EXPECT_EQ(full->agents->agents[0].skills, skills);

  // An explicit null reads the same as a member left out.
  auto null_message = read_client_input(R"({"request_id":"r","message":null})");
  ASSERT_TRUE(null_message);
  EXPECT_FALSE(null_message->message);
}

// Skills without data are written as bare names, those with data as an object with one member.
TEST(Skill, WrittenValuesReadBackTheSame) {
  const std::vector<Skill> skills = {DesktopScreenshotSkill{}, VisibleBrowserSkill{}, WebSearchSkill{},
                                     WindowsAppsSkill{{"a", "b"}, true}, PluginsSkill{{"p"}}};
  const std::string written = json::write_compact(to_json(skills));
  EXPECT_EQ(written,
            R"(["desktop_screenshot","visible_browser","web_search",{"windows_apps":{"apps":["a","b"],"control":true}},{"plugins":{"plugins":["p"]}}])");
  // The written text is spliced in unchanged, so the reader sees exactly what the writer produced.
  auto input = read_client_input(R"({"request_id":"r","agents":{"request_id":"a","agents":[{"name":"n","role":"r","provider":"p","skills":)" +
                                 written + R"(,"in_home_team":true}]}})");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->agents->agents[0].skills, skills);
}

// The limit is 64000 characters inclusive, tried on both sides, and one refusal text serves both
// an oversized context and a forbidden character.
TEST(ValidateContext, CountsCharactersAndRefusesNul) {
  const std::string refusal = "Shared conversation is too large or contains invalid characters.";
  EXPECT_TRUE(validate_context(""));
  EXPECT_TRUE(validate_context(std::string(64000, 'a')));
  EXPECT_EQ(validate_context(std::string(64001, 'a')).error(), refusal);
  std::string wide;
  // Comes to 256000 bytes but only 64000 characters, so a limit counted in bytes would wrongly
  // refuse it.
  for (int i = 0; i < 64000; ++i) wide += "\xF0\x9F\x98\x80";  // 4 bytes each
  EXPECT_TRUE(validate_context(wide));
  // The length is given explicitly because building the string from the literal alone would stop
  // at the NUL and leave just "a".
  EXPECT_EQ(validate_context(std::string("a\0b", 3)).error(), refusal);
  // The escape decodes to a real NUL, which the reader accepts. Refusing it is left to
  // validate_context, so a caller has to run that check on the context it has read.
  auto escaped = read_client_input(R"({"request_id":"r","context":"x\u0000y"})");
  ASSERT_TRUE(escaped);
  EXPECT_FALSE(validate_context(*escaped->context));
}

}  // namespace
}  // namespace common::message
