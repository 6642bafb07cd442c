/*
 * Pins the chat protocol's JSON down to the byte: typed messages are built and written, frames are
 * read and written back, and each result is compared with an exact text. The reading tests go
 * through one helper that turns a result into a single line, either the record written back or the
 * kind and sentence of the error, so a table row is just an input and an expected line. The same
 * readers run over text, where some errors carry a line and column, and over an already parsed
 * tree, where they carry none. The last part declares a small record by its field table alone and
 * checks that it reads, writes and refuses as the chat messages do. The tests share no mutable
 * state, only constant tag lists and builders, so their order does not matter.
 */
#include "common/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::message {
namespace {

// ---------------------------------------------------------------------------------------------
// Writers: exact texts, omission rules included.

struct WriteCase {
  // Printed when a comparison fails; the expected texts are long and alike, so the name is what
  // tells the rows apart.
  const char* name;
  ClientMessage message;
  // Compared byte for byte, so member order, explicit nulls and the absence of whitespace are all
  // part of the contract.
  std::string text;
};

// Sets only the four texts and leaves the rest at the defaults of Task, which write as status
// Open, zero attempts, nulls and an empty history. Several expected texts below spell out those
// defaults, so a changed default in Task shows up here first.
Task open_task() {
  Task task;
  task.task_id = "t1";
  task.title = "T";
  task.description = "D";
  task.owner_role = "qa";
  return task;
}

// There are two ways to be absent. Some members are always present and become null, such as role,
// capability, recipient_id, note and result. Others vanish: is_companion unless true, origin at
// Desktop, attachments when empty. The flag is_human is written even when false. Each rule is seen
// from both sides, for example the desktop message without an origin and the phone message with
// one.
TEST(ClientMessageWriter, WritesEveryKindWithItsOmissionRules) {
  // The two differ in name, size and hash, so the handoff row would fail if the writer swapped,
  // merged or repeated list elements.
  TaskAttachment a{"a.png", "image/png", 10, "aa"};
  TaskAttachment b{"b.png", "image/png", 20, "bb"};
  // Designated initializers name only the members a row cares about and leave the rest at their
  // defaults. The state row uses 18446744073709551615, the largest unsigned 64-bit value, which a
  // detour through a signed integer or a double would not preserve. The two request rows check
  // that the inner message is written as a complete object with its own type, also when it is
  // itself a request.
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
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(write(c.message), c.text) << c.name;
}

TEST(ClientMessageWriter, EscapesOnlyWhatMustBeEscaped) {
  const std::string content = std::string("q\" b\\ /\x7f\b\t\n\f\r\x01\x1f") + "é";
  EXPECT_EQ(write(ClientMessage{Typing{content}}),
            "{\"type\":\"Typing\",\"channel_id\":\"q\\\" b\\\\ /\x7f\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\"}");
}

// The identifier alone decides the form: with none the message goes out bare, and with one it
// becomes the message member of a Request carrying that identifier. The same join value serves
// both calls, so the wrapper is the only difference between the texts.
TEST(ClientMessageWriter, SendWrapsInARequestOnlyWithAnIdentifier) {
  const ClientMessage join = JoinChannel{"general"};
  EXPECT_EQ(write_for_send(join, std::nullopt), R"({"type":"JoinChannel","channel_id":"general"})");
  EXPECT_EQ(write_for_send(join, "r7"),
            R"({"type":"Request","request_id":"r7","message":{"type":"JoinChannel","channel_id":"general"}})");
}

// The server side's twin of WriteCase; client and server messages are separate variant types with
// separate write overloads.
struct ServerWriteCase {
  const char* name;
  ServerMessage message;
  std::string text;
};

// Follows the same split as the client kinds. A missing recipient_id, role, capability, note or
// error is written as null, while timestamp, attachment and an empty capabilities list disappear.
// Empty agents, tasks, messages and history lists stay as [], so a receiver can tell an empty
// roster from a member that was left out.
TEST(ServerMessageWriter, WritesEveryKindWithItsOmissionRules) {
  Task task = open_task();
  // Sets only the texts, so timestamp, recipient, attachment and origin stay at their defaults.
  // The expected text then shows which of these become null (recipient_id) and which are dropped
  // (the other three).
  Message plain{.message_id = "m", .user_id = "u", .sender_name = "n", .conversation_id = "c",
                .channel_id = "g", .content = "hi"};
  // Starts as a copy of the plain message, so the two expected texts differ by exactly the four
  // members set below. They also show where each goes: timestamp right after message_id,
  // attachment and origin at the end.
  Message full = plain;
  full.timestamp = 1700000000000;
  full.recipient_id = "r";
  full.attachment = ImageAttachment{"i1", "a.png", "image/png"};
  full.origin = MessageOrigin::Phone;
  // Leaves state, used and max alone, which fixes the defaults as Ready, 0 and 0. With
  // is_companion false the member is missing from the text, while is_human is written for both
  // agents.
  AgentInfo human{.user_id = "u1", .name = "Ann", .is_human = true};
  AgentInfo companion{.user_id = "u2", .name = "Cy", .is_companion = true, .role = "lead",
                      .state = AgentState::Thinking, .capability = Capability::Discuss, .used = 3, .max = 9};
  // A history holds whole server messages, each with its own type, so one list can mix kinds: the
  // history row has a chat message followed by a departure.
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

// A task keeps its usual members even when they say nothing (null, 0 or an empty history). Only
// waiting and attachments are left out when absent, and both come after history when present.
TEST(TaskWriter, WritesWaitingAndAttachmentsOnlyWhenPresent) {
  Task task = open_task();
  task.status = TaskStatus::InProgress;
  task.claimed_by = "user-1-2";
  task.attempts = 3;
  task.blocked_reason = "why";
  task.result = "res";
  // One entry is enough to fix the member order inside history: timestamp, status, owner_role,
  // note.
  task.history = {TaskHistory{5, TaskStatus::InProgress, "qa", "Claimed"}};
  task.waiting = TaskWait::Budget;
  task.attachments = {TaskAttachment{"a.png", "image/png", 1, "ab"}};
  EXPECT_EQ(write(task),
            R"({"task_id":"t1","title":"T","description":"D","owner_role":"qa","status":"InProgress","claimed_by":"user-1-2","attempts":3,"blocked_reason":"why","result":"res","history":[{"timestamp":5,"status":"InProgress","owner_role":"qa","note":"Claimed"}],"waiting":"Budget","attachments":[{"filename":"a.png","mime_type":"image/png","byte_size":1,"sha256":"ab"}]})");
  // A fresh task, not the one modified above, so this text shows the defaults without waiting or
  // attachments.
  EXPECT_EQ(write(open_task()),
            R"({"task_id":"t1","title":"T","description":"D","owner_role":"qa","status":"Open","claimed_by":null,"attempts":0,"blocked_reason":null,"result":null,"history":[]})");
}

// A list writes its elements back to back with single commas and no whitespace, and an empty one
// still gives a valid array instead of an empty string.
TEST(ServerMessageWriter, WritesListsAsCompactArrays) {
  EXPECT_EQ(write(std::vector<ServerMessage>{}), "[]");
  EXPECT_EQ(write(std::vector<ServerMessage>{Error{"a"}, Error{"b"}}),
            R"([{"type":"Error","message":"a"},{"type":"Error","message":"b"}])");
}

// A Request reaches its inner message through an indirection, as the dereference below shows.
// Copying that indirection alone would leave both requests sharing one inner message, so the copy
// has to duplicate what it points to.
TEST(ClientMessage, CopiesOfARequestAreIndependent) {
  ClientMessage original = Request{"r", ClientMessage{Typing{"a"}}};
  ClientMessage copy = original;
  // Writes through the copy only; with a shared inner message the next check would read "b" from
  // the original.
  std::get<Typing>(*std::get<Request>(copy).message).channel_id = "b";
  EXPECT_EQ(std::get<Typing>(*std::get<Request>(original).message).channel_id, "a");
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace common::message

namespace common::message {
namespace {

// One line per outcome: "ok " and the record written back, or the error's kind and text.
std::string kind_word(json::ErrorKind kind) {
  // The switch has no default branch, so a compiler that warns about unhandled enumerators can
  // point here when an error kind is added. The "?" after it matches none of the prefixes expected
  // below, so an unhandled kind would fail its row.
  switch (kind) {
    case json::ErrorKind::Eof: return "eof";
    case json::ErrorKind::Syntax: return "syntax";
    case json::ErrorKind::Data: return "data";
  }
  return "?";
}

// Works for any result whose value has a write overload, which is why client messages, server
// messages, tasks and plain reading errors can share one form of table. Writing the value back
// also normalises it: reordered or unknown members in the input leave no trace in the expected
// line.
template <typename Result>
std::string outcome(const Result& result) {
  if (result) return "ok " + write(*result);
  // to_string() adds the line and column when the error knows them, whereas the message member
  // holds the sentence alone. Rows judged through this helper therefore also fix whether an error
  // has a position.
  return kind_word(result.error().kind) + ": " + result.error().to_string();
}

// The input is a frame as received, and the expected line has the form that outcome() produces.
// Both are std::string because some rows are assembled from generated nesting or a shared list of
// tags.
struct ReadCase {
  std::string input;
  std::string expected;
};

// Builds arrays inside one another with an empty one at the centre: depth 2 gives [[]]. The text
// is always balanced, so when it is refused the reason is its depth and not a missing bracket.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The order carries meaning beyond the error sentence: a nested message may give its type as a
// number counting from zero in this list. JoinChannel is the seventh name and so has number 6, and
// with 18 names the highest valid number is 17. Moving a name changes what such numbers mean.
const std::string kAllClientTags =
    "`Request`, `RegisterAgent`, `SendMessage`, `SendImage`, `SendAttachment`, `ListAgents`, `JoinChannel`, "
    "`LeaveChannel`, `Typing`, `SetState`, `CreateTask`, `ClaimTask`, `EditTask`, `RetryTask`, "
    "`UpdateTaskStatus`, `HandoffTask`, `ListTasks`, `ListHistory`";

// Reading is lenient about shape and writing is not, so many inputs lead to one canonical output.
// Members may come in any order, unknown ones are skipped, and a message may be an object or an
// array. An enumeration may be a name or a one-member object such as {"inspect":null}.
TEST(ClientMessageReader, ReadsFramesInEveryAcceptedForm) {
  // The canonical text that several differently spelled inputs must reach; if one of them stopped
  // being equivalent, its row alone would fail.
  const std::string join = R"(ok {"type":"JoinChannel","channel_id":"general"})";
  const std::vector<ReadCase> cases = {
      {R"({"channel_id":"general","type":"JoinChannel"})", join},
      {R"({"type":"JoinChannel","channel_id":"general","extra":{"a":[1,2]}})", join},
      {"  {\"type\":\"JoinChannel\",\"channel_id\":\"general\"} \t\r\n", join},
      {R"({"\u0074ype":"JoinChannel","channel_\u0069d":"general"})", join},
      {R"({"type":"Typing","channel_id":"c","x":1,"x":2})", R"(ok {"type":"Typing","channel_id":"c"})"},
      {R"({"type":"Typing","channel_id":"c","x":{"type":1,"type":2}})", R"(ok {"type":"Typing","channel_id":"c"})"},
      {R"({"type":"Typing","channel_id":"\ud83d\ude00 \u00e9"})", "ok {\"type\":\"Typing\",\"channel_id\":\"\xf0\x9f\x98\x80 \xc3\xa9\"}"},
      {R"(["Request","r",["Request","s",{"type":"Typing","channel_id":"c"}]])",
       R"(ok {"type":"Request","request_id":"r","message":{"type":"Request","request_id":"s","message":{"type":"Typing","channel_id":"c"}}})"},
      {R"(["SendAttachment","g",null,"c","x","f","m","b","Phone"])",
       R"(ok {"type":"SendAttachment","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"x","filename":"f","mime_type":"m","content_base64":"b","origin":"Phone"})"},
      {R"(["UpdateTaskStatus","g","t","Done",null,"r",[["a","m",1,"s"]]])",
       R"(ok {"type":"UpdateTaskStatus","channel_id":"g","task_id":"t","status":"Done","note":null,"result":"r","attachments":[{"filename":"a","mime_type":"m","byte_size":1,"sha256":"s"}]})"},
      {R"({"type":"JoinChannel","channel_id":"general","ignored":)" + nested_arrays(126) + "}", join},
      {R"({"type":"Request","request_id":"r1","message":{"channel_id":"c","type":"Typing"}})",
       R"(ok {"type":"Request","request_id":"r1","message":{"type":"Typing","channel_id":"c"}})"},
      {R"({"type":"Request","request_id":"r1","message":{"type":"LeaveChannel","channel_id":"general"}})",
       R"(ok {"type":"Request","request_id":"r1","message":{"type":"LeaveChannel","channel_id":"general"}})"},
      // A nested message may name its kind by table number, or come in the array form.
      {R"({"type":"Request","request_id":"r","message":{"type":6,"channel_id":"g"}})",
       R"(ok {"type":"Request","request_id":"r","message":{"type":"JoinChannel","channel_id":"g"}})"},
      {R"({"type":"Request","request_id":"r","message":["Typing","c"]})",
       R"(ok {"type":"Request","request_id":"r","message":{"type":"Typing","channel_id":"c"}})"},
      {R"({"type":"RegisterAgent","name":"Ada"})",
       R"(ok {"type":"RegisterAgent","name":"Ada","role":null,"is_human":false,"capability":null})"},
      {R"({"type":"RegisterAgent","name":"Ada","role":null,"capability":null,"is_companion":true})",
       R"(ok {"type":"RegisterAgent","name":"Ada","role":null,"is_human":false,"is_companion":true,"capability":null})"},
      {R"({"type":"RegisterAgent","name":"Ada","capability":{"inspect":null}})",
       R"(ok {"type":"RegisterAgent","name":"Ada","role":null,"is_human":false,"capability":"inspect"})"},
      {R"({"type":"SendMessage","channel_id":"g","conversation_id":"c","content":"hi"})",
       R"(ok {"type":"SendMessage","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"hi"})"},
      {R"({"type":"SendMessage","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"hi","origin":"Desktop"})",
       R"(ok {"type":"SendMessage","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"hi"})"},
      {R"({"origin":"Phone","type":"SendMessage","channel_id":"g","conversation_id":"c","content":"hi"})",
       R"(ok {"type":"SendMessage","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"hi","origin":"Phone"})"},
      {R"({"type":"SendImage","channel_id":"g","conversation_id":"c","content":"","filename":"f","image_base64":"","origin":"Phone"})",
       R"(ok {"type":"SendImage","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"","filename":"f","image_base64":""})"},
      {R"({"type":"SetState","state":"Ready","used":0,"max":0})",
       R"(ok {"type":"SetState","state":"Ready","used":0,"max":0})"},
      {R"({"type":"SetState","state":"Ready","used":18446744073709551615,"max":5})",
       R"(ok {"type":"SetState","state":"Ready","used":18446744073709551615,"max":5})"},
      {R"({"type":"UpdateTaskStatus","channel_id":"general","task_id":"t1","status":"Done"})",
       R"(ok {"type":"UpdateTaskStatus","channel_id":"general","task_id":"t1","status":"Done","note":null,"result":null})"},
      {R"({"type":"UpdateTaskStatus","channel_id":"g","task_id":"t1","status":{"Blocked":null},"note":null,"attachments":[]})",
       R"(ok {"type":"UpdateTaskStatus","channel_id":"g","task_id":"t1","status":"Blocked","note":null,"result":null})"},
      {R"({"type":"ClaimTask","channel_id":"general","task_id":"t1","note":"x"})",
       R"(ok {"type":"ClaimTask","channel_id":"general","task_id":"t1"})"},
      {R"({"type":"EditTask","channel_id":"g","task_id":"","title":"","description":"","owner_role":"x"})",
       R"(ok {"type":"EditTask","channel_id":"g","task_id":"","title":"","description":""})"},
      // Array form: the tag, then the fields in table order; defaulted fields may be cut from the end.
      {R"(["JoinChannel","general"])", join},
      {R"(["RegisterAgent","Ada"])",
       R"(ok {"type":"RegisterAgent","name":"Ada","role":null,"is_human":false,"capability":null})"},
      {R"(["SendMessage","g",null,"c","hi"])",
       R"(ok {"type":"SendMessage","channel_id":"g","recipient_id":null,"conversation_id":"c","content":"hi"})"},
      {R"(["HandoffTask","g","t","qa",null])",
       R"(ok {"type":"HandoffTask","channel_id":"g","task_id":"t","to_role":"qa","note":null,"result":null})"},
  };
  // Prints the input on failure, since these rows have no name of their own.
  for (const auto& c : cases) EXPECT_EQ(outcome(read_client_message(c.input)), c.expected) << c.input;
}

