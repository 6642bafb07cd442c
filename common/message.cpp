#include "common/message.h"

#include "common/json_record.h"

#include <array>
#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>


namespace common::message {

// ---------------------------------------------------------------------------------------------
// Names.

namespace {

constexpr std::array<std::string_view, 4> kTaskStatusNames = {"Open", "InProgress", "Blocked", "Done"};
constexpr std::array<std::string_view, 4> kTaskWaitNames = {"Role", "Human", "Worker", "Budget"};
constexpr std::array<std::string_view, 9> kAgentStateNames = {
    "Starting", "Connecting", "Ready", "Thinking", "Paused", "Exhausted", "Failed", "Stopping", "Exited"};
constexpr std::array<std::string_view, 3> kMessageOriginNames = {"Desktop", "Phone", "Scheduled"};

}  // namespace

const std::string_view kClientTags[18] = {
    "Request",   "RegisterAgent", "SendMessage", "SendImage",  "SendAttachment",   "ListAgents",
    "JoinChannel", "LeaveChannel", "Typing",     "SetState",   "CreateTask",       "ClaimTask",
    "EditTask",  "RetryTask",     "UpdateTaskStatus", "HandoffTask", "ListTasks", "ListHistory"};

const std::string_view kServerTags[11] = {"Welcome",  "ChannelJoined", "CommandResult", "Message",
                                          "AgentList", "UserJoined",   "UserLeft",      "TaskUpdated",
                                          "TaskList", "History",       "Error"};

std::string_view name(TaskStatus status) { return kTaskStatusNames[static_cast<std::size_t>(status)]; }
std::string_view name(TaskWait wait) { return kTaskWaitNames[static_cast<std::size_t>(wait)]; }
std::string_view name(AgentState state) { return kAgentStateNames[static_cast<std::size_t>(state)]; }
std::string_view name(MessageOrigin origin) {
  return kMessageOriginNames[static_cast<std::size_t>(origin)];
}

json::Value to_json(TaskStatus status) { return json::Value(std::string(name(status))); }
json::Value to_json(TaskWait wait) { return json::Value(std::string(name(wait))); }
json::Value to_json(AgentState state) { return json::Value(std::string(name(state))); }
json::Value to_json(MessageOrigin origin) { return json::Value(std::string(name(origin))); }

std::string_view tag(const ClientMessage& message) { return kClientTags[message.index()]; }
std::string_view tag(const ServerMessage& message) { return kServerTags[message.index()]; }

bool History::operator==(const History& other) const {
  return channel_id == other.channel_id && messages == other.messages;
}

// ---------------------------------------------------------------------------------------------
// Boxed.

template <typename T>
Boxed<T>::Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
template <typename T>
Boxed<T>::Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
template <typename T>
Boxed<T>& Boxed<T>::operator=(const Boxed& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
  return *this;
}
template <typename T>
Boxed<T>::~Boxed() = default;

template class Boxed<ClientMessage>;

// ---------------------------------------------------------------------------------------------
// Writing.

namespace {

// Keys are plain ASCII snake_case and need no escaping.
using json::put_bool;
using json::put_key;
using json::put_name;
using json::put_number;
using json::put_optional_text;
using json::put_text;

void open(std::string& out, std::string_view tag) {
  out += "{\"type\":\"";
  out += tag;
  out += '"';
}

void put_capability(std::string& out, const std::optional<Capability>& capability) {
  put_key(out, "capability");
  if (capability) {
    out += '"';
    out += profile::capability_name(*capability);
    out += '"';
  } else {
    out += "null";
  }
}

void put_origin(std::string& out, MessageOrigin origin) {
  if (origin != MessageOrigin::Desktop) put_name(out, "origin", name(origin));
}

void put_attachments_if_any(std::string& out, const std::vector<TaskAttachment>& attachments) {
  if (attachments.empty()) return;
  put_key(out, "attachments");
  append(out, attachments);
}

template <typename List, typename Each>
void put_list(std::string& out, const List& list, Each each) {
  out += '[';
  bool first = true;
  for (const auto& element : list) {
    if (!first) out += ',';
    first = false;
    each(element);
  }
  out += ']';
}

struct ClientWriter {
  std::string& out;

