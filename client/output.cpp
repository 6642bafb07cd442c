#include "client/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "client/ws_connection.h"
#include "common/unicode.h"

namespace client {

namespace message = common::message;

namespace {

// Shown text comes from other participants: a control character other than a line feed or a
// tab (an escape sequence, a carriage return rewriting the line) could drive the reader's
// terminal, so it is replaced with U+FFFD.
std::string neutralised(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = common::unicode::decode(text, i);
    const bool harmful = d.scalar != U'\n' && d.scalar != U'\t' && common::unicode::is_control(d.scalar);
    common::unicode::append_utf8(out, harmful ? U'\uFFFD' : d.scalar);
    i += d.length;
  }
  return out;
}

// A name as the console shows it. The server trims names; trimming here as well keeps the
// promise that no sender line starts with white space (and so with the continuation prefix)
// whatever the server sent.
std::string shown_name(std::string_view name) { return neutralised(common::unicode::trim(name)); }

// One record of the transcript, closed by a line feed. A text that spans several lines (a chat
// text, a name with a line feed) has each continuation line written after the continuation
// prefix, so that no part of it can pass for a line of its own, such as another sender's.
std::string record_line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (const char c : text) {
    out += c;
    if (c == '\n') out += kContinuationPrefix;
  }
  out += '\n';
  return out;
}

std::string server_line(const message::ServerMessage& server) {
  std::string out;
  if (const auto* m = std::get_if<message::Message>(&server)) {
    out = record_line(fmt::format("{}: {}", shown_name(m->sender_name), neutralised(m->content)));
  } else if (const auto* list = std::get_if<message::AgentList>(&server)) {
    for (const auto& agent : list->agents) {
      out += record_line(fmt::format("{} ({}) \u2014 {}", shown_name(agent.name),
                                     agent.role ? neutralised(*agent.role) : std::string("human"),
                                     console_name(agent.state)));
    }
  } else if (const auto* updated = std::get_if<message::TaskUpdated>(&server)) {
    const auto& task = updated->task;
    out = record_line(fmt::format("* Task {} [{}] owned by {}: {}", neutralised(task.task_id),
                                  console_text(task.status), neutralised(task.owner_role),
                                  neutralised(task.title)));
  } else if (const auto* tasks = std::get_if<message::TaskList>(&server)) {
    for (const auto& task : tasks->tasks) {
      out += record_line(fmt::format("{} [{}] {}: {}", neutralised(task.task_id), console_text(task.status),
                                     neutralised(task.owner_role), neutralised(task.title)));
    }
  }
  return out;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console is no reason to stop the session
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex& stream_lock(bool to_stderr) {
  static std::mutex out_lock;
  static std::mutex err_lock;
  return to_stderr ? err_lock : out_lock;
}

}  // namespace

std::string_view console_name(message::AgentState state) {
  switch (state) {
    case message::AgentState::Starting: return "Starting";
    case message::AgentState::Connecting: return "Connecting";
    case message::AgentState::Ready: return "Ready";
    case message::AgentState::Thinking: return "Thinking";
    case message::AgentState::Paused: return "Paused";
    case message::AgentState::Exhausted: return "Exhausted";
    case message::AgentState::Failed: return "Failed";
    case message::AgentState::Stopping: return "Stopping";
    case message::AgentState::Exited: return "Exited";
  }
  return "";
}

std::string_view console_text(message::TaskStatus status) {
  switch (status) {
    case message::TaskStatus::Open: return "open";
    case message::TaskStatus::InProgress: return "in progress";
    case message::TaskStatus::Blocked: return "blocked";
    case message::TaskStatus::Done: return "done";
  }
  return "";
}

ConsoleLine console_line(const message::ClientEvent& event) {
  if (const auto* server = std::get_if<message::ServerEvent>(&event)) {
    return {server_line(server->message), false};
  }
  if (const auto* state = std::get_if<message::StateEvent>(&event)) {
    std::string text(console_name(state->state));
    if (state->detail) text += ": " + neutralised(*state->detail);
    return {record_line(text), false};
  }
  if (const auto* error = std::get_if<message::ErrorEvent>(&event)) {
    return {record_line("Error: " + neutralised(error->message)), true};
  }
  // A refused line or command (an unknown name, a bad usage, a message the server refused) is
  // shown like every other error, so that nothing a person typed vanishes silently. An empty
  // line's answer carries an empty text and shows nothing.
  if (const auto* delivery = std::get_if<message::DeliveryEvent>(&event)) {
    if (!delivery->error || delivery->error->empty()) return {};
    return {record_line("Error: " + neutralised(*delivery->error)), true};
  }
  if (const auto* diagnostic = std::get_if<message::DiagnosticEvent>(&event)) {
    return {record_line(neutralised(diagnostic->message)), false};
  }
  if (const auto* progress = std::get_if<message::ProgressEvent>(&event)) {
    return {record_line("Activity: " + neutralised(progress->message)), false};
  }
  return {};
}

void emit(const Config& config, message::ClientEvent event) {
  if (config.events) {
    message::standard_output_events().emit(event);
    return;
  }
  const auto line = console_line(event);
  if (line.text.empty()) return;
  std::lock_guard lock(stream_lock(line.to_stderr));
  write_all(line.to_stderr ? 2 : 1, line.text);
}

boost::asio::awaitable<std::expected<void, std::string>> send(
    WsConnection& stream, const message::ClientMessage& msg,
    const std::optional<std::string>& request_id) {
  std::string text = message::write_for_send(msg, request_id);
  co_return co_await stream.write(std::move(text));
}

boost::asio::awaitable<std::expected<void, std::string>> set_state(WsConnection& stream,
                                                                  const Config& config,
                                                                  message::AgentState state,
                                                                  std::uint64_t used) {
  emit(config, message::StateEvent{state, std::nullopt});
  message::ClientMessage announcement(message::SetState{state, used, config.max_turns});
  co_return co_await send(stream, announcement);
}

}  // namespace client