// When a frame has several faults, these rows settle which one is reported. The type is judged as
// soon as it is reached, so an unknown one wins over broken text behind it, but broken text in
// front of it wins over the type. Missing members are named in table order: a bare CreateTask
// complains about channel_id, not about the last field it lacks.
TEST(ClientMessageReader, RefusesBadFramesWithOneError) {
  // Columns count from one and usually name the last character consumed. With
  // {"type":"JoinChannel","type" the repeated key ends at column 28, so that is where the
  // duplicate is reported. In the recursion row the text before the arrays is 49 characters long,
  // and the 127th bracket would open level 128, hence column 49 + 127 = 176. Numbers as type are
  // refused here at the top level, although a nested message accepts them.
  const std::vector<ReadCase> cases = {
      // Scan errors: with the line and column where reading stopped.
      {"", "eof: EOF while parsing a value at line 1 column 0"},
      {"   ", "eof: EOF while parsing a value at line 1 column 3"},
      {R"({"type":"Typing","channel_id":"c")", "eof: EOF while parsing an object at line 1 column 33"},
      {R"("JoinChannel")",
       R"(data: invalid type: string "JoinChannel", expected internally tagged enum ClientMessage at line 1 column 13)"},
      {"null", "data: invalid type: null, expected internally tagged enum ClientMessage at line 1 column 4"},
      {"5", "data: invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
      {R"({"channel_id":"general"})", "data: missing field `type` at line 1 column 24"},
      {"[]", "data: missing field `type` at line 1 column 2"},
      {R"({"type":"JoinChannel","type":"JoinChannel","channel_id":"a"})",
       "data: duplicate field `type` at line 1 column 28"},
      {R"({"type":"joinChannel","channel_id":"g"})",
       "data: unknown variant `joinChannel`, expected one of " + kAllClientTags + " at line 1 column 21"},
      {R"({"type":6,"channel_id":"g"})", "data: invalid type: integer `6`, expected variant identifier at line 1 column 9"},
      // The tag is judged when it is met: text that is broken further on comes second.
      {R"({"type":"Bogus","channel_id":[)",
       "data: unknown variant `Bogus`, expected one of " + kAllClientTags + " at line 1 column 15"},
      {R"({"type":"Typing","type":"Typing","channel_id":[)", "data: duplicate field `type` at line 1 column 23"},
      {R"({"channel_id":[,"type":"Bogus"})", "syntax: expected value at line 1 column 16"},
      {R"({"type":["x"]})", "data: invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":"JoinChannel","channel_id":"g","ignored":)" + nested_arrays(127) + "}",
       "syntax: recursion limit exceeded at line 1 column 176"},
      // Text that is not JSON, wherever it sits: with the position of the fault.
      {R"({"type":"Typing","channel_id":"\ud800"})", "syntax: unexpected end of hex escape at line 1 column 38"},
      {R"({"type":"Typing","channel_id":"\udc00x"})",
       "syntax: lone leading surrogate in hex escape at line 1 column 37"},
      {"{\"type\":\"Typing\",\"channel_id\":\"\xff\"}", "syntax: invalid unicode code point at line 1 column 33"},
      {"{\"type\":\"Typing\",\"channel_id\":\"\xed\xa0\x80\"}",
       "syntax: invalid unicode code point at line 1 column 35"},
      {"{\"type\":\"Typing\",\"channel_id\":\"c\",\"\xc3\":1}", "syntax: invalid unicode code point at line 1 column 37"},
      {"{\"type\":\"Typing\",\"channel_id\":\"a\x01\"}",
       "syntax: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 33"},
      {R"({"type":"Typing","channel_id":"\x"})", "syntax: invalid escape at line 1 column 33"},
      {"{\"type\":\"Typing\",\n  \"channel_id\":[,]}", "syntax: expected value at line 2 column 17"},
      {R"({"type":"SetState","state":"Ready","used":01,"max":0})", "syntax: invalid number at line 1 column 44"},
      {R"({"type":"SetState","state":"Ready","used":1e999,"max":0})", "syntax: number out of range at line 1 column 47"},
      {R"({"type" "Typing"})", "syntax: expected `:` at line 1 column 9"},
      {R"({"type":"Typing","channel_id":"c",})", "syntax: trailing comma at line 1 column 35"},
      {"\xef\xbb\xbf{\"type\":\"Typing\",\"channel_id\":\"c\"}", "syntax: expected value at line 1 column 1"},
      {R"(["Typing","c")", "eof: EOF while parsing a list at line 1 column 13"},
      {R"({"type":null,"channel_id":"c"})", "data: invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":"Typing","channel_id":"c","type":"Typing"})", "data: duplicate field `type` at line 1 column 40"},
      {R"({"type":"JoinChannel","channel_id":"g"}{})", "syntax: trailing characters at line 1 column 40"},
      {R"({"type":"JoinChannel","channel_id":"g"} x)", "syntax: trailing characters at line 1 column 41"},
      // Field errors: no position; a field fault comes before trailing characters.
      {R"({"type":"JoinChannel"} x)", "data: missing field `channel_id`"},
      {R"({"type":"JoinChannel"})", "data: missing field `channel_id`"},
      {R"({"type":"JoinChannel","channel_id":"a","channel_id":"b"})", "data: duplicate field `channel_id`"},
      {R"({"type":"Request","request_id":"r1","message":null})",
       "data: invalid type: null, expected internally tagged enum ClientMessage"},
      {R"({"type":"Request","request_id":"r1"})", "data: missing field `message`"},
      {R"({"type":"Request"})", "data: missing field `request_id`"},
      {R"({"type":"Request","request_id":"r1","message":{"channel_id":"c"}})", "data: missing field `type`"},
      {R"({"type":"Request","request_id":"r","message":{"type":"Typing"}})", "data: missing field `channel_id`"},
      {R"({"type":"Request","request_id":"r","message":{"type":18}})",
       "data: invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {R"({"type":"SetState","state":"Ready","used":-1,"max":5})", "data: invalid value: integer `-1`, expected u64"},
      {R"({"type":"SetState","state":"Ready","used":1.5,"max":5})",
       "data: invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"SetState","state":"Ready","used":1e3,"max":5})",
       "data: invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"SetState","state":"Ready","used":18446744073709551616,"max":5})",
       "data: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      // Numbers at the edges of the 64-bit ranges.
      {R"({"type":"SetState","state":"Ready","used":-9223372036854775808,"max":5})",
       "data: invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"type":"SetState","state":"Ready","used":-9223372036854775809,"max":5})",
       "data: invalid type: floating point `-9.223372036854776e18`, expected u64"},
      {R"({"type":"SetState","state":"Ready","used":-0,"max":5})", "data: invalid type: floating point `-0.0`, expected u64"},
      {R"({"type":"SetState","state":"Ready","used":1.0,"max":5})", "data: invalid type: floating point `1.0`, expected u64"},
      // Faults inside the wrapped message of a request carry no position.
      {R"({"type":"Request","request_id":"r","message":{"type":"Typing","channel_id":"c","type":"Typing"}})",
       "data: duplicate field `type`"},
      {R"({"type":"Request","request_id":"r","message":{"type":"typing","channel_id":"c"}})",
       "data: unknown variant `typing`, expected one of " + kAllClientTags},
      {R"({"type":"Request","request_id":"r","message":"Typing"})",
       R"(data: invalid type: string "Typing", expected internally tagged enum ClientMessage)"},
      {R"({"type":"SetState","state":"Ready","used":0})", "data: missing field `max`"},
      {R"({"type":"SetState","state":"ready","used":0,"max":0})",
       "data: unknown variant `ready`, expected one of `Starting`, `Connecting`, `Ready`, `Thinking`, `Paused`, "
       "`Exhausted`, `Failed`, `Stopping`, `Exited`"},
      {R"({"type":"RegisterAgent","name":"Ada","is_human":null})", "data: invalid type: null, expected a boolean"},
      {R"({"type":"RegisterAgent","name":"Ada","capability":"Implement"})",
       "data: unknown variant `Implement`, expected one of `discuss`, `inspect`, `implement`, `external`"},
      {R"({"type":"SendMessage","channel_id":"g","conversation_id":"c","content":"hi","origin":null})",
       "data: invalid type: null, expected variant identifier"},
      {R"({"type":"SendMessage","channel_id":"g","conversation_id":"c","content":"hi","origin":"phone"})",
       "data: unknown variant `phone`, expected one of `Desktop`, `Phone`, `Scheduled`"},
      {R"({"type":"SendMessage","channel_id":"g","recipient_id":"u","content":"hi"})",
       "data: missing field `conversation_id`"},
      {R"({"type":"UpdateTaskStatus","channel_id":"g","task_id":"t","status":"Done","attachments":null})",
       "data: invalid type: null, expected a sequence"},
      {R"({"type":"UpdateTaskStatus","channel_id":"g","task_id":"t","status":"Done","attachments":[{"filename":"a","mime_type":"m","byte_size":-1,"sha256":"s"}]})",
       "data: invalid value: integer `-1`, expected u64"},
      {R"({"type":"UpdateTaskStatus","channel_id":"g","task_id":"t","status":"Done","attachments":["x"]})",
       R"(data: invalid type: string "x", expected struct TaskAttachment)"},
      {R"({"type":"UpdateTaskStatus","channel_id":"g","task_id":"t","status":"open"})",
       "data: unknown variant `open`, expected one of `Open`, `InProgress`, `Blocked`, `Done`"},
      {R"({"type":"HandoffTask","channel_id":"general","task_id":"t1","to_role":"reviewer","note":null,"note":"x"})",
       "data: duplicate field `note`"},
      // A repeated field is refused before its second value is read; an earlier bad value wins.
      {R"({"type":"UpdateTaskStatus","channel_id":"g","task_id":"t","status":"Done","note":null,"note":5})",
       "data: duplicate field `note`"},
      {R"({"type":"UpdateTaskStatus","channel_id":"g","task_id":"t","status":"Done","attachments":[],"attachments":null})",
       "data: duplicate field `attachments`"},
      {R"({"type":"ClaimTask","task_id":5,"task_id":"t"})", "data: invalid type: integer `5`, expected a string"},
      {R"({"type":"EditTask","channel_id":"general","task_id":"t1","title":"Review"})",
       "data: missing field `description`"},
      {R"({"type":"CreateTask"})", "data: missing field `channel_id`"},
      {R"({"type":"ClaimTask","channel_id":"g","task_id":7})", "data: invalid type: integer `7`, expected a string"},
      {R"({"type":"ClaimTask","channel_id":"g","TASK_ID":"t"})", "data: missing field `task_id`"},
      // A wrong value in an early member wins over a missing field.
      {R"({"type":"ClaimTask","channel_id":5})", "data: invalid type: integer `5`, expected a string"},
      {R"(["SendMessage","g"])", "data: invalid length 1, expected struct variant ClientMessage::SendMessage with 5 elements"},
      {R"(["JoinChannel","g","x"])", "data: invalid length 2, expected 1 element in sequence"},
      {R"(["UpdateTaskStatus","g","t","Done"])",
       "data: invalid length 3, expected struct variant ClientMessage::UpdateTaskStatus with 6 elements"},
  };
  // Whole lines are compared, so changing the wording, the quoting or the position of an error
  // breaks its row on purpose.
  for (const auto& c : cases) EXPECT_EQ(outcome(read_client_message(c.input)), c.expected) << c.input;
}

