#include "common/host_protocol.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace common::message {

namespace {

constexpr std::string_view kEventKinds[] = {
    "Server",       "State",           "Error",        "Diagnostic",     "Progress",
    "Usage",        "Delivery",        "PhoneReply",   "ConfirmationRequest", "TeamProgress",
    "ScheduleRequest", "ReplyUsage",   "SpendRequest", "TaskNeedsAgent", "AgentsRequest"};
static_assert(std::size(kEventKinds) == std::variant_size_v<ClientEvent>);

void put_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void put_text(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  json::append_string(out, value);
}

void put_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  put_key(out, key);
  if (value) {
    json::append_string(out, *value);
  } else {
    out += "null";
  }
}

void put_name(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  out += '"';
  out += value;
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void put_number(std::string& out, std::string_view key, std::uint64_t value) {
  put_key(out, key);
  append_number(out, value);
}

void put_bool(std::string& out, std::string_view key, bool value) {
  put_key(out, key);
  out += value ? "true" : "false";
}

struct EventWriterVisitor {
  std::string& out;

  void operator()(const ServerEvent& e) {
    put_key(out, "message");
    append(out, e.message);
  }
  void operator()(const StateEvent& e) {
    put_name(out, "state", name(e.state));
    put_optional_text(out, "detail", e.detail);
  }
  void operator()(const ErrorEvent& e) { put_text(out, "message", e.message); }
  void operator()(const DiagnosticEvent& e) { put_text(out, "message", e.message); }
  void operator()(const ProgressEvent& e) {
    put_text(out, "stage", e.stage);
    put_text(out, "message", e.message);
  }
  void operator()(const UsageEvent& e) {
    put_number(out, "used", e.used);
    put_number(out, "max", e.max);
  }
  void operator()(const DeliveryEvent& e) {
    put_text(out, "request_id", e.request_id);
    put_optional_text(out, "error", e.error);
  }
  void operator()(const PhoneReplyEvent& e) {
    put_text(out, "content", e.content);
    if (e.outcome) put_name(out, "outcome", name(*e.outcome));
    if (!e.images.empty()) {
      put_key(out, "images");
      append(out, e.images);
    }
  }
  void operator()(const ConfirmationRequestEvent& e) {
    put_text(out, "request_id", e.request_id);
    put_name(out, "action", name(e.action));
    put_key(out, "targets");
    out += '[';
    for (std::size_t i = 0; i < e.targets.size(); ++i) {
      if (i) out += ',';
      json::append_string(out, e.targets[i]);
    }
    out += ']';
    put_text(out, "summary", e.summary);
  }
  void operator()(const TeamProgressEvent& e) {
    put_key(out, "tasks");
    out += '[';
    for (std::size_t i = 0; i < e.tasks.size(); ++i) {
      const ProgressTask& task = e.tasks[i];
      if (i) out += ',';
      out += "{\"id\":";
      json::append_string(out, task.id);
      put_text(out, "title", task.title);
      put_text(out, "role", task.role);
      put_name(out, "state", name(task.state));
      put_bool(out, "waitingForOwner", task.waiting_for_owner);
      out += '}';
    }
    out += ']';
  }
  void operator()(const ScheduleRequestEvent& e) {
    put_text(out, "request_id", e.request_id);
    put_key(out, "request");
    schedule::append(out, e.request);
  }
  void operator()(const ReplyUsageEvent& e) {
    put_name(out, "provider", name(e.provider));
    put_text(out, "model", e.model);
    put_key(out, "usage");
    if (e.usage) {
      out += "{\"input_tokens\":";
      append_number(out, e.usage->input_tokens);
      put_number(out, "output_tokens", e.usage->output_tokens);
      out += '}';
    } else {
      out += "null";
    }
  }
  void operator()(const SpendRequestEvent& e) { put_text(out, "request_id", e.request_id); }
  void operator()(const TaskNeedsAgentEvent& e) {
    put_text(out, "channel_id", e.channel_id);
    put_key(out, "task");
    append(out, e.task);
  }
  void operator()(const AgentsRequestEvent& e) { put_text(out, "request_id", e.request_id); }
};

// Writes all of `data`, with SIGPIPE held back on this thread so that a reader that went away
// gives EPIPE instead of ending the process. Gives up silently on any failure.
void write_all_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool broken_pipe = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }

  // Take back the SIGPIPE this write raised, so that it is not delivered once unblocked.
  if (broken_pipe && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

std::string_view name(ProgressState state) {
  constexpr std::string_view names[] = {"open", "inProgress", "blocked"};
  return names[static_cast<std::size_t>(state)];
}

std::string_view name(ReplyOutcome outcome) { return outcome == ReplyOutcome::Done ? "done" : "failed"; }

std::string_view name(Delegation delegation) {
  constexpr std::string_view names[] = {"Task", "Retry", "Message"};
  return names[static_cast<std::size_t>(delegation)];
}

std::string_view name(ReplyProvider provider) {
  constexpr std::string_view names[] = {"ollama", "openai_compatible", "anthropic"};
  return names[static_cast<std::size_t>(provider)];
}

std::string_view kind_name(const ClientEvent& event) { return kEventKinds[event.index()]; }

std::string_view agent_state_text(AgentState state) { return name(state); }

std::string write(const ClientEvent& event) {
  std::string out = "{\"type\":\"";
  out += kind_name(event);
  out += '"';
  std::visit(EventWriterVisitor{out}, event);
  out += '}';
  return out;
}

void EventWriter::emit(const ClientEvent& event) { emit_line(write(event)); }

void EventWriter::emit_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  std::lock_guard lock(write_mutex_);
  write_all_without_sigpipe(fd_, line);
}

EventWriter& standard_output_events() {
  static EventWriter writer(STDOUT_FILENO);
  return writer;
}

}  // namespace common::message
