#include "common/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::message {
namespace {

// ---------------------------------------------------------------------------------------------
// Writers: exact texts, omission rules included.

struct WriteCase {
  const char* name;
  ClientMessage message;
  std::string text;
};

Task open_task() {
  Task task;
  task.task_id = "t1";
  task.title = "T";
  task.description = "D";
  task.owner_role = "qa";
  return task;
}

TEST(ClientMessageWriter, WritesEveryKindWithItsOmissionRules) {
  TaskAttachment a{"a.png", "image/png", 10, "aa"};
  TaskAttachment b{"b.png", "image/png", 20, "bb"};
  const std::vector<WriteCase> cases = {
      {"registration with nothing optional", RegisterAgent{.name = "Ada"},
       R"({"type":"RegisterAgent","name":"Ada","role":null,"is_human":false,"capability":null})"},
      {"companion registration",
       RegisterAgent{.name = "Ada", .role = "lead", .is_companion = true, .capability = Capability::Implement},
       R"({"type":"RegisterAgent","name":"Ada","role":"lead","is_human":false,"is_companion":true,"capability":"implement"})"},
      {"human registration", RegisterAgent{.name = "Ann", .is_human = true},
       R"({"type":"RegisterAgent","name":"Ann","role":null,"is_human":true,"capability":null})"},
      {"desktop message has no origin",
       SendMessage{.channel_id = "g", .conversation_id = "c", .content = "hi"},
       R"({"type":"SendMessage","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"hi"})"},
      {"phone message ends with its origin",
       SendMessage{.channel_id = "g", .recipient_id = "u", .conversation_id = "c", .content = "hi",
                   .origin = MessageOrigin::Phone},
       R"({"type":"SendMessage","channel_id":"g","recipient_id":"u","conversation_id":"c","content":"hi","origin":"Phone"})"},
      {"image",
       SendImage{.channel_id = "g", .conversation_id = "c", .content = "cap", .filename = "x.png",
                 .image_base64 = "AA=="},
       R"({"type":"SendImage","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"cap","filename":"x.png","image_base64":"AA=="})"},
      {"scheduled attachment",
       SendAttachment{.channel_id = "g", .conversation_id = "c", .content = "f", .filename = "a.txt",
                      .mime_type = "text/plain", .content_base64 = "eA==", .origin = MessageOrigin::Scheduled},
       R"({"type":"SendAttachment","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"f","filename":"a.txt","mime_type":"text/plain","content_base64":"eA==","origin":"Scheduled"})"},
      {"list agents", ListAgents{"general"}, R"({"type":"ListAgents","channel_id":"general"})"},
      {"join", JoinChannel{"general"}, R"({"type":"JoinChannel","channel_id":"general"})"},
      {"leave", LeaveChannel{"general"}, R"({"type":"LeaveChannel","channel_id":"general"})"},
      {"typing", Typing{"general"}, R"({"type":"Typing","channel_id":"general"})"},
      {"state", SetState{AgentState::Exhausted, 18446744073709551615ull, 0},
       R"({"type":"SetState","state":"Exhausted","used":18446744073709551615,"max":0})"},
      {"create", CreateTask{"g", "t1", "T", "D", "qa"},
       R"({"type":"CreateTask","channel_id":"g","task_id":"t1","title":"T","description":"D","owner_role":"qa"})"},
      {"claim", ClaimTask{"general", "t1"}, R"({"type":"ClaimTask","channel_id":"general","task_id":"t1"})"},
      {"edit", EditTask{"g", "t1", "T", "D"},
       R"({"type":"EditTask","channel_id":"g","task_id":"t1","title":"T","description":"D"})"},
      {"retry", RetryTask{"g", "t1"}, R"({"type":"RetryTask","channel_id":"g","task_id":"t1"})"},
      {"status without attachments",
       UpdateTaskStatus{.channel_id = "general", .task_id = "t1", .status = TaskStatus::Done, .result = "Finished"},
       R"({"type":"UpdateTaskStatus","channel_id":"general","task_id":"t1","status":"Done","note":null,"result":"Finished"})"},
      {"handoff with two attachments in order",
       HandoffTask{.channel_id = "g", .task_id = "t1", .to_role = "reviewer", .note = "n", .attachments = {a, b}},
       R"({"type":"HandoffTask","channel_id":"g","task_id":"t1","to_role":"reviewer","note":"n","result":null,"attachments":[{"filename":"a.png","mime_type":"image/png","byte_size":10,"sha256":"aa"},{"filename":"b.png","mime_type":"image/png","byte_size":20,"sha256":"bb"}]})"},
      {"list tasks", ListTasks{"g"}, R"({"type":"ListTasks","channel_id":"g"})"},
      {"list history", ListHistory{"g"}, R"({"type":"ListHistory","channel_id":"g"})"},
      {"request wraps a complete message",
       Request{"r1", ClientMessage{LeaveChannel{"general"}}},
       R"({"type":"Request","request_id":"r1","message":{"type":"LeaveChannel","channel_id":"general"}})"},
      {"request inside a request", Request{"a", ClientMessage{Request{"b", ClientMessage{Typing{"c"}}}}},
       R"({"type":"Request","request_id":"a","message":{"type":"Request","request_id":"b","message":{"type":"Typing","channel_id":"c"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.message), c.text) << c.name;
}