  void operator()(const Request& m) {
    put_text(out, "request_id", m.request_id);
    put_key(out, "message");
    if (m.message.has_value()) {
      append(out, *m.message);
    } else {
      out += "null";  // only a default-constructed Request has no message
    }
  }
  void operator()(const RegisterAgent& m) {
    put_text(out, "name", m.name);
    put_optional_text(out, "role", m.role);
    put_bool(out, "is_human", m.is_human);
    if (m.is_companion) put_bool(out, "is_companion", true);
    put_capability(out, m.capability);
  }
  void operator()(const SendMessage& m) {
    put_text(out, "channel_id", m.channel_id);
    put_optional_text(out, "recipient_id", m.recipient_id);
    put_text(out, "conversation_id", m.conversation_id);
    put_text(out, "content", m.content);
    put_origin(out, m.origin);
  }
  void operator()(const SendImage& m) {
    put_text(out, "channel_id", m.channel_id);
    put_optional_text(out, "recipient_id", m.recipient_id);
    put_text(out, "conversation_id", m.conversation_id);
    put_text(out, "content", m.content);
    put_text(out, "filename", m.filename);
    put_text(out, "image_base64", m.image_base64);
  }
  void operator()(const SendAttachment& m) {
    put_text(out, "channel_id", m.channel_id);
    put_optional_text(out, "recipient_id", m.recipient_id);
    put_text(out, "conversation_id", m.conversation_id);
    put_text(out, "content", m.content);
    put_text(out, "filename", m.filename);
    put_text(out, "mime_type", m.mime_type);
    put_text(out, "content_base64", m.content_base64);
    put_origin(out, m.origin);
  }
  void operator()(const ListAgents& m) { put_text(out, "channel_id", m.channel_id); }
  void operator()(const JoinChannel& m) { put_text(out, "channel_id", m.channel_id); }
  void operator()(const LeaveChannel& m) { put_text(out, "channel_id", m.channel_id); }
  void operator()(const Typing& m) { put_text(out, "channel_id", m.channel_id); }
  void operator()(const SetState& m) {
    put_name(out, "state", name(m.state));
    put_number(out, "used", m.used);
    put_number(out, "max", m.max);
  }
  void operator()(const CreateTask& m) {
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "task_id", m.task_id);
    put_text(out, "title", m.title);
    put_text(out, "description", m.description);
    put_text(out, "owner_role", m.owner_role);
  }
  void operator()(const ClaimTask& m) {
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "task_id", m.task_id);
  }
  void operator()(const EditTask& m) {
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "task_id", m.task_id);
    put_text(out, "title", m.title);
    put_text(out, "description", m.description);
  }
  void operator()(const RetryTask& m) {
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "task_id", m.task_id);
  }
  void operator()(const UpdateTaskStatus& m) {
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "task_id", m.task_id);
    put_name(out, "status", name(m.status));
    put_optional_text(out, "note", m.note);
    put_optional_text(out, "result", m.result);
    put_attachments_if_any(out, m.attachments);
  }
  void operator()(const HandoffTask& m) {
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "task_id", m.task_id);
    put_text(out, "to_role", m.to_role);
    put_optional_text(out, "note", m.note);
    put_optional_text(out, "result", m.result);
    put_attachments_if_any(out, m.attachments);
  }
  void operator()(const ListTasks& m) { put_text(out, "channel_id", m.channel_id); }
  void operator()(const ListHistory& m) { put_text(out, "channel_id", m.channel_id); }
};

struct ServerWriter {
  std::string& out;

  void operator()(const Welcome& m) {
    put_text(out, "user_id", m.user_id);
    put_number(out, "protocol", m.protocol);
    if (!m.capabilities.empty()) {
      put_key(out, "capabilities");
      put_list(out, m.capabilities, [&](const std::string& word) { json::append_string(out, word); });
    }
  }
  void operator()(const ChannelJoined& m) {
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "user_id", m.user_id);
  }
  void operator()(const CommandResult& m) {
    put_text(out, "request_id", m.request_id);
    put_optional_text(out, "error", m.error);
  }
  void operator()(const Message& m) {
    put_text(out, "message_id", m.message_id);
    if (m.timestamp) put_number(out, "timestamp", *m.timestamp);
    put_text(out, "user_id", m.user_id);
    put_text(out, "sender_name", m.sender_name);
    put_optional_text(out, "recipient_id", m.recipient_id);
    put_text(out, "conversation_id", m.conversation_id);
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "content", m.content);
    if (m.attachment) {
      put_key(out, "attachment");
      append(out, *m.attachment);
    }
    put_origin(out, m.origin);
  }
  void operator()(const AgentList& m) {
    put_text(out, "channel_id", m.channel_id);
    put_key(out, "agents");
    put_list(out, m.agents, [&](const AgentInfo& agent) { append(out, agent); });
  }
  void operator()(const UserJoined& m) {
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "user_id", m.user_id);
    put_text(out, "name", m.name);
    put_bool(out, "is_human", m.is_human);
  }
  void operator()(const UserLeft& m) {
    put_text(out, "channel_id", m.channel_id);
    put_text(out, "user_id", m.user_id);
    put_text(out, "name", m.name);
  }
  void operator()(const TaskUpdated& m) {
    put_text(out, "channel_id", m.channel_id);
    put_key(out, "task");
    append(out, m.task);
    put_optional_text(out, "note", m.note);
  }
  void operator()(const TaskList& m) {
    put_text(out, "channel_id", m.channel_id);
    put_key(out, "tasks");
    put_list(out, m.tasks, [&](const Task& task) { append(out, task); });
  }
  void operator()(const History& m) {
    put_text(out, "channel_id", m.channel_id);
    put_key(out, "messages");
    append(out, m.messages);
  }
  void operator()(const Error& m) { put_text(out, "message", m.message); }
};

}  // namespace

void append(std::string& out, const ClientMessage& message) {
  open(out, tag(message));
  std::visit(ClientWriter{out}, message.base());
  out += '}';
}

void append(std::string& out, const ServerMessage& message) {
  open(out, tag(message));
  std::visit(ServerWriter{out}, message.base());
  out += '}';
}

void append(std::string& out, const std::vector<ServerMessage>& messages) {
  put_list(out, messages, [&](const ServerMessage& message) { append(out, message); });
}

void append(std::string& out, const TaskHistory& entry) {
  out += "{\"timestamp\":";
  json::append_integer(out, entry.timestamp);
  put_name(out, "status", name(entry.status));
  put_text(out, "owner_role", entry.owner_role);
  put_text(out, "note", entry.note);
  out += '}';
}

void append(std::string& out, const TaskAttachment& attachment) {
  out += "{\"filename\":";
  json::append_string(out, attachment.filename);
  put_text(out, "mime_type", attachment.mime_type);
  put_number(out, "byte_size", attachment.byte_size);
  put_text(out, "sha256", attachment.sha256);
  out += '}';
}

void append(std::string& out, const std::vector<TaskAttachment>& attachments) {
  put_list(out, attachments, [&](const TaskAttachment& attachment) { append(out, attachment); });
}

