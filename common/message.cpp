#include "common/message.h"

#include "common/json_record.h"

#include <unordered_map>

namespace common::message {

// ---------------------------------------------------------------------------------------------
// Names.

using json::chat_detail::kAgentStateNames;
using json::chat_detail::kMessageOriginNames;
using json::chat_detail::kTaskStatusNames;
using json::chat_detail::kTaskWaitNames;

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
// Writing: each record by its field table.

void append(std::string& out, const ClientMessage& message) { json::append_tagged(out, message); }
void append(std::string& out, const ServerMessage& message) { json::append_tagged(out, message); }
void append(std::string& out, const std::vector<ServerMessage>& messages) {
  json::ListOf<ServerMessage>::write(out, messages);
}
void append(std::string& out, const TaskHistory& entry) { json::append_record(out, entry); }
void append(std::string& out, const TaskAttachment& attachment) { json::append_record(out, attachment); }
void append(std::string& out, const std::vector<TaskAttachment>& attachments) {
  json::ListOf<TaskAttachment>::write(out, attachments);
}
void append(std::string& out, const Task& task) { json::append_record(out, task); }
void append(std::string& out, const AgentInfo& agent) { json::append_record(out, agent); }
void append(std::string& out, const ImageAttachment& attachment) { json::append_record(out, attachment); }

std::string write(const ClientMessage& message) { return json::write(message); }
std::string write(const ServerMessage& message) { return json::write(message); }
std::string write(const std::vector<ServerMessage>& messages) {
  std::string out;
  append(out, messages);
  return out;
}
std::string write(const Task& task) { return json::write(task); }
std::string write(const AgentInfo& agent) { return json::write(agent); }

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
// then bound from the members kept beside the tag by the kind's field table: each value is read
// when its member is met, so the first fault in member order wins, and missing fields are looked
// at after the last member. Binding errors carry no position. Values are consumed (their texts
// moved out) while binding.

namespace {

using json::Value;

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

// A message nested in a tree (a `Request`'s message, a `History`'s elements): the tag may also
// be the kind's table number; the tag stays in place while the fields are bound. No positions.
template <typename Message>
json::Status read_nested(Value& value, Message& out) {
  const DepthGuard depth;
  if (depth.too_deep()) return std::unexpected(json::ReadContext::plain("recursion limit exceeded"));
  static constexpr json::TagSpec shape = json::tags_of<Message>();
  const json::ReadContext tree;
  auto scan = json::find_tag(value, tree, shape);
  if (!scan) return std::unexpected(std::move(scan.error()));
  json::detail::SkipTag skip;
  if (value.is_object()) {
    skip.member = scan->position;
  } else {
    skip.first_element = true;
  }
  return json::read_alternative(scan->index, value, tree, out, skip);
}

template <typename Message>
ReadResult<Message> read_nested_value(Value& value) {
  Message out;
  if (auto st = read_nested(value, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Reads the text of one frame. The tag is found as the text is scanned, so a bad tag is
// reported before a syntax error further on; the fields are bound afterwards from the members
// kept, and only then is the text after the value looked at.
template <typename Message>
ReadResult<Message> read_frame_text(std::string_view text) {
  static constexpr json::TagSpec shape{json::Tags<Message>::key, json::Tags<Message>::names,
                                       json::Tags<Message>::expecting};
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
  if (auto st = json::read_alternative(tagged->index, tagged->fields, json::ReadContext(), out); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (auto tail = json::expect_end(text, tagged->end); !tail) return std::unexpected(std::move(tail.error()));
  return out;
}

}  // namespace

// --- Public readers.

ReadResult<ClientMessage> read_client_message(std::string_view text) { return read_frame_text<ClientMessage>(text); }

ReadResult<ServerMessage> read_server_message(std::string_view text) { return read_frame_text<ServerMessage>(text); }

ReadResult<ClientMessage> read_client_message_value(const json::Value& value) {
  Value copy = value;
  return read_nested_value<ClientMessage>(copy);
}

ReadResult<ServerMessage> read_server_message_value(const json::Value& value) {
  Value copy = value;
  return read_nested_value<ServerMessage>(copy);
}

ReadResult<std::optional<ClientMessage>> read_optional_client_message_value(const json::Value& value) {
  if (value.is_null()) return std::optional<ClientMessage>{};
  auto message = read_client_message_value(value);
  if (!message) return std::unexpected(std::move(message.error()));
  return std::optional<ClientMessage>(std::move(*message));
}

ReadResult<std::vector<ServerMessage>> read_server_messages(json::Value&& value) {
  return json::read<std::vector<ServerMessage>>(std::move(value));
}

ReadResult<ClientMessage> read_client_message_value(json::Value&& value) {
  return read_nested_value<ClientMessage>(value);
}

ReadResult<ServerMessage> read_server_message_value(json::Value&& value) {
  return read_nested_value<ServerMessage>(value);
}

ReadResult<std::vector<ServerMessage>> read_server_messages(const json::Value& value) {
  return json::read<std::vector<ServerMessage>>(value);
}

ReadResult<Task> read_task(const json::Value& value) { return json::read<Task>(value); }
ReadResult<TaskHistory> read_task_history(const json::Value& value) { return json::read<TaskHistory>(value); }
ReadResult<TaskAttachment> read_task_attachment(const json::Value& value) {
  return json::read<TaskAttachment>(value);
}
ReadResult<AgentInfo> read_agent_info(const json::Value& value) { return json::read<AgentInfo>(value); }
ReadResult<ImageAttachment> read_image_attachment(const json::Value& value) {
  return json::read<ImageAttachment>(value);
}
ReadResult<TaskStatus> read_task_status(const json::Value& value) { return json::read<TaskStatus>(value); }
ReadResult<TaskWait> read_task_wait(const json::Value& value) { return json::read<TaskWait>(value); }
ReadResult<AgentState> read_agent_state(const json::Value& value) { return json::read<AgentState>(value); }
ReadResult<MessageOrigin> read_message_origin(const json::Value& value) { return json::read<MessageOrigin>(value); }

ReadResult<std::vector<std::pair<std::string, Task>>> read_task_map(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::ReadContext().invalid_type(value, "a map"));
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

// ---------------------------------------------------------------------------------------------
// The chat codecs.

namespace common::json {

template <class E, const auto& Names>
Status chat_detail::ChatEnum<E, Names>::read(Value& v, const ReadContext& ctx, E& out) {
  const auto text = unit_variant_name(v);
  if (!text) return std::unexpected(ctx.invalid_type(v, "variant identifier"));
  for (std::size_t i = 0; i < std::size(Names); ++i) {
    if (Names[i] == *text) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return std::unexpected(ctx.error_at(v, says::unknown_variant(*text, Names)));
}

template struct chat_detail::ChatEnum<message::TaskStatus, chat_detail::kTaskStatusNames>;
template struct chat_detail::ChatEnum<message::TaskWait, chat_detail::kTaskWaitNames>;
template struct chat_detail::ChatEnum<message::AgentState, chat_detail::kAgentStateNames>;
template struct chat_detail::ChatEnum<message::MessageOrigin, chat_detail::kMessageOriginNames>;

Status Codec<profile::Capability>::read(Value& v, const ReadContext& ctx, profile::Capability& out) {
  auto capability = profile::capability_from_json(v);
  if (!capability) return std::unexpected(ctx.error_at(v, std::move(capability.error())));
  out = *capability;
  return {};
}

void Codec<profile::Capability>::write(std::string& out, profile::Capability capability) {
  out += '"';
  out += profile::capability_name(capability);
  out += '"';
}

Status Codec<message::Boxed<message::ClientMessage>>::read(Value& v, const ReadContext&,
                                                             message::Boxed<message::ClientMessage>& out) {
  message::ClientMessage inner;
  if (auto st = message::read_nested(v, inner); !st) return st;
  out = message::Boxed<message::ClientMessage>(std::move(inner));
  return {};
}

void Codec<message::Boxed<message::ClientMessage>>::write(std::string& out,
                                                          const message::Boxed<message::ClientMessage>& message) {
  if (message.has_value()) {
    append_tagged(out, *message);
  } else {
    out += "null";  // only a default-constructed Request has no message
  }
}

Status Codec<message::ClientMessage>::read(Value& v, const ReadContext&, message::ClientMessage& out) {
  return message::read_nested(v, out);
}
void Codec<message::ClientMessage>::write(std::string& out, const message::ClientMessage& message) {
  append_tagged(out, message);
}
Status Codec<message::ServerMessage>::read(Value& v, const ReadContext&, message::ServerMessage& out) {
  return message::read_nested(v, out);
}
void Codec<message::ServerMessage>::write(std::string& out, const message::ServerMessage& message) {
  append_tagged(out, message);
}

}  // namespace common::json
