/*
 * Runs typed lines from tables through parse_command and plan and checks the results as text. The
 * describe overloads turn a command or a plan into one string, so a row fails with a readable
 * difference instead of a mismatched variant. The first half covers the grammar alone; the second
 * passes each parsed line straight on to plan, so a change in the parser can also show up there.
 * The second half shares the roster built by channel_roster, which the views refer to and do not
 * own.
 */
#include "client/commands.h"

#include <gtest/gtest.h>

namespace {

using client::parse_command;

// Renders a command as one comparable line, so the whole grammar reads as a single table.
std::string describe(const client::UserCommand& command) {
  // There is deliberately no generic overload here: std::visit needs an answer for each
  // alternative of UserCommand, so adding a command to the variant stops this file from compiling
  // until the command gets a text of its own.
  struct Visitor {
    std::string operator()(const client::ShowAgents&) const { return "ShowAgents"; }
    std::string operator()(const client::Talk& c) const { return "Talk|" + c.name + "|" + c.topic; }
    std::string operator()(const client::Tell& c) const { return "Tell|" + c.name + "|" + c.message; }
    std::string operator()(const client::NewTask& c) const {
      return "NewTask|" + c.role + "|" + c.title + "|" + c.description;
    }
    std::string operator()(const client::ShowTasks&) const { return "ShowTasks"; }
    std::string operator()(const client::Handoff& c) const {
      // The last bar is written only when a note is present. That keeps an absent note,
      // "Handoff|t-1|qa", apart from a present but empty one, which would end in a bar.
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

constexpr const char* kUnknown = "Invalid|Unknown command. Use /help to list commands.";

// The rows pin the edges of the grammar. Command words are case-sensitive. A command that needs
// arguments is unknown without them ("/talk") but gets its usage sentence once a first argument
// follows. One space ends a name, so "/tell  bob hi" has an empty name and the message "bob hi".
// The first "::" splits a task, so "a::b::c" gives title "a" and description "b::c". Blanks around
// a command are dropped, Unicode ones included, while a chat line keeps them.
TEST(ParseCommand, Grammar) {
  const struct {
    const char* line;
    std::string expected;
  } cases[] = {
      {"  /help  ", "Help"},
      {"/Help", kUnknown},
      {"/quit", "Quit"},
      {"/agents", "ShowAgents"},
      {"/pause", "Pause"},
      {"/resume", "Resume"},
      {"/tasks", "ShowTasks"},
      {"/tasks all", kUnknown},
      {"/talk", kUnknown},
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
      {"/handoff", kUnknown},
      {"/shrug", kUnknown},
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
  // The size counts bytes, not characters: the long dash looked for below takes three bytes in
  // UTF-8. An edit to the help text has to update this number as well.
  EXPECT_EQ(client::kHelpText.size(), 270u);
  EXPECT_NE(client::kHelpText.find("agents \u2014 others stay quiet."), std::string_view::npos);
}

}  // namespace

namespace {

namespace msg = common::message;

// The records a typed line can send, each field shown ("-" for an absent one).
struct RecordText {
  std::string operator()(const msg::SendMessage& m) const {
    return "SendMessage " + m.channel_id + " to " + m.recipient_id.value_or("-") + " in " + m.conversation_id +
           " from " + std::string(msg::name(m.origin)) + ": " + m.content;
  }
  std::string operator()(const msg::CreateTask& m) const {
    return "CreateTask " + m.channel_id + " " + m.task_id + " for " + m.owner_role + ": " + m.title + " :: " +
           m.description;
  }
  std::string operator()(const msg::HandoffTask& m) const {
    return "HandoffTask " + m.channel_id + " " + m.task_id + " to " + m.to_role + " note " + m.note.value_or("-") +
           " result " + m.result.value_or("-") + " attachments " + std::to_string(m.attachments.size());
  }
  std::string operator()(const msg::ListAgents& m) const { return "ListAgents " + m.channel_id; }
  std::string operator()(const msg::ListTasks& m) const { return "ListTasks " + m.channel_id; }
  // Overload resolution prefers the exact, non-template overloads above, so this one takes only
  // the remaining record types. Its text matches no expected row, so a plan that sends the wrong
  // kind of record fails the comparison instead of breaking the build.
  std::string operator()(const auto&) const { return "another record"; }
};

std::string record(const msg::ClientMessage& message) { return std::visit(RecordText{}, message); }

// Renders a plan as one comparable line: the action, then the id counters after it.
std::string describe(const client::CommandPlan& planned) {
  struct Visitor {
    std::string operator()(const client::SendToServer& a) const { return "send " + record(a.message); }
    std::string operator()(const client::Deliver& a) const {
      // The quotes keep an empty error apart from no error: a blank line is expected to give
      // "deliver ''", not "deliver none".
      return a.error ? "deliver '" + *a.error + "'" : std::string("deliver none");
    }
    std::string operator()(const client::EndSession&) const { return "end"; }
    std::string operator()(const client::PauseWork&) const { return "pause"; }
    std::string operator()(const client::ResumeWork&) const { return "resume"; }
    std::string operator()(const client::ShowHelp&) const { return "help"; }
    std::string operator()(const client::QueueWork& a) const {
      // If the queued work is of another kind, std::get throws std::bad_variant_access and the
      // test fails here.
      const auto& chat = std::get<client::ChatWork>(a.work.kind);
      return "work " + chat.conversation_id + " to " + chat.recipient_id.value_or("-") +
             (chat.counted ? " counted: " : ": ") + a.work.prompt;
    }
  };
  return std::visit(Visitor{}, planned.action) + " | next conversation " +
         std::to_string(planned.conversation_counter) + ", next task " + std::to_string(planned.task_counter);
}

// Two participants, keyed by user id. The reviewer's name "Rev" differs from the role "reviewer",
// so the tables can show a lookup by name and a lookup by role separately, and both must lead to
// u3.
client::Roster channel_roster() {
  msg::AgentInfo bob;
  bob.user_id = "u2";
  bob.name = "Bob";
  bob.is_human = true;
  msg::AgentInfo reviewer;
  reviewer.user_id = "u3";
  reviewer.name = "Rev";
  reviewer.role = "reviewer";
  return {{"u2", bob}, {"u3", reviewer}};
}

TEST(PlanCommand, EachCommandOfAReadySession) {
  const auto roster = channel_roster();
  // The values are positional, in the member order of CommandView. The two views differ only in
  // the human flag. The counters start at different numbers, 4 and 7, so a plan that used or
  // advanced the wrong one would show: the expected ids are "u1-4" for a conversation and
  // "task-u1-7" for a task.
  const client::CommandView agent{"general", "u1", false, true, roster, 4, 7};
  const client::CommandView human{"general", "u1", true, true, roster, 4, 7};
  const struct {
    const client::CommandView& view;
    const char* line;
    std::string expected;
  } cases[] = {
      {agent, "hello all", "send SendMessage general to - in u1-4 from Desktop: hello all | next conversation 5, next task 7"},
      {agent, "  spaced  ", "send SendMessage general to - in u1-4 from Desktop:   spaced   | next conversation 5, next task 7"},
      {human, "/tell BOB see you", "send SendMessage general to u2 in u1-4 from Desktop: see you | next conversation 5, next task 7"},
      {human, "/tell Reviewer look", "send SendMessage general to u3 in u1-4 from Desktop: look | next conversation 5, next task 7"},
      {human, "/tell nobody hi", "deliver ''nobody' is not connected.' | next conversation 4, next task 7"},
      {agent, "/talk rev the release", "work u1-4 to u3 counted: Open a conversation with Rev about:\nthe release | next conversation 5, next task 7"},
      {agent, "/talk nobody the release", "deliver 'No participant named 'nobody' or with that role is connected.' | next conversation 4, next task 7"},
      {human, "/talk rev the release", "deliver 'Use a message or /tell from a human session.' | next conversation 4, next task 7"},
      {agent, "/task writer Notes :: two pages", "send CreateTask general task-u1-7 for writer: Notes :: two pages | next conversation 4, next task 8"},
      {agent, "/handoff t-1 qa check logs", "send HandoffTask general t-1 to qa note check logs result - attachments 0 | next conversation 4, next task 7"},
      {agent, "/handoff t-1 qa", "send HandoffTask general t-1 to qa note - result - attachments 0 | next conversation 4, next task 7"},
      {agent, "/agents", "send ListAgents general | next conversation 4, next task 7"},
      {agent, "/tasks", "send ListTasks general | next conversation 4, next task 7"},
      {agent, "/pause", "pause | next conversation 4, next task 7"},
      {agent, "/resume", "resume | next conversation 4, next task 7"},
      {agent, "/help", "help | next conversation 4, next task 7"},
      {agent, "/quit", "end | next conversation 4, next task 7"},
      {agent, "/shrug", "deliver 'Unknown command. Use /help to list commands.' | next conversation 4, next task 7"},
      {agent, "/tell bob", "deliver 'Usage: /tell NAME MESSAGE' | next conversation 4, next task 7"},
      {agent, "   ", "deliver '' | next conversation 4, next task 7"},
  };
  for (const auto& c : cases) {
    // Each row also checks what a line costs. A message or an accepted /talk moves the
    // conversation counter from 4 to 5, /task moves the task counter from 7 to 8, and the others,
    // refused names included, leave both alone.
    EXPECT_EQ(describe(client::plan(client::parse_command(c.line), c.view)), c.expected) << c.line;
  }
}

TEST(PlanCommand, OnlyQuitActsBeforeTheSessionIsReady) {
  const auto roster = channel_roster();
  // The user id is empty because no welcome has arrived yet. Even blank and unknown lines must get
  // the starting sentence here, so readiness has to be tested before the parser's own error text
  // is used.
  const client::CommandView starting{"general", "", false, false, roster, 1, 1};
  for (const char* line : {"hello", "/help", "/tell bob hi", "/task w a :: b", "/pause", "", "/shrug"}) {
    EXPECT_EQ(describe(client::plan(client::parse_command(line), starting)),
              "deliver 'Session is still starting. Your draft has been kept.' | next conversation 1, next task 1")
        << line;
  }
  EXPECT_EQ(describe(client::plan(client::parse_command(" /quit "), starting)), "end | next conversation 1, next task 1");
}

}  // namespace