void append(std::string& out, const Task& task) {
  out += "{\"task_id\":";
  json::append_string(out, task.task_id);
  put_text(out, "title", task.title);
  put_text(out, "description", task.description);
  put_text(out, "owner_role", task.owner_role);
  put_name(out, "status", name(task.status));
  put_optional_text(out, "claimed_by", task.claimed_by);
  put_number(out, "attempts", task.attempts);
  put_optional_text(out, "blocked_reason", task.blocked_reason);
  put_optional_text(out, "result", task.result);
  put_key(out, "history");
  put_list(out, task.history, [&](const TaskHistory& entry) { append(out, entry); });
  if (task.waiting) put_name(out, "waiting", name(*task.waiting));
  put_attachments_if_any(out, task.attachments);
  out += '}';
}

void append(std::string& out, const AgentInfo& agent) {
  out += "{\"user_id\":";
  json::append_string(out, agent.user_id);
  put_text(out, "name", agent.name);
  put_bool(out, "is_human", agent.is_human);
  if (agent.is_companion) put_bool(out, "is_companion", true);
  put_optional_text(out, "role", agent.role);
  put_name(out, "state", name(agent.state));
  put_capability(out, agent.capability);
  put_number(out, "used", agent.used);
  put_number(out, "max", agent.max);
  out += '}';
}

void append(std::string& out, const ImageAttachment& attachment) {
  out += "{\"id\":";
  json::append_string(out, attachment.id);
  put_text(out, "filename", attachment.filename);
  put_text(out, "mime_type", attachment.mime_type);
  out += '}';
}

std::string write(const ClientMessage& message) {
  std::string out;
  append(out, message);
  return out;
}

std::string write(const ServerMessage& message) {
  std::string out;
  append(out, message);
  return out;
}

std::string write(const std::vector<ServerMessage>& messages) {
  std::string out;
  append(out, messages);
  return out;
}

std::string write(const Task& task) {
  std::string out;
  append(out, task);
  return out;
}

std::string write(const AgentInfo& agent) {
  std::string out;
  append(out, agent);
  return out;
}

std::string write_for_send(const ClientMessage& message, const std::optional<std::string>& request_id) {
  if (!request_id) return write(message);
  std::string out = "{\"type\":\"Request\",\"request_id\":";
  json::append_string(out, *request_id);
  out += ",\"message\":";
  append(out, message);
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading.
//
// A frame is read in two steps. The scan parses the text (syntax, nesting, the value's own kind)
// and finds the tag; its errors carry the position where reading stopped. The kind's fields are
// then bound from the members kept beside the tag: each value is read when its member is met, so
// the first fault in member order wins, and missing fields are looked at after the last member.
// Binding errors carry no position. Values are consumed (their texts moved out) while binding.

namespace {

using json::Value;

// A binding fault: the bare sentence, or nothing when the field was read.
using Fault = std::optional<std::string>;

ReadError data_error(std::string message) {
  ReadError error;
  error.message = std::move(message);
  error.kind = json::ErrorKind::Data;
  return error;
}

std::string invalid_type(const Value& value, std::string_view expected) {
  std::string out = "invalid type: ";
  out += json::describe(value);
  out += ", expected ";
  out += expected;
  return out;
}

template <typename Names>
std::string unknown_variant(std::string_view got, const Names& names) {
  std::string out = "unknown variant `";
  out += got;
  out += "`, expected ";
  out += json::one_of(std::span<const std::string_view>(std::begin(names), std::end(names)));
  return out;
}

std::string count_text(std::size_t count, std::string_view singular) {
  std::string out = std::to_string(count);
  out += ' ';
  out += singular;
  if (count != 1) out += 's';
  return out;
}

// The fields and names of one record type; specialised below.
template <typename Record>
struct RecordFields;

// Every field reader, declared up front so that the field table templates see them all.
Fault read_into(Value& value, std::string& out);
Fault read_into(Value& value, std::optional<std::string>& out);
Fault read_into(Value& value, bool& out);
Fault read_into(Value& value, std::uint64_t& out);
Fault read_into(Value& value, std::uint32_t& out);
Fault read_into(Value& value, std::optional<std::uint64_t>& out);
Fault read_into(Value& value, std::vector<std::string>& out);
Fault read_into(Value& value, TaskStatus& out);
Fault read_into(Value& value, AgentState& out);
Fault read_into(Value& value, MessageOrigin& out);
Fault read_into(Value& value, std::optional<TaskWait>& out);
Fault read_into(Value& value, std::optional<Capability>& out);
Fault read_into(Value& value, Task& out);
Fault read_into(Value& value, std::optional<ImageAttachment>& out);
Fault read_into(Value& value, Boxed<ClientMessage>& out);
Fault read_into(Value& value, std::vector<ServerMessage>& out);
template <typename Record>
  requires requires { RecordFields<Record>::expecting; }
Fault read_into(Value& value, std::vector<Record>& out);

// --- Records: an object of named fields, or an array of the field values in declaration order.

// Which members a record needs: `required` in the object form (else missing gives the default),
// `required_in_array` in the array form (else the array may end before it).
struct Need {
  bool required;
  bool required_in_array;
};
constexpr Need kRequired{true, true};
constexpr Need kOptional{false, true};   // may be missing or null, but holds its place in an array
constexpr Need kDefaulted{false, false};  // may be missing, also from the end of an array

template <typename Record>
struct Field {
  std::string_view key;
  Need need;
  Fault (*read)(Value&, Record&);
};

template <typename M>
struct MemberOf;
template <typename C, typename F>
struct MemberOf<F C::*> {
  using Record = C;
};

template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Record> field(std::string_view key, Need need) {
  using Record = typename MemberOf<decltype(Member)>::Record;
  return {key, need, [](Value& value, Record& record) -> Fault { return read_into(value, record.*Member); }};
}


// --- Specs, in declaration order.

#define QM_FIELD(Record, member, need) field<&Record::member>(#member, need)

template <>
struct RecordFields<TaskHistory> {
  static constexpr std::string_view expecting = "struct TaskHistory";
  static constexpr Field<TaskHistory> fields[] = {
      QM_FIELD(TaskHistory, timestamp, kRequired), QM_FIELD(TaskHistory, status, kRequired),
      QM_FIELD(TaskHistory, owner_role, kRequired), QM_FIELD(TaskHistory, note, kRequired)};
};

template <>
struct RecordFields<TaskAttachment> {
  static constexpr std::string_view expecting = "struct TaskAttachment";
  static constexpr Field<TaskAttachment> fields[] = {
      QM_FIELD(TaskAttachment, filename, kRequired), QM_FIELD(TaskAttachment, mime_type, kRequired),
      QM_FIELD(TaskAttachment, byte_size, kRequired), QM_FIELD(TaskAttachment, sha256, kRequired)};
};

template <>
struct RecordFields<Task> {
  static constexpr std::string_view expecting = "struct Task";
  static constexpr Field<Task> fields[] = {
      QM_FIELD(Task, task_id, kRequired),         QM_FIELD(Task, title, kRequired),
      QM_FIELD(Task, description, kRequired),     QM_FIELD(Task, owner_role, kRequired),
      QM_FIELD(Task, status, kRequired),          QM_FIELD(Task, claimed_by, kDefaulted),
      QM_FIELD(Task, attempts, kDefaulted),       QM_FIELD(Task, blocked_reason, kDefaulted),
      QM_FIELD(Task, result, kDefaulted),         QM_FIELD(Task, history, kDefaulted),
      QM_FIELD(Task, waiting, kDefaulted),        QM_FIELD(Task, attachments, kDefaulted)};
};

template <>
struct RecordFields<AgentInfo> {
  static constexpr std::string_view expecting = "struct AgentInfo";
  static constexpr Field<AgentInfo> fields[] = {
      QM_FIELD(AgentInfo, user_id, kRequired),     QM_FIELD(AgentInfo, name, kRequired),
      QM_FIELD(AgentInfo, is_human, kDefaulted),   QM_FIELD(AgentInfo, is_companion, kDefaulted),
      QM_FIELD(AgentInfo, role, kDefaulted),       QM_FIELD(AgentInfo, state, kDefaulted),
      QM_FIELD(AgentInfo, capability, kDefaulted), QM_FIELD(AgentInfo, used, kDefaulted),
      QM_FIELD(AgentInfo, max, kDefaulted)};
};

template <>
struct RecordFields<ImageAttachment> {
  static constexpr std::string_view expecting = "struct ImageAttachment";
  static constexpr Field<ImageAttachment> fields[] = {QM_FIELD(ImageAttachment, id, kRequired),
                                                      QM_FIELD(ImageAttachment, filename, kRequired),
                                                      QM_FIELD(ImageAttachment, mime_type, kRequired)};
};

// Client kinds.

template <>
struct RecordFields<Request> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::Request";
  static constexpr Field<Request> fields[] = {QM_FIELD(Request, request_id, kRequired),
                                              QM_FIELD(Request, message, kRequired)};
};

template <>
struct RecordFields<RegisterAgent> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::RegisterAgent";
  static constexpr Field<RegisterAgent> fields[] = {
      QM_FIELD(RegisterAgent, name, kRequired), QM_FIELD(RegisterAgent, role, kDefaulted),
      QM_FIELD(RegisterAgent, is_human, kDefaulted), QM_FIELD(RegisterAgent, is_companion, kDefaulted),
      QM_FIELD(RegisterAgent, capability, kDefaulted)};
};

