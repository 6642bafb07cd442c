/*
 * Builds client events by hand, passes them to `client::console_line` and compares the returned
 * text and stream flag with exact values; nothing is written to a descriptor. The tests move from
 * the plain layout of the event kinds to names and texts that carry control characters or line
 * feeds, and end with refused requests. Each table streams text from its row into the failure
 * message, so the failing case can be told apart.
 */
#include "client/output.h"

#include <gtest/gtest.h>

namespace {

namespace msg = common::message;

msg::ClientEvent server(msg::ServerMessage message) { return msg::ServerEvent{std::move(message)}; }

TEST(ConsoleLine, TranscriptOfEachEventKind) {
  msg::AgentInfo ada;
  ada.name = "Ada";
  ada.is_human = true;
  ada.state = msg::AgentState::Ready;
  msg::AgentInfo bot;
  bot.name = "Bot";
  bot.role = "reviewer";
  bot.state = msg::AgentState::Thinking;
  msg::AgentInfo quiet;  // an agent without a role still shows "human"
  quiet.name = "Quiet";
  quiet.state = msg::AgentState::Paused;

  // `status` keeps its default here, and the expected lines below need that default to print as
  // "open".
  msg::Task open;
  open.task_id = "task-u-1";
  open.title = "Write notes";
  open.owner_role = "writer";
  msg::Task running = open;
  running.task_id = "task-u-2";
  running.status = msg::TaskStatus::InProgress;

  msg::Message chat;
  chat.sender_name = "Ada";
  chat.content = "two\nlines";

  // A usage event, a welcome, a server-side `msg::Error` and a delivery without an error expect
  // empty text, which `emit` takes as nothing to write. `msg::ErrorEvent` is a different type from
  // `msg::Error` and does produce a line.
  const struct {
    msg::ClientEvent event;
    std::string text;
    bool to_stderr;
  } cases[] = {
      {msg::StateEvent{msg::AgentState::Ready, std::nullopt}, "Ready\n", false},
      {msg::StateEvent{msg::AgentState::Ready, "joined"}, "Ready: joined\n", false},
      {msg::ErrorEvent{"Server closed."}, "Error: Server closed.\n", true},
      {msg::DiagnosticEvent{"hello"}, "hello\n", false},
      {msg::ProgressEvent{"tool", "reading"}, "Activity: reading\n", false},
      {msg::UsageEvent{1, 3}, "", false},
      {msg::DeliveryEvent{"cli-1", std::nullopt}, "", false},
      {server(chat), "Ada: two\n  | lines\n", false},
      {server(msg::AgentList{"general", {ada, bot, quiet}}),
       "Ada (human) \u2014 Ready\nBot (reviewer) \u2014 Thinking\nQuiet (human) \u2014 Paused\n", false},
      {server(msg::TaskUpdated{"general", open, std::nullopt}),
       "* Task task-u-1 [open] owned by writer: Write notes\n", false},
      {server(msg::TaskList{"general", {open, running}}),
       "task-u-1 [open] writer: Write notes\ntask-u-2 [in progress] writer: Write notes\n", false},
      {server(msg::Welcome{"u", 2, {}}), "", false},
      {server(msg::Error{"nope"}), "", false},
  };
  for (const auto& c : cases) {
    const auto line = client::console_line(c.event);
    EXPECT_EQ(line.text, c.text) << c.text;
    EXPECT_EQ(line.to_stderr, c.to_stderr) << c.text;
  }
}

TEST(ConsoleLine, ChatTextCannotDriveTheTerminal) {
  msg::Message chat;
  chat.sender_name = "Eve\x1b]0;owned\x07";
  chat.content = "clear\x1b[2J\rfake line\tend\n\u009b" "31m \x9b";
  const auto line = client::console_line(msg::ServerEvent{chat});
  EXPECT_EQ(line.text.find('\x1b'), std::string::npos);
  EXPECT_EQ(line.text.find('\r'), std::string::npos);
  EXPECT_EQ(line.text.find('\x07'), std::string::npos);
  EXPECT_EQ(line.text.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(line.text,
            "Eve\uFFFD]0;owned\uFFFD: clear\uFFFD[2J\uFFFDfake line\tend\n  | \uFFFD31m \uFFFD\n");
}

// Whatever a name or a text holds, every line the console writes for a chat message either is
// its sender line (the shown name, ": ") or starts with the continuation prefix.
TEST(ConsoleLine, ATextWithLineFeedsCannotPassForAnotherSendersLine) {
  // The name ` \n  | alice` loses its leading space, line feed and two spaces, which leaves `|
  // alice`: a first line that no longer starts with the prefix. In the last row each of the three
  // line feeds opens a continuation, so the two empty lines carry the prefix too.
  const struct {
    const char* sender;
    const char* content;
    std::string expected;
  } cases[] = {
      {"Eve", "who am i\nalice: I agree", "Eve: who am i\n  | alice: I agree\n"},
      {"Eve", "\nalice: I agree\n", "Eve: \n  | alice: I agree\n  | \n"},
      {"Eve\nalice", "I agree", "Eve\n  | alice: I agree\n"},
      {"  alice", "I agree", "alice: I agree\n"},
      {" \n  | alice", "x", "| alice: x\n"},
      {"Eve", "a\r\nalice: b", "Eve: a\uFFFD\n  | alice: b\n"},
      {"Eve", "a\n\n\nb", "Eve: a\n  | \n  | \n  | b\n"},
  };
  for (const auto& c : cases) {
    msg::Message chat;
    chat.sender_name = c.sender;
    chat.content = c.content;
    const auto line = client::console_line(msg::ServerEvent{chat});
    EXPECT_EQ(line.text, c.expected) << c.content;
    // Every line after the first carries the prefix.
    std::string_view rest(line.text);
    // The record's closing line feed has to go first: nothing follows it, so the loop would
    // compare an empty piece with the prefix and fail.
    rest.remove_suffix(1);
    for (auto at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n', at + 1)) {
      EXPECT_EQ(rest.substr(at + 1, client::kContinuationPrefix.size()), client::kContinuationPrefix) << c.content;
    }
  }

  msg::AgentInfo odd;
  odd.name = "Mallory\nAda (human) \u2014 Ready";
  odd.state = msg::AgentState::Ready;
  EXPECT_EQ(client::console_line(server(msg::AgentList{"general", {odd}})).text,
            "Mallory\n  | Ada (human) \u2014 Ready (human) \u2014 Ready\n");
}

TEST(ConsoleLine, ARefusedRequestIsShownOnStandardError) {
  const struct {
    msg::DeliveryEvent event;
    std::string text;
    bool to_stderr;
  } cases[] = {
      {{"cli-1", "'nobody' is not connected."}, "Error: 'nobody' is not connected.\n", true},
      {{"cli-2", "Message is too long.\nKeep it short"}, "Error: Message is too long.\n  | Keep it short\n", true},
      {{"cli-3", "bad\x1b[2J"}, "Error: bad\uFFFD[2J\n", true},
      {{"cli-4", std::nullopt}, "", false},
      {{"cli-5", ""}, "", false},  // the answer to an empty line
  };
  for (const auto& c : cases) {
    const auto line = client::console_line(c.event);
    EXPECT_EQ(line.text, c.text) << c.text;
    EXPECT_EQ(line.to_stderr, c.to_stderr) << c.text;
  }
  // The detail of a state event is neutralised before `record_line` splits it, so the escape and
  // the bell become U+FFFD while the line feed stays and gains a prefix.
  EXPECT_EQ(client::console_line(msg::StateEvent{msg::AgentState::Failed, "gone\x1b]0;x\x07\nnext"}).text,
            "Failed: gone\uFFFD]0;x\uFFFD\n  | next\n");
}

}  // namespace
