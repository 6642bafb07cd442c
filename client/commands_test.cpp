#include "client/commands.h"

#include <gtest/gtest.h>

namespace {

using client::parse_command;

// Renders a command as one comparable line, so the whole grammar reads as a single table.
std::string describe(const client::UserCommand& command) {
  struct Visitor {
    std::string operator()(const client::ShowAgents&) const { return "ShowAgents"; }
    std::string operator()(const client::Talk& c) const { return "Talk|" + c.name + "|" + c.topic; }
    std::string operator()(const client::Tell& c) const { return "Tell|" + c.name + "|" + c.message; }
    std::string operator()(const client::NewTask& c) const {
      return "NewTask|" + c.role + "|" + c.title + "|" + c.description;
    }
    std::string operator()(const client::ShowTasks&) const { return "ShowTasks"; }
    std::string operator()(const client::Handoff& c) const {
      return "Handoff|" + c.task_id + "|" + c.role + (c.note ? "|" + *c.note : "");
    }
    std::string operator()(const client::Pause&) const { return "Pause"; }
    std::string operator()(const client::Resume&) const { return "Resume"; }
    std::string operator()(const client::Help&) const { return "Help"; }
    std::string operator()(const client::Quit&) const { return "Quit"; }
    std::string operator()(const client::ChatLine& c) const { return "ChatLine|" + c.text; }
    std::string operator()(const client::Invalid& c) const { return "Invalid|" + c.text; }
  };
  return std::visit(Visitor{}, command);
}

constexpr const char* unknown = "Invalid|Unknown command. Use /help to list commands.";

TEST(ParseCommand, Grammar) {
  const struct {
    const char* line;
    std::string expected;
  } cases[] = {
      {"  /help  ", "Help"},
      {"/Help", unknown},
      {"/quit", "Quit"},
      {"/agents", "ShowAgents"},
      {"/pause", "Pause"},
      {"/resume", "Resume"},
      {"/tasks", "ShowTasks"},
      {"/tasks all", unknown},
      {"/talk", unknown},
      {"/talk bob", "Invalid|Usage: /talk NAME TOPIC"},
      {"/talk bob    ", "Invalid|Usage: /talk NAME TOPIC"},
      {"/talk bob the plan", "Talk|bob|the plan"},
      {"/tell bob    hi there ", "Tell|bob|hi there"},
      {"/tell  bob hi", "Tell||bob hi"},
      {"/tell bob", "Invalid|Usage: /tell NAME MESSAGE"},
      {"/task dev Fix it::Make the tests pass", "NewTask|dev|Fix it|Make the tests pass"},
      {"/task dev  :: something", "Invalid|Usage: /task ROLE TITLE :: DESCRIPTION"},
      {"/task dev title ::   ", "Invalid|Usage: /task ROLE TITLE :: DESCRIPTION"},
      {"/task dev no separator", "Invalid|Usage: /task ROLE TITLE :: DESCRIPTION"},
      {"/task dev a::b::c", "NewTask|dev|a|b::c"},
      {"/handoff t-1 qa", "Handoff|t-1|qa"},
      {"/handoff t-1 qa    ", "Handoff|t-1|qa"},
      {"/handoff t-1 qa  check the logs ", "Handoff|t-1|qa|check the logs"},
      {"/handoff t-1", "Invalid|Usage: /handoff TASK_ID ROLE [NOTE]"},
      {"/handoff", unknown},
      {"/shrug", unknown},
      {"  hello there  ", "ChatLine|  hello there  "},
      {"", "Invalid|"},
      {" \t\u3000 ", "Invalid|"},
      {"\u00a0/quit\u2029", "Quit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_command(c.line)), c.expected) << "line: '" << c.line << "'";
  }
}

TEST(ParseCommand, HelpTextIsTheDocumentedSentence) {
  EXPECT_EQ(client::help_text.size(), 270u);
  EXPECT_NE(client::help_text.find("agents \u2014 others stay quiet."), std::string_view::npos);
}

}  // namespace