template <>
struct RecordFields<SendMessage> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::SendMessage";
  static constexpr Field<SendMessage> fields[] = {
      QM_FIELD(SendMessage, channel_id, kRequired), QM_FIELD(SendMessage, recipient_id, kOptional),
      QM_FIELD(SendMessage, conversation_id, kRequired), QM_FIELD(SendMessage, content, kRequired),
      QM_FIELD(SendMessage, origin, kDefaulted)};
};

template <>
struct RecordFields<SendImage> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::SendImage";
  static constexpr Field<SendImage> fields[] = {
      QM_FIELD(SendImage, channel_id, kRequired), QM_FIELD(SendImage, recipient_id, kOptional),
      QM_FIELD(SendImage, conversation_id, kRequired), QM_FIELD(SendImage, content, kRequired),
      QM_FIELD(SendImage, filename, kRequired), QM_FIELD(SendImage, image_base64, kRequired)};
};

template <>
struct RecordFields<SendAttachment> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::SendAttachment";
  static constexpr Field<SendAttachment> fields[] = {
      QM_FIELD(SendAttachment, channel_id, kRequired),      QM_FIELD(SendAttachment, recipient_id, kOptional),
      QM_FIELD(SendAttachment, conversation_id, kRequired), QM_FIELD(SendAttachment, content, kRequired),
      QM_FIELD(SendAttachment, filename, kRequired),        QM_FIELD(SendAttachment, mime_type, kRequired),
      QM_FIELD(SendAttachment, content_base64, kRequired),  QM_FIELD(SendAttachment, origin, kDefaulted)};
};

#define QM_CHANNEL_KIND(Kind)                                                                      \
  template <>                                                                                      \
  struct RecordFields<Kind> {                                                                              \
    static constexpr std::string_view expecting = "struct variant ClientMessage::" #Kind;         \
    static constexpr Field<Kind> fields[] = {QM_FIELD(Kind, channel_id, kRequired)};               \
  };
