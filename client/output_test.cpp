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
      {server(chat), "Ada: two\nlines\n", false},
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
            "Eve\uFFFD]0;owned\uFFFD: clear\uFFFD[2J\uFFFDfake line\tend\n\uFFFD31m \uFFFD\n");
}

}  // namespace
