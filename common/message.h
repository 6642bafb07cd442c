#pragma once

// The chat records: every websocket frame between a client and the server, the task and
// participant records they carry, and the server's stored channel history.
//
// A frame is one JSON object whose "type" member names the kind. Writers produce compact JSON
// with "type" first and the fields in declaration order, leaving out only the fields named below;
// readers accept the members in any order, ignore members that belong to no field, and return
// either the whole record or one error.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/capability.h"
#include "common/json.h"
#include "common/json_record.h"

namespace common::message {

using profile::Capability;

// ---------------------------------------------------------------------------------------------
// Enumerations, written as their names.

enum class TaskStatus { Open, InProgress, Blocked, Done };
enum class TaskWait { Role, Human, Worker, Budget };
enum class AgentState { Starting, Connecting, Ready, Thinking, Paused, Exhausted, Failed, Stopping, Exited };
enum class MessageOrigin { Desktop, Phone, Scheduled };

std::string_view name(TaskStatus status);
std::string_view name(TaskWait wait);
std::string_view name(AgentState state);
std::string_view name(MessageOrigin origin);

/// The JSON string values of the enumerations (the team tools put them into tool results).
json::Value to_json(TaskStatus status);
json::Value to_json(TaskWait wait);
json::Value to_json(AgentState state);
json::Value to_json(MessageOrigin origin);

// ---------------------------------------------------------------------------------------------
// Task records.

struct TaskHistory {
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  TaskStatus status = TaskStatus::Open;
  std::string owner_role{};
  std::string note{};
  bool operator==(const TaskHistory&) const = default;
};

/// A file attached to a task result; names a stored chat image, holds none of its bytes.
struct TaskAttachment {
  std::string filename{};
  std::string mime_type{};
  std::uint64_t byte_size = 0;
  std::string sha256{};
  bool operator==(const TaskAttachment&) const = default;
};

struct Task {
  std::string task_id{};
  std::string title{};
  std::string description{};
  std::string owner_role{};
  TaskStatus status = TaskStatus::Open;
  std::optional<std::string> claimed_by{};
  std::uint64_t attempts = 0;
  std::optional<std::string> blocked_reason{};
  std::optional<std::string> result{};
  std::vector<TaskHistory> history{};
  std::optional<TaskWait> waiting{};          // written only when present; never stored
  std::vector<TaskAttachment> attachments{};  // written only when not empty
  bool operator==(const Task&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Participant records.

/// One entry of a channel roster; never stored.
struct AgentInfo {
  std::string user_id{};
  std::string name{};
  bool is_human = false;
  bool is_companion = false;  // written only when true
  std::optional<std::string> role{};
  AgentState state = AgentState::Ready;
  std::optional<Capability> capability{};
  std::uint64_t used = 0;
  std::uint64_t max = 0;
  bool operator==(const AgentInfo&) const = default;
};

/// The stored chat image or file that a chat `Message` carries.
struct ImageAttachment {
  std::string id{};
  std::string filename{};
  std::string mime_type{};
  bool operator==(const ImageAttachment&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Client messages.

struct ClientMessage;

/// An owned, heap-held value with value semantics, so that a record can contain a record of its
/// own kind (a `Request` wraps a client message). A default-constructed Boxed is empty (a default
/// `ClientMessage` is a `Request`, so it cannot hold a default value of its own); every record the
/// readers return holds a value.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value);  // NOLINT: implicit on purpose, a Boxed<T> stands in for a T
  Boxed(const Boxed& other);
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other);
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed();

  bool has_value() const { return value_ != nullptr; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  bool operator==(const Boxed& other) const {
    return has_value() == other.has_value() && (!has_value() || *value_ == *other.value_);
  }

 private:
  std::unique_ptr<T> value_;
};

struct Request {
  std::string request_id{};
  Boxed<ClientMessage> message{};
  bool operator==(const Request&) const = default;
};

struct RegisterAgent {
  std::string name{};
  std::optional<std::string> role{};
  bool is_human = false;
  bool is_companion = false;  // written only when true
  std::optional<Capability> capability{};
  bool operator==(const RegisterAgent&) const = default;
};

struct SendMessage {
  std::string channel_id{};
  std::optional<std::string> recipient_id{};
  std::string conversation_id{};
  std::string content{};
  MessageOrigin origin = MessageOrigin::Desktop;  // written only when not Desktop
  bool operator==(const SendMessage&) const = default;
};

struct SendImage {
  std::string channel_id{};
  std::optional<std::string> recipient_id{};
  std::string conversation_id{};
  std::string content{};
  std::string filename{};
  std::string image_base64{};
  bool operator==(const SendImage&) const = default;
};

struct SendAttachment {
  std::string channel_id{};
  std::optional<std::string> recipient_id{};
  std::string conversation_id{};
  std::string content{};
  std::string filename{};
  std::string mime_type{};
  std::string content_base64{};
  MessageOrigin origin = MessageOrigin::Desktop;  // written only when not Desktop
  bool operator==(const SendAttachment&) const = default;
};

struct ListAgents {
  std::string channel_id{};
  bool operator==(const ListAgents&) const = default;
};
struct JoinChannel {
  std::string channel_id{};
  bool operator==(const JoinChannel&) const = default;
};
struct LeaveChannel {
  std::string channel_id{};
  bool operator==(const LeaveChannel&) const = default;
};
struct Typing {
  std::string channel_id{};
  bool operator==(const Typing&) const = default;
};

struct SetState {
  AgentState state = AgentState::Ready;
  std::uint64_t used = 0;
  std::uint64_t max = 0;
  bool operator==(const SetState&) const = default;
};

struct CreateTask {
  std::string channel_id{};
  std::string task_id{};
  std::string title{};
  std::string description{};
  std::string owner_role{};
  bool operator==(const CreateTask&) const = default;
};

struct ClaimTask {
  std::string channel_id{};
  std::string task_id{};
  bool operator==(const ClaimTask&) const = default;
};

struct EditTask {
  std::string channel_id{};
  std::string task_id{};
  std::string title{};
  std::string description{};
  bool operator==(const EditTask&) const = default;
};

struct RetryTask {
  std::string channel_id{};
  std::string task_id{};
  bool operator==(const RetryTask&) const = default;
};

struct UpdateTaskStatus {
  std::string channel_id{};
  std::string task_id{};
  TaskStatus status = TaskStatus::Open;
  std::optional<std::string> note{};
  std::optional<std::string> result{};
  std::vector<TaskAttachment> attachments{};  // written only when not empty
  bool operator==(const UpdateTaskStatus&) const = default;
};

struct HandoffTask {
  std::string channel_id{};
  std::string task_id{};
  std::string to_role{};
  std::optional<std::string> note{};
  std::optional<std::string> result{};
  std::vector<TaskAttachment> attachments{};  // written only when not empty
  bool operator==(const HandoffTask&) const = default;
};

struct ListTasks {
  std::string channel_id{};
  bool operator==(const ListTasks&) const = default;
};
struct ListHistory {
  std::string channel_id{};
  bool operator==(const ListHistory&) const = default;
};

using ClientMessageVariant =
    std::variant<Request, RegisterAgent, SendMessage, SendImage, SendAttachment, ListAgents,
                 JoinChannel, LeaveChannel, Typing, SetState, CreateTask, ClaimTask, EditTask,
                 RetryTask, UpdateTaskStatus, HandoffTask, ListTasks, ListHistory>;

/// Everything a client says to the server; the alternative's index is the kind's table number.
struct ClientMessage : ClientMessageVariant {
  using VariantBase = ClientMessageVariant;
  using ClientMessageVariant::ClientMessageVariant;
  using ClientMessageVariant::operator=;
  const ClientMessageVariant& base() const { return *this; }
  bool operator==(const ClientMessage& other) const { return base() == other.base(); }
};

/// The 18 client tags in table order.
inline constexpr std::string_view kClientTags[18] = {
    "Request",   "RegisterAgent", "SendMessage", "SendImage",  "SendAttachment",   "ListAgents",
    "JoinChannel", "LeaveChannel", "Typing",     "SetState",   "CreateTask",       "ClaimTask",
    "EditTask",  "RetryTask",     "UpdateTaskStatus", "HandoffTask", "ListTasks", "ListHistory"};

/// The tag of the message's kind ("JoinChannel", ...).
std::string_view tag(const ClientMessage& message);

// ---------------------------------------------------------------------------------------------
// Server messages.

struct ServerMessage;

struct Welcome {
  std::string user_id{};
  std::uint32_t protocol = 0;
  std::vector<std::string> capabilities{};  // written only when not empty
  bool operator==(const Welcome&) const = default;
};

struct ChannelJoined {
  std::string channel_id{};
  std::string user_id{};
  bool operator==(const ChannelJoined&) const = default;
};

struct CommandResult {
  std::string request_id{};
  std::optional<std::string> error{};  // absent: the wrapped message succeeded
  bool operator==(const CommandResult&) const = default;
};

struct Message {
  std::string message_id{};
  std::optional<std::uint64_t> timestamp{};  // written only when present
  std::string user_id{};
  std::string sender_name{};
  std::optional<std::string> recipient_id{};
  std::string conversation_id{};
  std::string channel_id{};
  std::string content{};
  std::optional<ImageAttachment> attachment{};      // written only when present
  MessageOrigin origin = MessageOrigin::Desktop;  // written only when not Desktop
  bool operator==(const Message&) const = default;
};

struct AgentList {
  std::string channel_id{};
  std::vector<AgentInfo> agents{};
  bool operator==(const AgentList&) const = default;
};

struct UserJoined {
  std::string channel_id{};
  std::string user_id{};
  std::string name{};
  bool is_human = false;
  bool operator==(const UserJoined&) const = default;
};

struct UserLeft {
  std::string channel_id{};
  std::string user_id{};
  std::string name{};
  bool operator==(const UserLeft&) const = default;
};

struct TaskUpdated {
  std::string channel_id{};
  Task task{};
  std::optional<std::string> note{};
  bool operator==(const TaskUpdated&) const = default;
};

struct TaskList {
  std::string channel_id{};
  std::vector<Task> tasks{};
  bool operator==(const TaskList&) const = default;
};

struct History {
  std::string channel_id{};
  std::vector<ServerMessage> messages{};
  bool operator==(const History& other) const;
};

struct Error {
  std::string message{};
  bool operator==(const Error&) const = default;
};

using ServerMessageVariant =
    std::variant<Welcome, ChannelJoined, CommandResult, Message, AgentList, UserJoined, UserLeft,
                 TaskUpdated, TaskList, History, Error>;

/// Everything the server says to a client; the alternative's index is the kind's table number.
struct ServerMessage : ServerMessageVariant {
  using VariantBase = ServerMessageVariant;
  using ServerMessageVariant::ServerMessageVariant;
  using ServerMessageVariant::operator=;
  const ServerMessageVariant& base() const { return *this; }
  bool operator==(const ServerMessage& other) const { return base() == other.base(); }
};

/// The 11 server tags in table order.
inline constexpr std::string_view kServerTags[11] = {"Welcome",  "ChannelJoined", "CommandResult", "Message",
                                                     "AgentList", "UserJoined",   "UserLeft",      "TaskUpdated",
                                                     "TaskList", "History",       "Error"};

std::string_view tag(const ServerMessage& message);

// ---------------------------------------------------------------------------------------------
// Reading.

/// A reading failure: one line naming the problem (`message`). Faults met while scanning the text
/// carry the line and column where reading stopped; faults found in a kind's fields carry none.
/// `to_string()` gives the message with " at line L column C" when there is a position.
using ReadError = json::ParseError;

template <typename T>
using ReadResult = std::expected<T, ReadError>;

/// Reads the text of one frame (object form, or the array form: the tag, then the kind's fields
/// in table order). Only whitespace may follow the value; nesting deeper than 127 levels is
/// refused, also inside ignored members.
ReadResult<ClientMessage> read_client_message(std::string_view text);
ReadResult<ServerMessage> read_server_message(std::string_view text);

/// Reads a message held in an already parsed value (a `Request`'s inner message, a `History`
/// element, the "message" of a host input line). Besides the two frame forms, the tag may be the
/// kind's table number. Errors carry no position.
ReadResult<ClientMessage> read_client_message_value(const json::Value& value);
ReadResult<ServerMessage> read_server_message_value(const json::Value& value);

/// The optional chat message of a host input line: null gives no message; any other value is read
/// as read_client_message_value() reads it.
ReadResult<std::optional<ClientMessage>> read_optional_client_message_value(const json::Value& value);

/// A stored history: a JSON array of server messages. The first element that fails fails the
/// whole list.
ReadResult<std::vector<ServerMessage>> read_server_messages(const json::Value& value);
/// The same, taking the texts out of `value` instead of copying them (for large histories).
ReadResult<std::vector<ServerMessage>> read_server_messages(json::Value&& value);
ReadResult<ClientMessage> read_client_message_value(json::Value&& value);
ReadResult<ServerMessage> read_server_message_value(json::Value&& value);

/// Record readers for the nested records of a larger document (the workspace file).
ReadResult<Task> read_task(const json::Value& value);
ReadResult<TaskHistory> read_task_history(const json::Value& value);
ReadResult<TaskAttachment> read_task_attachment(const json::Value& value);
ReadResult<AgentInfo> read_agent_info(const json::Value& value);
ReadResult<ImageAttachment> read_image_attachment(const json::Value& value);
ReadResult<TaskStatus> read_task_status(const json::Value& value);
ReadResult<TaskWait> read_task_wait(const json::Value& value);
ReadResult<AgentState> read_agent_state(const json::Value& value);
ReadResult<MessageOrigin> read_message_origin(const json::Value& value);

/// A channel's task map in the workspace file: an object from task identifier to `Task`. A key
/// given twice keeps the later task; keys are not compared with the tasks' `task_id`.
ReadResult<std::vector<std::pair<std::string, Task>>> read_task_map(const json::Value& value);

// ---------------------------------------------------------------------------------------------
// Writing. Compact JSON; the `append` forms add to a text under construction.

std::string write(const ClientMessage& message);
std::string write(const ServerMessage& message);
/// A list of server messages as a JSON array ("[]" when empty).
std::string write(const std::vector<ServerMessage>& messages);

void append(std::string& out, const ClientMessage& message);
void append(std::string& out, const ServerMessage& message);
void append(std::string& out, const std::vector<ServerMessage>& messages);
void append(std::string& out, const Task& task);
void append(std::string& out, const TaskHistory& entry);
void append(std::string& out, const TaskAttachment& attachment);
void append(std::string& out, const std::vector<TaskAttachment>& attachments);
void append(std::string& out, const AgentInfo& agent);
void append(std::string& out, const ImageAttachment& attachment);

std::string write(const Task& task);
std::string write(const AgentInfo& agent);

/// The task as an in-memory JSON value with the same keys, order and omissions as its text.
json::Value to_json(const Task& task);
json::Value to_json(const TaskHistory& entry);
json::Value to_json(const TaskAttachment& attachment);

/// Client send helper: the message itself, or a `Request` carrying `request_id` and the message.
std::string write_for_send(const ClientMessage& message, const std::optional<std::string>& request_id);

}  // namespace common::message

// ---------------------------------------------------------------------------------------------
// Field tables: each record's keys in declaration order, what reading needs of them and when
// writing leaves them out. Every chat record ignores members that belong to no field.

namespace common::json {

namespace chat_detail {
struct ChatRecord {
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr Presence kOptional = Presence::Optional;    // may be missing or null, but holds its place in an array
  static constexpr Presence kDefaulted = Presence::Defaulted;  // may be missing, also from the end of an array
};
// Chat enumerations read a name given as a string, or as an object whose only member is the name
// with null or an empty object as its value.
template <class E, const auto& Names>
struct ChatEnum {
  static Status read(Value& v, const ReadContext& ctx, E& out);
  static void write(std::string& out, E e) {
    out += '"';
    out += Names[static_cast<std::size_t>(e)];
    out += '"';
  }
};
inline constexpr std::string_view kTaskStatusNames[] = {"Open", "InProgress", "Blocked", "Done"};
inline constexpr std::string_view kTaskWaitNames[] = {"Role", "Human", "Worker", "Budget"};
inline constexpr std::string_view kAgentStateNames[] = {"Starting", "Connecting", "Ready",    "Thinking", "Paused",
                                                        "Exhausted", "Failed",   "Stopping", "Exited"};
inline constexpr std::string_view kMessageOriginNames[] = {"Desktop", "Phone", "Scheduled"};
}  // namespace chat_detail

template <>
struct Codec<message::TaskStatus> : chat_detail::ChatEnum<message::TaskStatus, chat_detail::kTaskStatusNames> {};
template <>
struct Codec<message::TaskWait> : chat_detail::ChatEnum<message::TaskWait, chat_detail::kTaskWaitNames> {};
template <>
struct Codec<message::AgentState> : chat_detail::ChatEnum<message::AgentState, chat_detail::kAgentStateNames> {};
template <>
struct Codec<message::MessageOrigin>
    : chat_detail::ChatEnum<message::MessageOrigin, chat_detail::kMessageOriginNames> {};
template <>
struct Codec<profile::Capability> {
  static Status read(Value& v, const ReadContext& ctx, profile::Capability& out);
  static void write(std::string& out, profile::Capability capability);
};
/// A wrapped client message: read with the nested-message rules, written whole (null if empty).
template <>
struct Codec<message::Boxed<message::ClientMessage>> {
  static Status read(Value& v, const ReadContext& ctx, message::Boxed<message::ClientMessage>& out);
  static void write(std::string& out, const message::Boxed<message::ClientMessage>& message);
};
template <>
struct Codec<message::ClientMessage> {
  static Status read(Value& v, const ReadContext& ctx, message::ClientMessage& out);
  static void write(std::string& out, const message::ClientMessage& message);
};
template <>
struct Codec<message::ServerMessage> {
  static Status read(Value& v, const ReadContext& ctx, message::ServerMessage& out);
  static void write(std::string& out, const message::ServerMessage& message);
};
template <>
struct Tags<message::ClientMessage> {
  using Variant = message::ClientMessageVariant;
  static constexpr std::string_view key = "type";
  static constexpr auto& names = message::kClientTags;
  static constexpr std::string_view expecting = "internally tagged enum ClientMessage";
  static constexpr bool index_tags = true;
};
template <>
struct Tags<message::ServerMessage> {
  using Variant = message::ServerMessageVariant;
  static constexpr std::string_view key = "type";
  static constexpr auto& names = message::kServerTags;
  static constexpr std::string_view expecting = "internally tagged enum ServerMessage";
  static constexpr bool index_tags = true;
};

#define QM_TABLE(Record, what)                                  \
  template <>                                                   \
  struct RecordFields<message::Record> : chat_detail::ChatRecord { \
    using R = message::Record;                                  \
    static constexpr std::string_view expecting = what;          \
    static constexpr FieldSpec fields[] =
#define QM_CLIENT(Kind) QM_TABLE(Kind, "struct variant ClientMessage::" #Kind)
#define QM_SERVER(Kind) QM_TABLE(Kind, "struct variant ServerMessage::" #Kind)
#define QM_END \
  ;            \
  }

QM_TABLE(TaskHistory, "struct TaskHistory"){
    field<&R::timestamp>("timestamp"), field<&R::status>("status"), field<&R::owner_role>("owner_role"),
    field<&R::note>("note")} QM_END;

QM_TABLE(TaskAttachment, "struct TaskAttachment"){
    field<&R::filename>("filename"), field<&R::mime_type>("mime_type"), field<&R::byte_size>("byte_size"),
    field<&R::sha256>("sha256")} QM_END;

QM_TABLE(Task, "struct Task"){
    field<&R::task_id>("task_id"),
    field<&R::title>("title"),
    field<&R::description>("description"),
    field<&R::owner_role>("owner_role"),
    field<&R::status>("status"),
    field<&R::claimed_by>("claimed_by", kDefaulted),
    field<&R::attempts>("attempts", kDefaulted),
    field<&R::blocked_reason>("blocked_reason", kDefaulted),
    field<&R::result>("result", kDefaulted),
    field<&R::history>("history", kDefaulted),
    field<&R::waiting>("waiting", kDefaulted, Write::WhenPresent),
    field<&R::attachments>("attachments", kDefaulted, Write::WhenNonEmpty)} QM_END;

QM_TABLE(AgentInfo, "struct AgentInfo"){
    field<&R::user_id>("user_id"),
    field<&R::name>("name"),
    field<&R::is_human>("is_human", kDefaulted),
    field<&R::is_companion>("is_companion", kDefaulted, Write::WhenTrue),
    field<&R::role>("role", kDefaulted),
    field<&R::state>("state", kDefaulted),
    field<&R::capability>("capability", kDefaulted),
    field<&R::used>("used", kDefaulted),
    field<&R::max>("max", kDefaulted)} QM_END;

QM_TABLE(ImageAttachment, "struct ImageAttachment"){
    field<&R::id>("id"), field<&R::filename>("filename"), field<&R::mime_type>("mime_type")} QM_END;

// Client kinds.

QM_CLIENT(Request){field<&R::request_id>("request_id"), field<&R::message>("message")} QM_END;

QM_CLIENT(RegisterAgent){
    field<&R::name>("name"), field<&R::role>("role", kDefaulted), field<&R::is_human>("is_human", kDefaulted),
    field<&R::is_companion>("is_companion", kDefaulted, Write::WhenTrue),
    field<&R::capability>("capability", kDefaulted)} QM_END;

QM_CLIENT(SendMessage){
    field<&R::channel_id>("channel_id"), field<&R::recipient_id>("recipient_id", kOptional),
    field<&R::conversation_id>("conversation_id"), field<&R::content>("content"),
    field<&R::origin>("origin", kDefaulted, Write::WhenNotDefault)} QM_END;

QM_CLIENT(SendImage){
    field<&R::channel_id>("channel_id"), field<&R::recipient_id>("recipient_id", kOptional),
    field<&R::conversation_id>("conversation_id"), field<&R::content>("content"), field<&R::filename>("filename"),
    field<&R::image_base64>("image_base64")} QM_END;

QM_CLIENT(SendAttachment){
    field<&R::channel_id>("channel_id"), field<&R::recipient_id>("recipient_id", kOptional),
    field<&R::conversation_id>("conversation_id"), field<&R::content>("content"), field<&R::filename>("filename"),
    field<&R::mime_type>("mime_type"), field<&R::content_base64>("content_base64"),
    field<&R::origin>("origin", kDefaulted, Write::WhenNotDefault)} QM_END;

QM_CLIENT(ListAgents){field<&R::channel_id>("channel_id")} QM_END;
QM_CLIENT(JoinChannel){field<&R::channel_id>("channel_id")} QM_END;
QM_CLIENT(LeaveChannel){field<&R::channel_id>("channel_id")} QM_END;
QM_CLIENT(Typing){field<&R::channel_id>("channel_id")} QM_END;
QM_CLIENT(ListTasks){field<&R::channel_id>("channel_id")} QM_END;
QM_CLIENT(ListHistory){field<&R::channel_id>("channel_id")} QM_END;

QM_CLIENT(SetState){field<&R::state>("state"), field<&R::used>("used"), field<&R::max>("max")} QM_END;

QM_CLIENT(CreateTask){
    field<&R::channel_id>("channel_id"), field<&R::task_id>("task_id"), field<&R::title>("title"),
    field<&R::description>("description"), field<&R::owner_role>("owner_role")} QM_END;

QM_CLIENT(ClaimTask){field<&R::channel_id>("channel_id"), field<&R::task_id>("task_id")} QM_END;

QM_CLIENT(EditTask){
    field<&R::channel_id>("channel_id"), field<&R::task_id>("task_id"), field<&R::title>("title"),
    field<&R::description>("description")} QM_END;

QM_CLIENT(RetryTask){field<&R::channel_id>("channel_id"), field<&R::task_id>("task_id")} QM_END;

QM_CLIENT(UpdateTaskStatus){
    field<&R::channel_id>("channel_id"), field<&R::task_id>("task_id"), field<&R::status>("status"),
    field<&R::note>("note", kOptional), field<&R::result>("result", kDefaulted),
    field<&R::attachments>("attachments", kDefaulted, Write::WhenNonEmpty)} QM_END;

QM_CLIENT(HandoffTask){
    field<&R::channel_id>("channel_id"), field<&R::task_id>("task_id"), field<&R::to_role>("to_role"),
    field<&R::note>("note", kOptional), field<&R::result>("result", kDefaulted),
    field<&R::attachments>("attachments", kDefaulted, Write::WhenNonEmpty)} QM_END;

// Server kinds.

QM_SERVER(Welcome){
    field<&R::user_id>("user_id"), field<&R::protocol>("protocol", kDefaulted),
    field<&R::capabilities>("capabilities", kDefaulted, Write::WhenNonEmpty)} QM_END;

QM_SERVER(ChannelJoined){field<&R::channel_id>("channel_id"), field<&R::user_id>("user_id")} QM_END;

QM_SERVER(CommandResult){field<&R::request_id>("request_id"), field<&R::error>("error", kOptional)} QM_END;

QM_SERVER(Message){
    field<&R::message_id>("message_id"),
    field<&R::timestamp>("timestamp", kDefaulted, Write::WhenPresent),
    field<&R::user_id>("user_id"),
    field<&R::sender_name>("sender_name"),
    field<&R::recipient_id>("recipient_id", kOptional),
    field<&R::conversation_id>("conversation_id"),
    field<&R::channel_id>("channel_id"),
    field<&R::content>("content"),
    field<&R::attachment>("attachment", kDefaulted, Write::WhenPresent),
    field<&R::origin>("origin", kDefaulted, Write::WhenNotDefault)} QM_END;

QM_SERVER(AgentList){field<&R::channel_id>("channel_id"), field<&R::agents>("agents")} QM_END;

QM_SERVER(UserJoined){
    field<&R::channel_id>("channel_id"), field<&R::user_id>("user_id"), field<&R::name>("name"),
    field<&R::is_human>("is_human", kDefaulted)} QM_END;

QM_SERVER(UserLeft){field<&R::channel_id>("channel_id"), field<&R::user_id>("user_id"), field<&R::name>("name")} QM_END;

QM_SERVER(TaskUpdated){
    field<&R::channel_id>("channel_id"), field<&R::task>("task"), field<&R::note>("note", kOptional)} QM_END;

QM_SERVER(TaskList){field<&R::channel_id>("channel_id"), field<&R::tasks>("tasks")} QM_END;

QM_SERVER(History){field<&R::channel_id>("channel_id"), field<&R::messages>("messages")} QM_END;

QM_SERVER(Error){field<&R::message>("message")} QM_END;

#undef QM_TABLE
#undef QM_CLIENT
#undef QM_SERVER
#undef QM_END

}  // namespace common::json