// Far beyond the limit of 127 levels, the reader has to give up at the limit instead of following
// the text down. One stack frame per bracket would exhaust the stack long before a million.
TEST(ClientMessageReader, AMillionNestedArraysAreRefusedWithoutCrashing) {
  const std::string deep = R"({"type":"Typing","channel_id":"c","x":)" + nested_arrays(1000000) + "}";
  auto result = read_client_message(deep);
  // Stops the test if the frame was accepted, because the next line reads an error that would not
  // exist.
  ASSERT_FALSE(result);
  // Compares the sentence without its position; the exact column at the limit is already fixed by
  // a smaller case in the table of refusals.
  EXPECT_EQ(result.error().message, "recursion limit exceeded");
}

// `depth` requests, each wrapping the next, around one Typing message.
std::string request_chain(int depth) {
  // Appends the openings first, then the innermost message, then as many closing braces as there
  // were openings. The number of messages is one more than the argument: request_chain(1) holds a
  // Request and the Typing inside it.
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"type":"Request","request_id":"r","message":)";
  text += R"({"type":"Typing","channel_id":"c"})";
  text += std::string(depth, '}');
  return text;
}

// Produces trees deeper than the default parser would allow, so a refusal in the tests that use it
// comes from the message reader and not from the parser.
json::Value parsed_without_limit(std::string_view text) {
  json::ParseOptions options;
  options.max_depth = json::kUnlimitedDepth;
  auto value = json::parse(text, options);
  // Records a failure but lets the function return; ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(value);
  // After a failed parse the fallback is a default Value, which is JSON null, so the failed result
  // is never dereferenced. On success the tree is moved out, which spares a second copy of a very
  // deep structure.
  return value ? std::move(*value) : json::Value();
}