TEST(ClientMessageWriter, EscapesOnlyWhatMustBeEscaped) {
  const std::string content = std::string("q\" b\\ /\x7f\b\t\n\f\r\x01\x1f") + "é";
  EXPECT_EQ(write(ClientMessage{Typing{content}}),
            "{\"type\":\"Typing\",\"channel_id\":\"q\\\" b\\\\ /\x7f\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\"}");
}

TEST(ClientMessageWriter, SendWrapsInARequestOnlyWithAnIdentifier) {
  const ClientMessage join = JoinChannel{"general"};
  EXPECT_EQ(write_for_send(join, std::nullopt), R"({"type":"JoinChannel","channel_id":"general"})");
  EXPECT_EQ(write_for_send(join, "r7"),
            R"({"type":"Request","request_id":"r7","message":{"type":"JoinChannel","channel_id":"general"}})");
}

struct ServerWriteCase {
  const char* name;
  ServerMessage message;
  std::string text;
};

TEST(ServerMessageWriter, WritesEveryKindWithItsOmissionRules) {
  Task task = open_task();
  Message plain{.message_id = "m", .user_id = "u", .sender_name = "n", .conversation_id = "c",
                .channel_id = "g", .content = "hi"};
  Message full = plain;
  full.timestamp = 1700000000000;
  full.recipient_id = "r";
  full.attachment = ImageAttachment{"i1", "a.png", "image/png"};
  full.origin = MessageOrigin::Phone;
  AgentInfo human{.user_id = "u1", .name = "Ann", .is_human = true};
  AgentInfo companion{.user_id = "u2", .name = "Cy", .is_companion = true, .role = "lead",
                      .state = AgentState::Thinking, .capability = Capability::Discuss, .used = 3, .max = 9};
  const std::vector<ServerWriteCase> cases = {
      {"welcome without capabilities", Welcome{"u", 2, {}}, R"({"type":"Welcome","user_id":"u","protocol":2})"},
      {"welcome with capabilities", Welcome{"u", 2, {"message-timestamps", "image-attachments"}},
       R"({"type":"Welcome","user_id":"u","protocol":2,"capabilities":["message-timestamps","image-attachments"]})"},
      {"joined", ChannelJoined{"g", "u"}, R"({"type":"ChannelJoined","channel_id":"g","user_id":"u"})"},
      {"accepted result", CommandResult{"r", std::nullopt},
       R"({"type":"CommandResult","request_id":"r","error":null})"},
      {"refused result", CommandResult{"r", "No."}, R"({"type":"CommandResult","request_id":"r","error":"No."})"},
      {"plain message", plain,
       R"({"type":"Message","message_id":"m","user_id":"u","sender_name":"n","recipient_id":null,"conversation_id":"c","channel_id":"g","content":"hi"})"},
      {"full message", full,
       R"({"type":"Message","message_id":"m","timestamp":1700000000000,"user_id":"u","sender_name":"n","recipient_id":"r","conversation_id":"c","channel_id":"g","content":"hi","attachment":{"id":"i1","filename":"a.png","mime_type":"image/png"},"origin":"Phone"})"},
      {"roster", AgentList{"g", {human, companion}},
       R"({"type":"AgentList","channel_id":"g","agents":[{"user_id":"u1","name":"Ann","is_human":true,"role":null,"state":"Ready","capability":null,"used":0,"max":0},{"user_id":"u2","name":"Cy","is_human":false,"is_companion":true,"role":"lead","state":"Thinking","capability":"discuss","used":3,"max":9}]})"},
      {"empty roster", AgentList{"g", {}}, R"({"type":"AgentList","channel_id":"g","agents":[]})"},
      {"user joined", UserJoined{"g", "u", "n", false},
       R"({"type":"UserJoined","channel_id":"g","user_id":"u","name":"n","is_human":false})"},
      {"user left", UserLeft{"g", "u", "n"}, R"({"type":"UserLeft","channel_id":"g","user_id":"u","name":"n"})"},
      {"task updated", TaskUpdated{"g", task, std::nullopt},
       R"({"type":"TaskUpdated","channel_id":"g","task":{"task_id":"t1","title":"T","description":"D","owner_role":"qa","status":"Open","claimed_by":null,"attempts":0,"blocked_reason":null,"result":null,"history":[]},"note":null})"},
      {"empty task list", TaskList{"g", {}}, R"({"type":"TaskList","channel_id":"g","tasks":[]})"},
      {"empty history", History{"g", {}}, R"({"type":"History","channel_id":"g","messages":[]})"},
      {"history", History{"g", {ServerMessage{plain}, ServerMessage{UserLeft{"g", "u", "n"}}}},
       R"({"type":"History","channel_id":"g","messages":[{"type":"Message","message_id":"m","user_id":"u","sender_name":"n","recipient_id":null,"conversation_id":"c","channel_id":"g","content":"hi"},{"type":"UserLeft","channel_id":"g","user_id":"u","name":"n"}]})"},
      {"error", Error{"Bad."}, R"({"type":"Error","message":"Bad."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.message), c.text) << c.name;
}

TEST(TaskWriter, WritesWaitingAndAttachmentsOnlyWhenPresent) {
  Task task = open_task();
  task.status = TaskStatus::InProgress;
  task.claimed_by = "user-1-2";
  task.attempts = 3;
  task.blocked_reason = "why";
  task.result = "res";
  task.history = {TaskHistory{5, TaskStatus::InProgress, "qa", "Claimed"}};
  task.waiting = TaskWait::Budget;
  task.attachments = {TaskAttachment{"a.png", "image/png", 1, "ab"}};
  EXPECT_EQ(write(task),
            R"({"task_id":"t1","title":"T","description":"D","owner_role":"qa","status":"InProgress","claimed_by":"user-1-2","attempts":3,"blocked_reason":"why","result":"res","history":[{"timestamp":5,"status":"InProgress","owner_role":"qa","note":"Claimed"}],"waiting":"Budget","attachments":[{"filename":"a.png","mime_type":"image/png","byte_size":1,"sha256":"ab"}]})");
  EXPECT_EQ(write(open_task()),
            R"({"task_id":"t1","title":"T","description":"D","owner_role":"qa","status":"Open","claimed_by":null,"attempts":0,"blocked_reason":null,"result":null,"history":[]})");
}

TEST(ServerMessageWriter, WritesListsAsCompactArrays) {
  EXPECT_EQ(write(std::vector<ServerMessage>{}), "[]");
  EXPECT_EQ(write(std::vector<ServerMessage>{Error{"a"}, Error{"b"}}),
            R"([{"type":"Error","message":"a"},{"type":"Error","message":"b"}])");
}

TEST(ClientMessage, CopiesOfARequestAreIndependent) {
  ClientMessage original = Request{"r", ClientMessage{Typing{"a"}}};
  ClientMessage copy = original;
  std::get<Typing>(*std::get<Request>(copy).message).channel_id = "b";
  EXPECT_EQ(std::get<Typing>(*std::get<Request>(original).message).channel_id, "a");
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace common::message