QM_CHANNEL_KIND(ListAgents)
QM_CHANNEL_KIND(JoinChannel)
QM_CHANNEL_KIND(LeaveChannel)
QM_CHANNEL_KIND(Typing)
QM_CHANNEL_KIND(ListTasks)
QM_CHANNEL_KIND(ListHistory)
#undef QM_CHANNEL_KIND

template <>
struct RecordFields<SetState> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::SetState";
  static constexpr Field<SetState> fields[] = {QM_FIELD(SetState, state, kRequired),
                                               QM_FIELD(SetState, used, kRequired),
                                               QM_FIELD(SetState, max, kRequired)};
};

template <>
struct RecordFields<CreateTask> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::CreateTask";
  static constexpr Field<CreateTask> fields[] = {
      QM_FIELD(CreateTask, channel_id, kRequired), QM_FIELD(CreateTask, task_id, kRequired),
      QM_FIELD(CreateTask, title, kRequired), QM_FIELD(CreateTask, description, kRequired),
      QM_FIELD(CreateTask, owner_role, kRequired)};
};

template <>
struct RecordFields<ClaimTask> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::ClaimTask";
  static constexpr Field<ClaimTask> fields[] = {QM_FIELD(ClaimTask, channel_id, kRequired),
                                                QM_FIELD(ClaimTask, task_id, kRequired)};
};

template <>
struct RecordFields<EditTask> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::EditTask";
  static constexpr Field<EditTask> fields[] = {
      QM_FIELD(EditTask, channel_id, kRequired), QM_FIELD(EditTask, task_id, kRequired),
      QM_FIELD(EditTask, title, kRequired), QM_FIELD(EditTask, description, kRequired)};
};

template <>
struct RecordFields<RetryTask> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::RetryTask";
  static constexpr Field<RetryTask> fields[] = {QM_FIELD(RetryTask, channel_id, kRequired),
                                                QM_FIELD(RetryTask, task_id, kRequired)};
};

template <>
struct RecordFields<UpdateTaskStatus> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::UpdateTaskStatus";
  static constexpr Field<UpdateTaskStatus> fields[] = {
      QM_FIELD(UpdateTaskStatus, channel_id, kRequired), QM_FIELD(UpdateTaskStatus, task_id, kRequired),
      QM_FIELD(UpdateTaskStatus, status, kRequired),     QM_FIELD(UpdateTaskStatus, note, kOptional),
      QM_FIELD(UpdateTaskStatus, result, kDefaulted),    QM_FIELD(UpdateTaskStatus, attachments, kDefaulted)};
};

template <>
struct RecordFields<HandoffTask> {
  static constexpr std::string_view expecting = "struct variant ClientMessage::HandoffTask";
  static constexpr Field<HandoffTask> fields[] = {
      QM_FIELD(HandoffTask, channel_id, kRequired), QM_FIELD(HandoffTask, task_id, kRequired),
      QM_FIELD(HandoffTask, to_role, kRequired),    QM_FIELD(HandoffTask, note, kOptional),
      QM_FIELD(HandoffTask, result, kDefaulted),    QM_FIELD(HandoffTask, attachments, kDefaulted)};
};

// Server kinds.

template <>
struct RecordFields<Welcome> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::Welcome";
  static constexpr Field<Welcome> fields[] = {QM_FIELD(Welcome, user_id, kRequired),
                                              QM_FIELD(Welcome, protocol, kDefaulted),
                                              QM_FIELD(Welcome, capabilities, kDefaulted)};
};

template <>
struct RecordFields<ChannelJoined> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::ChannelJoined";
  static constexpr Field<ChannelJoined> fields[] = {QM_FIELD(ChannelJoined, channel_id, kRequired),
                                                    QM_FIELD(ChannelJoined, user_id, kRequired)};
};

template <>
struct RecordFields<CommandResult> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::CommandResult";
  static constexpr Field<CommandResult> fields[] = {QM_FIELD(CommandResult, request_id, kRequired),
                                                    QM_FIELD(CommandResult, error, kOptional)};
};

template <>
struct RecordFields<Message> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::Message";
  static constexpr Field<Message> fields[] = {
      QM_FIELD(Message, message_id, kRequired),      QM_FIELD(Message, timestamp, kDefaulted),
      QM_FIELD(Message, user_id, kRequired),         QM_FIELD(Message, sender_name, kRequired),
      QM_FIELD(Message, recipient_id, kOptional),    QM_FIELD(Message, conversation_id, kRequired),
      QM_FIELD(Message, channel_id, kRequired),      QM_FIELD(Message, content, kRequired),
      QM_FIELD(Message, attachment, kDefaulted),     QM_FIELD(Message, origin, kDefaulted)};
};

template <>
struct RecordFields<AgentList> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::AgentList";
  static constexpr Field<AgentList> fields[] = {QM_FIELD(AgentList, channel_id, kRequired),
                                                QM_FIELD(AgentList, agents, kRequired)};
};

template <>
struct RecordFields<UserJoined> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::UserJoined";
  static constexpr Field<UserJoined> fields[] = {
      QM_FIELD(UserJoined, channel_id, kRequired), QM_FIELD(UserJoined, user_id, kRequired),
      QM_FIELD(UserJoined, name, kRequired), QM_FIELD(UserJoined, is_human, kDefaulted)};
};

template <>
struct RecordFields<UserLeft> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::UserLeft";
  static constexpr Field<UserLeft> fields[] = {QM_FIELD(UserLeft, channel_id, kRequired),
                                               QM_FIELD(UserLeft, user_id, kRequired),
                                               QM_FIELD(UserLeft, name, kRequired)};
};

template <>
struct RecordFields<TaskUpdated> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::TaskUpdated";
  static constexpr Field<TaskUpdated> fields[] = {QM_FIELD(TaskUpdated, channel_id, kRequired),
                                                  QM_FIELD(TaskUpdated, task, kRequired),
                                                  QM_FIELD(TaskUpdated, note, kOptional)};
};