// Host input lines are parsed without a depth limit, so the readers over a parsed tree bound the
// nesting of messages themselves: 127 messages read, the 128th is refused, and a chain of a
// hundred thousand neither overflows the stack nor yields a partial message.
TEST(ClientMessageReader, MessagesNestedInATreeStopAtTheDepthLimit) {
  // The deepest chain that is accepted: 126 requests and the Typing inside them make 127 messages.
  EXPECT_TRUE(read_client_message_value(parsed_without_limit(request_chain(126))));
  // 127 is the first refused depth, with 128 messages in all, and so catches a limit that is off
  // by one. 30000 checks that the same refusal still arrives when the tree is far deeper than the
  // limit.
  for (int depth : {127, 30000}) {
    const json::Value tree = parsed_without_limit(request_chain(depth));
    // Reads the tree once as a constant lvalue and once from a temporary copy, so reading in place
    // and reading from a value that may be consumed must refuse alike.
    for (const auto& result : {read_client_message_value(tree), read_client_message_value(json::Value(tree))}) {
      ASSERT_FALSE(result) << depth;
      // The kind is data and there is no position, since a tree no longer knows the columns it
      // came from. From text the same depth is a syntax error with a position.
      EXPECT_EQ(outcome(result), "data: recursion limit exceeded") << depth;
    }
    // The optional reader accepts null as no message, but a message that is too deep must still be
    // an error and not count as absent.
    auto optional = read_optional_client_message_value(tree);
    ASSERT_FALSE(optional);
    EXPECT_EQ(optional.error().message, "recursion limit exceeded");
  }
  // From text, the frame's own nesting limit is met first.
  EXPECT_EQ(outcome(read_client_message(request_chain(127))).substr(0, 32), "syntax: recursion limit exceeded");
  // Text and tree agree on the boundary: 126 requests plus the Typing are 127 nested objects,
  // which is the deepest the text reader takes.
  EXPECT_TRUE(read_client_message(request_chain(126)));
  // Histories inside histories are bounded the same way.
  std::string history;
  // Each level adds an object and an array, so the JSON is nested 60000 deep although there are
  // 30000 messages. The innermost history is empty, which keeps the text well formed.
  const int depth = 30000;
  for (int i = 0; i < depth; ++i) history += R"({"type":"History","channel_id":"g","messages":[)";
  for (int i = 0; i < depth; ++i) history += "]}";
  const json::Value tree = parsed_without_limit(history);
  EXPECT_EQ(outcome(read_server_message_value(tree)), "data: recursion limit exceeded");
  // Puts the same chain into a one-element array to show that the list reader passes the refusal
  // on instead of dropping the bad element.
  json::Value list = json::Value::array();
  list.as_array().push_back(tree);
  EXPECT_EQ(read_server_messages(list).error().message, "recursion limit exceeded");
}