template <>
struct RecordFields<TaskList> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::TaskList";
  static constexpr Field<TaskList> fields[] = {QM_FIELD(TaskList, channel_id, kRequired),
                                               QM_FIELD(TaskList, tasks, kRequired)};
};

template <>
struct RecordFields<History> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::History";
  static constexpr Field<History> fields[] = {QM_FIELD(History, channel_id, kRequired),
                                              QM_FIELD(History, messages, kRequired)};
};

template <>
struct RecordFields<Error> {
  static constexpr std::string_view expecting = "struct variant ServerMessage::Error";
  static constexpr Field<Error> fields[] = {QM_FIELD(Error, message, kRequired)};
};

#undef QM_FIELD

// --- Plain values.

Fault read_into(Value& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = std::move(value.as_string());
  return std::nullopt;
}

Fault read_into(Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!value.is_string()) return invalid_type(value, "a string");
  out = std::move(value.as_string());
  return std::nullopt;
}

Fault read_into(Value& value, bool& out) {
  if (!value.is_bool()) return invalid_type(value, "a boolean");
  out = value.as_bool();
  return std::nullopt;
}

// Unsigned counts: a negative integer is an invalid value; a fraction, an exponent or a number
// beyond the unsigned 64-bit range (read as a float) is a wrong type.
template <typename Unsigned>
Fault read_unsigned(const Value& value, Unsigned& out, std::string_view type_name) {
  if (value.kind() == json::Kind::Int) {
    if (value.as_int() < 0) return "invalid value: " + json::describe(value) + ", expected " + std::string(type_name);
  }
  if (!value.is_integer()) return invalid_type(value, type_name);
  const std::uint64_t number = value.as_uint();
  if (number > std::numeric_limits<Unsigned>::max()) {
    return "invalid value: " + json::describe(value) + ", expected " + std::string(type_name);
  }
  out = static_cast<Unsigned>(number);
  return std::nullopt;
}

Fault read_into(Value& value, std::uint64_t& out) { return read_unsigned(value, out, "u64"); }
Fault read_into(Value& value, std::uint32_t& out) { return read_unsigned(value, out, "u32"); }

Fault read_into(Value& value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::uint64_t number = 0;
  if (auto fault = read_into(value, number)) return fault;
  out = number;
  return std::nullopt;
}

Fault read_into(Value& value, std::vector<std::string>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (Value& element : value.as_array()) {
    if (auto fault = read_into(element, out.emplace_back())) return fault;
  }
  return std::nullopt;
}

// --- Enumerations: a string holding a name, or an object whose only member is a name with null
// or an empty object as its value.

template <typename Enum, std::size_t N>
Fault read_enum(const Value& value, Enum& out, const std::array<std::string_view, N>& names) {
  const auto text = json::unit_variant_name(value);
  if (!text) return invalid_type(value, "variant identifier");
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *text) {
      out = static_cast<Enum>(i);
      return std::nullopt;
    }
  }
  return unknown_variant(*text, names);
}

Fault read_into(Value& value, TaskStatus& out) { return read_enum(value, out, kTaskStatusNames); }
Fault read_into(Value& value, AgentState& out) { return read_enum(value, out, kAgentStateNames); }
Fault read_into(Value& value, MessageOrigin& out) { return read_enum(value, out, kMessageOriginNames); }

Fault read_into(Value& value, std::optional<TaskWait>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  TaskWait wait{};
  if (auto fault = read_enum(value, wait, kTaskWaitNames)) return fault;
  out = wait;
  return std::nullopt;
}

Fault read_into(Value& value, std::optional<Capability>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto capability = profile::capability_from_json(value);
  if (!capability) return capability.error();
  out = *capability;
  return std::nullopt;
}

template <typename Record>
Fault bind_members(json::Object& members, Record& out, std::string_view skip_key) {
  const auto& fields = RecordFields<Record>::fields;
  static_assert(std::size(RecordFields<Record>::fields) <= 64);
  std::uint64_t seen = 0;
  for (auto& [key, value] : members) {
    if (!skip_key.empty() && key == skip_key) continue;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (fields[i].key != key) continue;
      if (seen & (std::uint64_t{1} << i)) return "duplicate field `" + key + "`";
      seen |= std::uint64_t{1} << i;
      if (auto fault = fields[i].read(value, out)) return fault;
      break;
    }
  }
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (fields[i].need.required && !(seen & (std::uint64_t{1} << i))) {
      return "missing field `" + std::string(fields[i].key) + "`";
    }
  }
  return std::nullopt;
}

template <typename Record>
Fault bind_elements(Value* elements, std::size_t count, Record& out) {
  const auto& fields = RecordFields<Record>::fields;
  constexpr std::size_t field_count = std::size(RecordFields<Record>::fields);
  for (std::size_t i = 0; i < field_count; ++i) {
    if (i < count) {
      if (auto fault = fields[i].read(elements[i], out)) return fault;
    } else if (fields[i].need.required_in_array) {
      return "invalid length " + std::to_string(i) + ", expected " + std::string(RecordFields<Record>::expecting) +
             " with " + count_text(field_count, "element");
    }
  }
  if (count > field_count) {
    return "invalid length " + std::to_string(count) + ", expected " +
           count_text(field_count, "element") + " in sequence";
  }
  return std::nullopt;
}

template <typename Record>
Fault read_record(Value& value, Record& out) {
  if (value.is_object()) return bind_members(value.as_object(), out, {});
  if (value.is_array()) return bind_elements(value.as_array().data(), value.size(), out);
  return invalid_type(value, RecordFields<Record>::expecting);
}

Fault read_into(Value& value, Task& out) { return read_record(value, out); }

template <typename Record>
  requires requires { RecordFields<Record>::expecting; }
Fault read_into(Value& value, std::vector<Record>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (Value& element : value.as_array()) {
    if (auto fault = read_record(element, out.emplace_back())) return fault;
  }
  return std::nullopt;
}

Fault read_into(Value& value, std::optional<ImageAttachment>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  ImageAttachment attachment;
  if (auto fault = read_record(value, attachment)) return fault;
  out = std::move(attachment);
  return std::nullopt;
}

// --- Tagged messages.

// Tags of messages nested in others (a `Request`'s message, a `History`'s elements): a kind name,
// or the kind's table number. Faults carry no position.
template <std::size_t N>
Fault scan_tag_value(const Value& tag, const std::string_view (&tags)[N], std::size_t& kind) {
  if (tag.is_string()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (tags[i] == tag.as_string()) {
        kind = i;
        return std::nullopt;
      }
    }
    return unknown_variant(tag.as_string(), tags);
  }
  // A tree built in code may hold a non-negative number as a signed integer; it names the same row.
  if (tag.kind() == json::Kind::UInt || (tag.kind() == json::Kind::Int && tag.as_int() >= 0)) {
    if (tag.as_uint() < N) {
      kind = static_cast<std::size_t>(tag.as_uint());
      return std::nullopt;
    }
    return "invalid value: " + json::describe(tag) + ", expected variant index 0 <= i < " + std::to_string(N);
  }
  return invalid_type(tag, "variant identifier");
}

// Finds the kind of a nested message: the "type" member of an object (a second one is refused),
// or the first element of an array.
template <std::size_t N>
Fault scan_kind(const Value& value, const std::string_view (&tags)[N], std::string_view expecting,
                std::size_t& kind) {
  if (value.is_object()) {
    bool seen = false;
    for (const auto& [key, member] : value.as_object()) {
      if (key != "type") continue;
      if (seen) return "duplicate field `type`";
      if (auto fault = scan_tag_value(member, tags, kind)) return fault;
      seen = true;
    }
    if (!seen) return "missing field `type`";
    return std::nullopt;
  }
  if (value.is_array()) {
    if (value.size() == 0) return "missing field `type`";
    return scan_tag_value(value.as_array()[0], tags, kind);
  }
  return invalid_type(value, expecting);
}

// Binds a kind's fields from a tagged value; `holds_tag` says whether the tag is still in it (a
// nested message) or was taken out by the frame scan.
template <typename Kind>
Fault bind_kind(Value& frame, Kind& out, bool holds_tag) {
  if (frame.is_object()) return bind_members(frame.as_object(), out, holds_tag ? "type" : "");
  const std::size_t skip = holds_tag ? 1 : 0;
  return bind_elements(frame.as_array().data() + skip, frame.size() - skip, out);
}

template <typename Message, std::size_t... I>
Fault bind_by_index(std::size_t kind, Value& frame, Message& out, std::index_sequence<I...>, bool holds_tag) {
  Fault fault;
  ((kind == I ? (void)(fault = [&] {
     std::variant_alternative_t<I, typename Message::VariantBase> alternative{};
     Fault f = bind_kind(frame, alternative, holds_tag);
     if (!f) out = std::move(alternative);
     return f;
   }())
              : (void)0),
   ...);
  return fault;
}

// Messages nest in messages (a `Request` in a `Request`, a `History` in a `History`), and a tree
// handed in by a caller may have been parsed without a depth limit (host input lines are), so the
// nesting of messages read from a tree is bounded like the nesting of a frame's text; each level
// is at least one JSON level, so no frame that passes the text reader's limit meets this one.
constexpr int kMaxMessageDepth = 127;
thread_local int message_depth = 0;

struct DepthGuard {
  DepthGuard() { ++message_depth; }
  ~DepthGuard() { --message_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool too_deep() const { return message_depth > kMaxMessageDepth; }
};

template <typename Message, std::size_t N>
ReadResult<Message> read_nested(Value& value, const std::string_view (&tags)[N], std::string_view expecting) {
  const DepthGuard depth;
  if (depth.too_deep()) return std::unexpected(data_error("recursion limit exceeded"));
  std::size_t kind = 0;
  if (auto fault = scan_kind(value, tags, expecting, kind)) return std::unexpected(data_error(std::move(*fault)));
  Message out;
  if (auto fault = bind_by_index(kind, value, out, std::make_index_sequence<N>{}, true)) {
    return std::unexpected(data_error(std::move(*fault)));
  }
  return out;
}

ReadResult<ClientMessage> read_nested_client(Value& value) {
  return read_nested<ClientMessage>(value, kClientTags, "internally tagged enum ClientMessage");
}

ReadResult<ServerMessage> read_nested_server(Value& value) {
  return read_nested<ServerMessage>(value, kServerTags, "internally tagged enum ServerMessage");
}

Fault read_into(Value& value, Boxed<ClientMessage>& out) {
  auto message = read_nested_client(value);
  if (!message) return std::move(message.error().message);
  out = Boxed<ClientMessage>(std::move(*message));
  return std::nullopt;
}

Fault read_into(Value& value, std::vector<ServerMessage>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (Value& element : value.as_array()) {
    auto message = read_nested_server(element);
    if (!message) return std::move(message.error().message);
    out.push_back(std::move(*message));
  }
  return std::nullopt;
}

// Reads the text of one frame. The tag is found as the text is scanned, so a bad tag is
// reported before a syntax error further on; the fields are bound afterwards from the members
// kept, and only then is the text after the value looked at.
template <typename Message, std::size_t N>
ReadResult<Message> read_frame_text(std::string_view text, const std::string_view (&tags)[N],
                                    const std::string& expecting) {
  const json::TagSpec shape{"type", tags, expecting};
  json::ParseOptions options;
  options.max_depth = 127;
  options.keep_source = false;
  auto tagged = json::read_tagged_frame(text, shape, options);
  if (!tagged) {
    ReadError error = std::move(tagged.error());
    error.path.clear();  // frames name no member paths
    return std::unexpected(std::move(error));
  }
  Message out;
  Value& fields = tagged->fields;
  if (auto fault = bind_by_index(tagged->index, fields, out, std::make_index_sequence<N>{}, false)) {
    return std::unexpected(data_error(std::move(*fault)));
  }
  if (auto tail = json::expect_end(text, tagged->end); !tail) return std::unexpected(std::move(tail.error()));
  return out;
}

}  // namespace