// Covers trees that never were text. At the top level of a frame a number is refused as type, but
// the reader over a tree accepts one, just as a nested message in a frame does.
TEST(ClientMessageReader, TableNumberTagsInATreeBuiltInCode) {
  json::Value message = json::Value::object();
  // Given as a signed integer, unlike the unsigned kind that written sizes get, so the reader has
  // to look at the value and not just at its signedness.
  message.as_object().emplace_back("type", json::Value(std::int64_t{6}));
  message.as_object().emplace_back("channel_id", json::Value(std::string("g")));
  auto join = read_client_message_value(message);
  ASSERT_TRUE(join) << join.error().to_string();
  EXPECT_EQ(write(*join), R"({"type":"JoinChannel","channel_id":"g"})");
  // The object keeps its members in insertion order, so index 0 is the type added first. Replacing
  // only its value keeps the rest valid and leaves the sign as the sole fault.
  message.as_object()[0].second = json::Value(std::int64_t{-6});
  // A negative number is treated as the wrong type of value, not as an index out of range. An
  // index that is merely too large gets the other sentence, with the valid range in it.
  EXPECT_EQ(outcome(read_client_message_value(message)), "data: invalid type: integer `-6`, expected variant identifier");
}

// The result has two layers: the outer one says whether reading worked, the inner one whether
// there was a message. Null succeeds with an empty inner layer, while a malformed object fails in
// the outer one.
TEST(ClientMessageReader, OptionalMessageOfAHostLine) {
  // A default Value is null, the one value that means no message; the false at the end of this
  // test is an error like any other wrong type.
  auto none = read_optional_client_message_value(json::Value());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto join = read_optional_client_message_value(parsed_without_limit(R"({"channel_id":"g","type":"JoinChannel"})"));
  ASSERT_TRUE(join && join->has_value());
  // The first dereference leaves the result, the second the optional; both were checked just
  // above.
  EXPECT_EQ(write(**join), R"({"type":"JoinChannel","channel_id":"g"})");
  auto bad = read_optional_client_message_value(parsed_without_limit(R"({"type":"JoinChannel"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, json::ErrorKind::Data);
  EXPECT_EQ(bad.error().to_string(), "missing field `channel_id`");
  EXPECT_EQ(read_optional_client_message_value(json::Value(false)).error().to_string(),
            "invalid type: boolean `false`, expected internally tagged enum ClientMessage");
}

// Writes each kind and reads it back, comparing the values and not the text. This finds a member
// that the writer and the reader both leave out, which a comparison of two texts would miss. The
// values are chosen away from the defaults where possible, since a lost default looks the same as
// a kept one.
TEST(ClientMessageReader, ReadsEveryWrittenKindBackUnchanged) {
  TaskAttachment a{"a.png", "image/png", 10, "aa"};
  // Most rows fill members by position, so they depend on declaration order. In RegisterAgent two
  // flags stand side by side, and swapping their declarations would still compile while exchanging
  // their meaning. The message with a line feed and quotes also sends escaped text through both
  // directions.
  const std::vector<ClientMessage> messages = {
      Request{"r", ClientMessage{SetState{AgentState::Paused, 1, 2}}},
      RegisterAgent{"n", "role", true, false, Capability::External},
      SendMessage{"g", "u", "c", "line\nfeed \"quoted\"", MessageOrigin::Scheduled},
      SendImage{"g", std::nullopt, "c", "x", "f.png", "AAAA"},
      SendAttachment{"g", "u", "c", "x", "f", "text/plain", "eA==", MessageOrigin::Desktop},
      ListAgents{"g"}, JoinChannel{"g"}, LeaveChannel{"g"}, Typing{"g"},
      SetState{AgentState::Exited, 0, 18446744073709551615ull},
      CreateTask{"g", "t", "T", "D", "qa"}, ClaimTask{"g", "t"}, EditTask{"g", "t", "T", "D"},
      RetryTask{"g", "t"},
      UpdateTaskStatus{"g", "t", TaskStatus::InProgress, "n", std::nullopt, {a}},
      HandoffTask{"g", "t", "qa", std::nullopt, "r", {a, a}},
      ListTasks{"g"}, ListHistory{"g"}};
  // One entry for each of the 18 client kinds. A new kind needs both an entry above and a new
  // count here.
  ASSERT_EQ(messages.size(), 18u);
  for (const auto& message : messages) {
    auto back = read_client_message(write(message));
    // Prints the written text along with the error, since either side of the round trip may be at
    // fault.
    ASSERT_TRUE(back) << write(message) << ": " << back.error().to_string();
    EXPECT_EQ(*back, message) << write(message);
  }
}

// As on the client side, the position is also the number a nested message may use as its type.
// Error comes last of 11 names, so 10 selects it and 11 is the first number refused.
const std::string kAllServerTags =
    "`Welcome`, `ChannelJoined`, `CommandResult`, `Message`, `AgentList`, `UserJoined`, `UserLeft`, "
    "`TaskUpdated`, `TaskList`, `History`, `Error`";

// Fixes what a shorter message means. A Welcome without protocol reads as protocol 0, a
// CommandResult without error as accepted, a joined user without is_human as not human, and an
// agent with just its identifier and name as Ready with no usage.
TEST(ServerMessageReader, ReadsDefaultsAndOmissions) {
  // Serves as input and as expected output at once, because it is already in canonical form. The
  // variant with null for timestamp and attachment must lead to the same text.
  const std::string plain =
      R"({"type":"Message","message_id":"m","user_id":"u","sender_name":"n","recipient_id":null,"conversation_id":"c","channel_id":"g","content":"hi"})";
  // Null is accepted where the member is optional, as with timestamp and attachment, and reads as
  // absent. The largest values of each width also pass: 4294967295 for the 32-bit protocol and
  // 18446744073709551615 for the 64-bit timestamp. A history may contain another history, and its
  // elements may use number types or the array form.
  const std::vector<ReadCase> cases = {
      {R"({"type":"Welcome","user_id":"u"})", R"(ok {"type":"Welcome","user_id":"u","protocol":0})"},
      {R"({"type":"Welcome","user_id":"u","protocol":2,"capabilities":[]})",
       R"(ok {"type":"Welcome","user_id":"u","protocol":2})"},
      {R"({"type":"Welcome","user_id":"u","protocol":4294967295,"capabilities":["image-attachments"]})",
       R"(ok {"type":"Welcome","user_id":"u","protocol":4294967295,"capabilities":["image-attachments"]})"},
      {plain, "ok " + plain},
      {R"({"type":"Message","message_id":"m","timestamp":null,"user_id":"u","sender_name":"n","conversation_id":"c","channel_id":"g","content":"hi","attachment":null})",
       "ok " + plain},
      {R"({"type":"Message","message_id":"m","timestamp":7,"user_id":"u","sender_name":"n","conversation_id":"c","channel_id":"g","content":"hi","origin":"Phone"})",
       R"(ok {"type":"Message","message_id":"m","timestamp":7,"user_id":"u","sender_name":"n","recipient_id":null,"conversation_id":"c","channel_id":"g","content":"hi","origin":"Phone"})"},
      {R"({"type":"CommandResult","request_id":"r"})", R"(ok {"type":"CommandResult","request_id":"r","error":null})"},
      {R"({"type":"UserJoined","channel_id":"g","user_id":"u","name":"n"})",
       R"(ok {"type":"UserJoined","channel_id":"g","user_id":"u","name":"n","is_human":false})"},
      {R"({"type":"TaskList","channel_id":"g","tasks":[]})", R"(ok {"type":"TaskList","channel_id":"g","tasks":[]})"},
      {R"({"channel_id":"g","tasks":[],"type":"TaskList"})", R"(ok {"type":"TaskList","channel_id":"g","tasks":[]})"},
      {R"({"type":"History","channel_id":"g","messages":[]})",
       R"(ok {"type":"History","channel_id":"g","messages":[]})"},
      {R"({"type":"History","channel_id":"g","messages":[{"type":10,"message":"x"},["UserLeft","g","u","n"]]})",
       R"(ok {"type":"History","channel_id":"g","messages":[{"type":"Error","message":"x"},{"type":"UserLeft","channel_id":"g","user_id":"u","name":"n"}]})"},
      {R"({"type":"TaskUpdated","channel_id":"g","task":{"task_id":"t","title":"T","description":"D","owner_role":"qa","status":"Done"}})",
       R"(ok {"type":"TaskUpdated","channel_id":"g","task":{"task_id":"t","title":"T","description":"D","owner_role":"qa","status":"Done","claimed_by":null,"attempts":0,"blocked_reason":null,"result":null,"history":[]},"note":null})"},
      {R"(["AgentList","g",[["u","n"]]])",
       R"(ok {"type":"AgentList","channel_id":"g","agents":[{"user_id":"u","name":"n","is_human":false,"role":null,"state":"Ready","capability":null,"used":0,"max":0}]})"},
      {R"({"type":"Message","message_id":"m","timestamp":18446744073709551615,"user_id":"u","sender_name":"n","conversation_id":"c","channel_id":"g","content":"hi"})",
       R"(ok {"type":"Message","message_id":"m","timestamp":18446744073709551615,"user_id":"u","sender_name":"n","recipient_id":null,"conversation_id":"c","channel_id":"g","content":"hi"})"},
      {R"({"type":"History","channel_id":"g","messages":[{"type":"History","channel_id":"h","messages":[{"type":"Error","message":"x"}]}]})",
       R"(ok {"type":"History","channel_id":"g","messages":[{"type":"History","channel_id":"h","messages":[{"type":"Error","message":"x"}]}]})"},
      {R"({"type":"AgentList","channel_id":"g","agents":[{"user_id":"u","name":"n"}]})",
       R"(ok {"type":"AgentList","channel_id":"g","agents":[{"user_id":"u","name":"n","is_human":false,"role":null,"state":"Ready","capability":null,"used":0,"max":0}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_server_message(c.input)), c.expected) << c.input;
}

// Members with a default may be left out but not set to null: capabilities, is_human and origin
// each refuse it. The names of types are case-sensitive, so message is unknown although Message
// exists.
TEST(ServerMessageReader, RefusesBadFrames) {
  // Protocol 4294967296 is one past its range yet still an integer, so it is an invalid value; a
  // number beyond 64 bits would instead be reported as floating point. One row here is accepted: a
  // space and a line feed after the object are whitespace, while a second object after a space is
  // trailing text, found at column 32. A bad element inside a list is reported by its own fault,
  // without its index.
  const std::vector<ReadCase> cases = {
      {R"("x")", R"(data: invalid type: string "x", expected internally tagged enum ServerMessage at line 1 column 3)"},
      {"true", "data: invalid type: boolean `true`, expected internally tagged enum ServerMessage at line 1 column 4"},
      {R"({"type":"message"})", "data: unknown variant `message`, expected one of " + kAllServerTags + " at line 1 column 17"},
      {R"({"type":"Welcome","user_id":"u","protocol":4294967296})",
       "data: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"Welcome","user_id":"u","protocol":-1})", "data: invalid value: integer `-1`, expected u32"},
      {R"({"type":"Message","message_id":"m","timestamp":1.5,"user_id":"u","sender_name":"n","conversation_id":"c","channel_id":"g","content":"hi"})",
       "data: invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"Message","message_id":"m","user_id":"u","sender_name":"n","conversation_id":"c","channel_id":"g","content":"hi","origin":null})",
       "data: invalid type: null, expected variant identifier"},
      {R"({"type":"Message","message_id":"m","user_id":"u","sender_name":"n","conversation_id":"c","channel_id":"g","content":"hi","attachment":{"id":"i","filename":"f"}})",
       "data: missing field `mime_type`"},
      {R"({"type":"History","channel_id":"g","messages":[{"type":"Error","message":"a"},{"message":"b"}]})",
       "data: missing field `type`"},
      {R"({"type":"History","channel_id":"g","messages":[{"type":"Error","message":"a"},"b"]})",
       R"(data: invalid type: string "b", expected internally tagged enum ServerMessage)"},
      {R"({"type":"AgentList","channel_id":"g","agents":[{"user_id":"u"}]})", "data: missing field `name`"},
      {R"({"type":"AgentList","channel_id":"g","agents":[{}]})", "data: missing field `user_id`"},
      {R"({"type":"AgentList","channel_id":"g","agents":["u"]})",
       R"(data: invalid type: string "u", expected struct AgentInfo)"},
      {R"({"type":"AgentList","channel_id":"g"})", "data: missing field `agents`"},
      {R"({"type":"Welcome","user_id":"u","capabilities":null})", "data: invalid type: null, expected a sequence"},
      {R"({"type":"UserJoined","channel_id":"g","user_id":"u","name":"n","is_human":null})",
       "data: invalid type: null, expected a boolean"},
      {R"({"type":"TaskList","channel_id":"g","tasks":null})", "data: invalid type: null, expected a sequence"},
      {R"({"type":"History","channel_id":"g","messages":[{"type":11}]})",
       "data: invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"({"type":"History","channel_id":"g","messages":[{"type":-1}]})",
       "data: invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"Welcome","user_id":"u","protocol":2} )" "\n", "ok {\"type\":\"Welcome\",\"user_id\":\"u\",\"protocol\":2}"},
      {R"({"type":"Welcome","user_id":"u","protocol":)" + std::string(130, '[') + std::string(130, ']') + "}",
       "syntax: recursion limit exceeded at line 1 column 170"},
      {R"({"type":"Error","message":"x"} {"type":"Error","message":"y"})", "syntax: trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_server_message(c.input)), c.expected) << c.input;
}

// Parses with the default depth limit, unlike the helper for very deep trees. On failure it
// records the input and returns null, so the caller goes on to a second, less telling failure
// without touching a missing value.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// The reader works on a parsed tree, so none of these errors has a position. The status must be
// given, although a task built in code starts as Open.
TEST(TaskReader, AppliesDefaultsAndRefusesBadFields) {
  // Only members, without braces and without status, so each row can add its own ending and close
  // the object. Used with no ending it tests the missing status.
  const std::string base = R"("task_id":"t1","title":"T","description":"D","owner_role":"qa")";
  // Three inputs must give this same text: the bare object, the one with nulls and an unknown
  // member, and the array with just the five leading values.
  const std::string minimal_written =
      R"(ok {"task_id":"t1","title":"T","description":"D","owner_role":"qa","status":"Open","claimed_by":null,"attempts":0,"blocked_reason":null,"result":null,"history":[]})";
  // Null is allowed for waiting and claimed_by, which are optional, but not for attempts or
  // history, which have defaults instead. The row with a second title relies on the parser keeping
  // both members in the tree, since otherwise the reader could not notice the repetition.
  const std::vector<ReadCase> cases = {
      {"{" + base + R"(,"status":"Open"})", minimal_written},
      {"{" + base + R"(,"status":"Open","priority":{"x":[1]},"waiting":null,"claimed_by":null})", minimal_written},
      {R"(["t1","T","D","qa","Open"])", minimal_written},
      {"{" + base + R"(,"status":"InProgress","waiting":"Worker"})",
       R"(ok {"task_id":"t1","title":"T","description":"D","owner_role":"qa","status":"InProgress","claimed_by":null,"attempts":0,"blocked_reason":null,"result":null,"history":[],"waiting":"Worker"})"},
      {"{" + base + "}", "data: missing field `status`"},
      {R"({"task_id":"t1","description":"D","owner_role":"qa"})", "data: missing field `title`"},
      {"{" + base + R"(,"status":"open"})", "data: unknown variant `open`, expected one of `Open`, `InProgress`, `Blocked`, `Done`"},
      {"{" + base + R"(,"status":"Open","attempts":null})", "data: invalid type: null, expected u64"},
      {"{" + base + R"(,"status":"Open","history":null})", "data: invalid type: null, expected a sequence"},
      {"{" + base + R"(,"status":"Open","waiting":"budget"})",
       "data: unknown variant `budget`, expected one of `Role`, `Human`, `Worker`, `Budget`"},
      {"{" + base + R"(,"status":"Open","history":[{"timestamp":1,"status":"Open","owner_role":"qa"}]})",
       "data: missing field `note`"},
      {"{" + base + R"(,"status":"Open","attachments":[{"filename":"a","mime_type":"m","byte_size":-1,"sha256":"s"}]})",
       "data: invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"status":"Open","title":"again"})", "data: duplicate field `title`"},
      {R"("t1")", R"(data: invalid type: string "t1", expected struct Task)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_task(parsed(c.input))), c.expected) << c.input;
}

// Checks two independent routes to the same text: writing a task directly, and turning it into a
// tree that is then written compactly. They must agree byte for byte, including which members are
// left out.
TEST(TaskReader, WrittenTasksReadBackEqual) {
  // Begins as the minimal task and then gets a value in each remaining member, so the loop below
  // covers both extremes: nothing optional present and everything present.
  Task full = open_task();
  full.status = TaskStatus::Blocked;
  full.claimed_by = "u";
  full.attempts = 12;
  full.blocked_reason = "r";
  full.result = "res";
  // Two entries with different times and states, so a reversed or shortened history would not
  // compare equal.
  full.history = {TaskHistory{0, TaskStatus::Open, "qa", "Created"}, TaskHistory{9, TaskStatus::Blocked, "qa", "x"}};
  full.waiting = TaskWait::Human;
  full.attachments = {TaskAttachment{"a", "image/png", 3, "d"}};
  for (const Task& task : {open_task(), full}) {
    auto back = read_task(parsed(write(task)));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, task);
    EXPECT_EQ(json::write_compact(to_json(task)), write(task));
  }
  // The parts of a task can also be converted on their own, with the same member order they have
  // inside it.
  EXPECT_EQ(json::write_compact(to_json(full.history[1])),
            R"({"timestamp":9,"status":"Blocked","owner_role":"qa","note":"x"})");
  EXPECT_EQ(json::write_compact(to_json(full.attachments[0])),
            R"({"filename":"a","mime_type":"image/png","byte_size":3,"sha256":"d"})");
  // Looks at the kind directly, since the text "3" would be the same for a signed number.
  EXPECT_EQ(to_json(full.attachments[0]).find("byte_size")->kind(), json::Kind::UInt);
}

// Repetition is handled differently here than in a record. A repeated field is refused, but a
// repeated key in a map is accepted and the later value wins.
TEST(TaskReader, TaskMapKeepsTheLaterOfTwoEqualKeys) {
  // Three entries with two different keys. The second "a" brings title 3, which takes the place of
  // title 1, and "b" still follows it.
  auto map = read_task_map(parsed(
      R"({"a":{"task_id":"x","title":"1","description":"","owner_role":"r","status":"Open"},"b":{"task_id":"b","title":"2","description":"","owner_role":"r","status":"Done"},"a":{"task_id":"a","title":"3","description":"","owner_role":"r","status":"Open"}})"));
  ASSERT_TRUE(map) << map.error().to_string();
  // Must hold before the entries are indexed below.
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[0].first, "a");
  EXPECT_EQ((*map)[0].second.title, "3");
  EXPECT_EQ((*map)[1].second.title, "2");
  // One incomplete task makes the whole map fail; its entry is not skipped.
  EXPECT_FALSE(read_task_map(parsed(R"({"a":{"task_id":"x"}})")));
  EXPECT_EQ(read_task_map(parsed("[]")).error().message, "invalid type: sequence, expected a map");
}

// Checks the single-record readers directly, without a server message around them, so that a fault
// in one of them is not mistaken for a fault in the enclosing roster or message.
TEST(ParticipantReader, AgentInfoAndImageAttachmentRules) {
  auto minimal = read_agent_info(parsed(R"({"user_id":"u","name":"n"})"));
  ASSERT_TRUE(minimal);
  // Compares with a value built in code from the same two members, so the reader's defaults and
  // the defaults of the struct cannot drift apart unnoticed.
  EXPECT_EQ(*minimal, (AgentInfo{.user_id = "u", .name = "n"}));
  EXPECT_EQ(read_agent_info(parsed(R"({"user_id":"u"})")).error().message, "missing field `name`");
  // With nothing given, the first required member in table order is named, not the last.
  EXPECT_EQ(read_agent_info(parsed(R"({})")).error().message, "missing field `user_id`");
  EXPECT_EQ(read_agent_info(parsed(R"({"user_id":"u","name":"n","state":"ready"})")).error().message,
            "unknown variant `ready`, expected one of `Starting`, `Connecting`, `Ready`, `Thinking`, `Paused`, "
            "`Exhausted`, `Failed`, `Stopping`, `Exited`");
  EXPECT_EQ(read_agent_info(parsed(R"({"user_id":"u","name":"n","used":-2})")).error().message,
            "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(read_image_attachment(parsed(R"({"id":"i","filename":"f"})")).error().message,
            "missing field `mime_type`");
  EXPECT_EQ(read_image_attachment(parsed("7")).error().message, "invalid type: integer `7`, expected struct ImageAttachment");
  // The flag is written only when true, so this round trip shows that it is both written and read;
  // a lost flag would read back as false and break the comparison.
  AgentInfo companion{.user_id = "u", .name = "n", .is_companion = true, .capability = Capability::Implement};
  EXPECT_EQ(*read_agent_info(parsed(write(companion))), companion);
}

// The caller gets the complete list or an error, with no list of the elements that were good
// before the fault.
TEST(ServerMessageListReader, FailsAsAWholeOnItsFirstBadElement) {
  auto good = read_server_messages(parsed(R"([{"type":"Error","message":"a"},{"type":"UserLeft","channel_id":"g","user_id":"u","name":"n"}])"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 2u);
  // The first element is valid and the second lacks its text, so a reader that returned what it
  // had so far would be caught here.
  auto bad = read_server_messages(parsed(R"([{"type":"Error","message":"a"},{"type":"Error"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "missing field `message`");
  EXPECT_EQ(read_server_messages(parsed("{}")).error().message, "invalid type: map, expected a sequence");
  // Not const, so that the next line can really hand over the tree; it must not be relied on
  // afterwards.
  json::Value history = parsed(R"([{"type":"Error","message":"a"}])");
  // Reading from a tree that is given away must give the same messages as reading one that is
  // kept.
  auto moved = read_server_messages(std::move(history));
  ASSERT_TRUE(moved);
  EXPECT_EQ(write(*moved), R"([{"type":"Error","message":"a"}])");
}

// The object form has one member whose name is the value, with null or an empty object as content.
// {"Done":{}} reads as Done, while {"Done":1} is refused as a map. Writing always gives the plain
// name, so the object form never comes out again.
TEST(EnumReaders, ReadNamesExactlyAndTheirObjectForm) {
  EXPECT_EQ(*read_task_wait(parsed(R"("Budget")")), TaskWait::Budget);
  EXPECT_EQ(*read_task_status(parsed(R"({"Done":{}})")), TaskStatus::Done);
  EXPECT_EQ(read_task_status(parsed(R"({"Done":1})")).error().message,
            "invalid type: map, expected variant identifier");
  // Names are case-sensitive, and the error lists the valid spellings in order.
  EXPECT_EQ(read_message_origin(parsed(R"("desktop")")).error().message,
            "unknown variant `desktop`, expected one of `Desktop`, `Phone`, `Scheduled`");
  EXPECT_EQ(*read_agent_state(parsed(R"("Exhausted")")), AgentState::Exhausted);
  EXPECT_EQ(json::write_compact(to_json(TaskStatus::InProgress)), R"("InProgress")");
  EXPECT_EQ(json::write_compact(to_json(MessageOrigin::Scheduled)), R"("Scheduled")");
  // Capabilities are written in lower case, unlike the other enumerations here, and have their own
  // conversion function in another namespace.
  EXPECT_EQ(json::write_compact(profile::capability_to_json(Capability::External)), R"("external")");
}

}  // namespace
}  // namespace common::message

// ---------------------------------------------------------------------------------------------
// A record that is a table and nothing else: declared here with the shape of SendAttachment (a
// required text, an optional one, an enumeration left out at its default, a list left out when
// empty, a flag written only when true), it reads, writes and refuses exactly like the chat
// record it mirrors.

namespace common::message {
namespace {

// Each member has an initializer, so a designated initializer may name a few and leave the others
// at the defaults that the omission rules are tested against. The defaulted comparison covers all
// members, which makes it suitable for the round trip at the end.
struct Note {
  std::string channel_id{};
  std::optional<std::string> recipient_id{};
  std::string content{};
  MessageOrigin origin = MessageOrigin::Desktop;
  std::vector<TaskAttachment> attachments{};
  bool is_companion = false;
  bool operator==(const Note&) const = default;
};

}  // namespace
}  // namespace common::message

// A specialization has to be declared in a namespace that encloses its template, so it stands
// outside common::message. It must also come before the first use of json::read, json::write or
// json::read_text_as with Note, because those uses would otherwise instantiate the general
// template.
template <>
struct common::json::RecordFields<common::message::Note> {
  using R = common::message::Note;
  // Becomes the end of error sentences: a string in place of the record gives "expected struct
  // Note", and a short array gives "expected struct Note with 6 elements".
  static constexpr std::string_view expecting = "struct Note";
  // Skipping is what lets the shared test input carry conversation_id, task_id and status, which
  // this record does not have.
  static constexpr Unknown unknown = Unknown::Skip;
  // The order of the entries is the order in which members are written, the positions of the array
  // form and the order in which missing ones are named. The first three use the default settings:
  // the two texts are required, and the optional one may be missing from an object but is written
  // as null. The other three may be missing, and each has its own condition for being written.
  // Appending a defaulted entry keeps existing arrays readable; inserting one shifts the
  // positions.
  static constexpr FieldSpec fields[] = {
      field<&R::channel_id>("channel_id"),
      field<&R::recipient_id>("recipient_id"),
      field<&R::content>("content"),
      field<&R::origin>("origin", Presence::Defaulted, Write::WhenNotDefault),
      field<&R::attachments>("attachments", Presence::Defaulted, Write::WhenNonEmpty),
      field<&R::is_companion>("is_companion", Presence::Defaulted, Write::WhenTrue),
  };
};

namespace common::message {
namespace {

// The same members as a chat frame: UpdateTaskStatus holds the list, SendMessage the origin.
std::string chat_error(std::string_view kind, std::string_view members) {
  auto read = read_client_message("{\"type\":\"" + std::string(kind) + "\"," + std::string(members) + "}");
  return read ? "ok" : read.error().message;
}

// Reaches the same record by two routes. With positions it is read straight from the text and
// errors give their line and column. Without them the text is parsed into a tree first, and the
// error is the bare sentence.
std::string note_error(std::string_view members, bool positions) {
  const std::string text = "{" + std::string(members) + "}";
  if (positions) {
    auto read = json::read_text_as<Note>(text);
    return read ? "ok" : read.error().to_string();
  }
  auto tree = json::parse(text);
  // A word of its own for text that is not JSON at all, so a mistake in a test row is not taken
  // for an error of the record.
  if (!tree) return "parse";
  auto read = json::read<Note>(*tree);
  return read ? "ok" : read.error().to_string();
}

// Each row is judged twice. The tree route must give the same sentence as the chat reader, which
// is computed and not typed in, and the text route must give the sentence and column written in
// the row.
TEST(TableOnlyRecord, RefusesLikeTheChatRecords) {
  struct Case {
    const char* members;       // after the fixed members below
    const char* streamed;      // the table record read from text
  };
  // Members every case starts from, so that only the member under test can be at fault.
  const std::string base = R"("channel_id":"c","content":"x","conversation_id":"v","task_id":"t","status":"Open")";
  // The columns follow from that start. A second "content" key is nine characters long and ends at
  // column 93, where the repetition is reported before its value is read. In the recipient row the
  // name takes 14 characters and the colon one, so the 5 stands at column 100. Changing the shared
  // members means recomputing all of these.
  const Case cases[] = {
      {R"("recipient_id":null)", "ok"},
      {R"("recipient_id":5)", "invalid type: integer `5`, expected a string at line 1 column 100"},
      {R"("origin":"Phone")", "ok"},
      {R"("origin":{"Phone":null})", "ok"},
      {R"("origin":"phone")", "unknown variant `phone`, expected one of `Desktop`, `Phone`, `Scheduled` at line 1 column 100"},
      {R"("origin":true)", "invalid type: boolean `true`, expected variant identifier at line 1 column 97"},
      {R"("content":"y")", "duplicate field `content` at line 1 column 93"},
      {R"("attachments":{})", "invalid type: map, expected a sequence at line 1 column 98"},
      {R"("attachments":[{"filename":"a"}])", "missing field `mime_type` at line 1 column 115"},
      {R"("unknown":[1,2])", "ok"},
  };
  for (const Case& c : cases) {
    const std::string members = base + "," + c.members;
    // The chat reader's sentence for the same members, from whichever kind holds the field.
    const std::string_view kind = std::string_view(c.members).find("attachments") != std::string_view::npos
                                      ? "UpdateTaskStatus"
                                      : "SendMessage";
    const std::string chat = chat_error(kind, members);
    const std::string tree = note_error(members, false);
    // The two texts come from different readers over the same members, so this holds the table
    // record to the chat record without repeating the sentence.
    EXPECT_EQ(tree, chat) << c.members;
    EXPECT_EQ(note_error(members, true), c.streamed) << c.members;
  }
  // A missing required field, and the wrong kind of value for the whole record.
  EXPECT_EQ(note_error(R"("channel_id":"c")", false), chat_error("SendMessage", R"("channel_id":"c","conversation_id":"v")"));
  // A missing member is noticed when the object closes, which is column 18 here.
  EXPECT_EQ(note_error(R"("channel_id":"c")", true), "missing field `content` at line 1 column 18");
  EXPECT_EQ(json::read<Note>(json::Value("x")).error().message, "invalid type: string \"x\", expected struct Note");
}

// In an array a member is known by its position alone, so nothing can be left out in the middle;
// values can only be cut from the end.
TEST(TableOnlyRecord, ReadsTheArrayFormAndWritesByTheOmissionRules) {
  // The array form: defaulted fields may be left off the end, the optional one may not.
  auto short_form = json::read<Note>(json::parse(R"(["c",null,"x"])").value());
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->content, "x");
  // The array ends where the recipient should be. The length counts what was found, while the
  // sentence names all six positions, including those that could have been cut.
  EXPECT_EQ(json::read<Note>(json::parse(R"(["c"])").value()).error().message,
            "invalid length 1, expected struct Note with 6 elements");
  // A tree knows its full length, so the error can say 7.
  EXPECT_EQ(json::read<Note>(json::parse(R"(["c",null,"x","Desktop",[],false,1])").value()).error().message,
            "invalid length 7, expected 6 elements in sequence");
  // Text is read in order, so the length is not known: after the sixth value the reader expects
  // the end and stops at the extra value, at column 34.
  EXPECT_EQ(json::read_text_as<Note>(R"(["c",null,"x","Desktop",[],false,1])").error().to_string(),
            "trailing characters at line 1 column 34");

  // Writing: the chat record with the same values writes the same members.
  Note plain{.channel_id = "c", .content = "hi"};
  EXPECT_EQ(json::write(plain), R"({"channel_id":"c","recipient_id":null,"content":"hi"})");
  // Moves each conditional member away from its default, so all six are written and their order
  // can be checked.
  Note full{.channel_id = "c",
            .recipient_id = "u",
            .content = "hi",
            .origin = MessageOrigin::Phone,
            .attachments = {TaskAttachment{"a.png", "image/png", 1, "aa"}},
            .is_companion = true};
  EXPECT_EQ(json::write(full),
            R"({"channel_id":"c","recipient_id":"u","content":"hi","origin":"Phone",)"
            R"("attachments":[{"filename":"a.png","mime_type":"image/png","byte_size":1,"sha256":"aa"}],"is_companion":true})");
  // Only the end of the chat text is compared, because SendMessage has a conversation_id in
  // between and has neither attachments nor the flag. The closing brace in the searched text shows
  // that origin comes last.
  SendMessage chat{.channel_id = "c", .recipient_id = "u", .content = "hi", .origin = MessageOrigin::Phone};
  EXPECT_NE(write(ClientMessage(chat)).find(R"("content":"hi","origin":"Phone"})"), std::string::npos);
  // Whatever is written reads back equal.
  for (const Note& note : {plain, full}) EXPECT_EQ(json::read_text_as<Note>(json::write(note)).value(), note);
}

}  // namespace
}  // namespace common::message