// --- Public readers.

ReadResult<ClientMessage> read_client_message(std::string_view text) {
  return read_frame_text<ClientMessage>(text, kClientTags, "internally tagged enum ClientMessage");
}

ReadResult<ServerMessage> read_server_message(std::string_view text) {
  return read_frame_text<ServerMessage>(text, kServerTags, "internally tagged enum ServerMessage");
}

ReadResult<ClientMessage> read_client_message_value(const json::Value& value) {
  Value copy = value;
  return read_nested_client(copy);
}

ReadResult<ServerMessage> read_server_message_value(const json::Value& value) {
  Value copy = value;
  return read_nested_server(copy);
}

ReadResult<std::optional<ClientMessage>> read_optional_client_message_value(const json::Value& value) {
  if (value.is_null()) return std::optional<ClientMessage>{};
  auto message = read_client_message_value(value);
  if (!message) return std::unexpected(std::move(message.error()));
  return std::optional<ClientMessage>(std::move(*message));
}

namespace {

template <typename T, typename Reader>
ReadResult<T> read_value_with(const json::Value& value, Reader reader) {
  Value copy = value;
  T out{};
  if (auto fault = reader(copy, out)) return std::unexpected(data_error(std::move(*fault)));
  return out;
}

}  // namespace

ReadResult<std::vector<ServerMessage>> read_server_messages(json::Value&& value) {
  std::vector<ServerMessage> out;
  if (auto fault = read_into(value, out)) return std::unexpected(data_error(std::move(*fault)));
  return out;
}

ReadResult<ClientMessage> read_client_message_value(json::Value&& value) { return read_nested_client(value); }

ReadResult<ServerMessage> read_server_message_value(json::Value&& value) { return read_nested_server(value); }

ReadResult<std::vector<ServerMessage>> read_server_messages(const json::Value& value) {
  return read_value_with<std::vector<ServerMessage>>(
      value, [](Value& v, std::vector<ServerMessage>& out) { return read_into(v, out); });
}

ReadResult<Task> read_task(const json::Value& value) {
  return read_value_with<Task>(value, [](Value& v, Task& out) { return read_record(v, out); });
}
ReadResult<TaskHistory> read_task_history(const json::Value& value) {
  return read_value_with<TaskHistory>(value, [](Value& v, TaskHistory& out) { return read_record(v, out); });
}
ReadResult<TaskAttachment> read_task_attachment(const json::Value& value) {
  return read_value_with<TaskAttachment>(value, [](Value& v, TaskAttachment& out) { return read_record(v, out); });
}
ReadResult<AgentInfo> read_agent_info(const json::Value& value) {
  return read_value_with<AgentInfo>(value, [](Value& v, AgentInfo& out) { return read_record(v, out); });
}
ReadResult<ImageAttachment> read_image_attachment(const json::Value& value) {
  return read_value_with<ImageAttachment>(value,
                                          [](Value& v, ImageAttachment& out) { return read_record(v, out); });
}
ReadResult<TaskStatus> read_task_status(const json::Value& value) {
  return read_value_with<TaskStatus>(value, [](Value& v, TaskStatus& out) { return read_into(v, out); });
}
ReadResult<TaskWait> read_task_wait(const json::Value& value) {
  return read_value_with<TaskWait>(value, [](Value& v, TaskWait& out) { return read_enum(v, out, kTaskWaitNames); });
}
ReadResult<AgentState> read_agent_state(const json::Value& value) {
  return read_value_with<AgentState>(value, [](Value& v, AgentState& out) { return read_into(v, out); });
}
ReadResult<MessageOrigin> read_message_origin(const json::Value& value) {
  return read_value_with<MessageOrigin>(value, [](Value& v, MessageOrigin& out) { return read_into(v, out); });
}

ReadResult<std::vector<std::pair<std::string, Task>>> read_task_map(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(data_error(invalid_type(value, "a map")));
  std::vector<std::pair<std::string, Task>> tasks;
  tasks.reserve(value.size());
  // Where each key went, so that a map of many tasks is read in linear time.
  std::unordered_map<std::string_view, std::size_t> places;
  places.reserve(value.size());
  for (const auto& [key, member] : value.as_object()) {
    auto task = read_task(member);
    if (!task) return std::unexpected(task.error());
    auto [place, fresh] = places.try_emplace(key, tasks.size());
    if (fresh) {
      tasks.emplace_back(key, std::move(*task));
    } else {
      tasks[place->second].second = std::move(*task);
    }
  }
  return tasks;
}

namespace {

// The in-memory value of a record is its written text read back, so that both forms always agree
// on keys, order and omissions. The text is our own writer's, so reading it cannot fail.
template <typename Record>
json::Value value_of(const Record& record) {
  std::string text;
  append(text, record);
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value::object();
}

}  // namespace

json::Value to_json(const Task& task) { return value_of(task); }
json::Value to_json(const TaskHistory& entry) { return value_of(entry); }
json::Value to_json(const TaskAttachment& attachment) { return value_of(attachment); }

}  // namespace common::message
