#include "common/host_protocol.h"

#include "common/unicode.h"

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

using json::put_bool;
using json::put_key;
using json::put_name;
using json::put_number;
using json::put_optional_text;
using json::put_text;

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
    put_name(out, "provider", model_provider::word(e.provider));
    put_text(out, "model", e.model);
    put_key(out, "usage");
    if (e.usage) {
      json::write_compact(out, usage::to_json(*e.usage));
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

// ---------------------------------------------------------------------------------------------
// Input lines.

namespace {

using json::ParseError;
using json::ReadContext;
using json::Value;

template <typename T>
using Read = std::expected<T, ParseError>;

constexpr std::string_view kConfirmationOutcomes[] = {"NotNeeded", "Approved", "Denied", "Expired", "Unavailable"};
constexpr std::string_view kSkillNames[] = {"desktop_screenshot", "visible_browser", "web_search", "windows_apps",
                                            "plugins"};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

ParseError syntax_error_at(const ReadContext& ctx, std::string message, std::size_t offset) {
  ParseError e = ReadContext::plain(std::move(message));
  e.kind = json::ErrorKind::Syntax;
  if (ctx.positions() && offset != json::no_source) {
    auto [line, column] = json::line_column(ctx.text(), offset);
    e.line = line;
    e.column = column;
  }
  return e;
}

// An externally tagged enumeration value: a string holding the name, or an object whose only
// member is the name with the value's content.
struct NamedValue {
  std::string_view name;
  const Value* content = nullptr;  // null for the string form
  std::size_t name_end = json::no_source;  // where reading stood after the name
};

Read<NamedValue> read_named(const Value& value, const ReadContext& ctx) {
  if (value.is_string()) return NamedValue{value.as_string(), nullptr, value.source_end()};
  if (value.is_object() && value.size() == 1) {
    const auto& [key, content] = value.as_object()[0];
    std::size_t end = content.source_begin();
    if (end != json::no_source) {
      while (end > 0 && is_ws(ctx.text()[end - 1])) --end;
      if (end > 0 && ctx.text()[end - 1] == ':') --end;
      while (end > 0 && is_ws(ctx.text()[end - 1])) --end;
    }
    return NamedValue{key, &content, end};
  }
  // An empty object, a second key or a value of another kind is no enumeration value at all.
  const std::size_t at = value.source_begin() == json::no_source ? json::no_source : value.source_begin() + 1;
  return std::unexpected(syntax_error_at(ctx, "expected value", at));
}

ParseError unknown_name(const ReadContext& ctx, const NamedValue& named, std::span<const std::string_view> names) {
  ParseError e = ReadContext::plain("unknown variant `" + std::string(named.name) + "`, expected " + json::one_of(names));
  if (ctx.positions() && named.name_end != json::no_source) {
    auto [line, column] = json::line_column(ctx.text(), named.name_end);
    e.line = line;
    e.column = column;
  }
  return e;
}

template <std::size_t N>
Read<std::size_t> find_name(const ReadContext& ctx, const NamedValue& named, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == named.name) return i;
  }
  return std::unexpected(unknown_name(ctx, named, names));
}

Read<ConfirmationOutcome> read_confirmation_outcome(const Value& value, const ReadContext& ctx) {
  auto named = read_named(value, ctx);
  if (!named) return std::unexpected(std::move(named.error()));
  auto index = find_name(ctx, *named, kConfirmationOutcomes);
  if (!index) return std::unexpected(std::move(index.error()));
  if (named->content && !named->content->is_null()) {
    return std::unexpected(ctx.invalid_type(*named->content, "unit"));
  }
  return static_cast<ConfirmationOutcome>(*index);
}

Read<ConfirmationAnswer> read_confirmation(const Value& value, const ReadContext& ctx) {
  ConfirmationAnswer answer;
  auto status = json::read_record(value, ctx, {"struct ConfirmationAnswer", json::Unknown::Skip},
                                  {json::field("request_id", answer.request_id),
                                   json::field("outcome", answer.outcome, read_confirmation_outcome)});
  if (!status) return std::unexpected(std::move(status.error()));
  return answer;
}

Read<Skill> read_skill(const Value& value, const ReadContext& ctx) {
  auto named = read_named(value, ctx);
  if (!named) return std::unexpected(std::move(named.error()));
  auto index = find_name(ctx, *named, kSkillNames);
  if (!index) return std::unexpected(std::move(index.error()));
  const bool has_content = *index >= 3;
  if (!named->content) {
    if (has_content) return std::unexpected(ctx.error_at(value, "invalid type: unit variant, expected struct variant"));
  } else if (!has_content && !named->content->is_null()) {
    return std::unexpected(ctx.invalid_type(*named->content, "unit"));
  }
  switch (*index) {
    case 0: return DesktopScreenshotSkill{};
    case 1: return VisibleBrowserSkill{};
    case 2: return WebSearchSkill{};
    case 3: {
      WindowsAppsSkill skill;
      auto status = json::read_record(*named->content, ctx, {"struct variant Skill::WindowsApps", json::Unknown::Skip},
                                      {json::field("apps", skill.apps), json::field("control", skill.control)});
      if (!status) return std::unexpected(std::move(status.error()));
      return skill;
    }
    default: {
      PluginsSkill skill;
      auto status = json::read_record(*named->content, ctx, {"struct variant Skill::Plugins", json::Unknown::Skip},
                                      {json::field("plugins", skill.plugins)});
      if (!status) return std::unexpected(std::move(status.error()));
      return skill;
    }
  }
}

Read<SavedAgent> read_saved_agent(const Value& value, const ReadContext& ctx) {
  SavedAgent agent;
  auto status = json::read_record(
      value, ctx, {"struct SavedAgent", json::Unknown::Skip},
      {json::field("name", agent.name), json::field("role", agent.role), json::field("provider", agent.provider),
       json::field("skills", agent.skills,
                   [](const Value& list, const ReadContext& c) { return json::read_list(list, c, read_skill); }),
       json::field("in_home_team", agent.in_home_team)});
  if (!status) return std::unexpected(std::move(status.error()));
  return agent;
}

Read<AgentsAnswer> read_agents_answer(const Value& value, const ReadContext& ctx) {
  AgentsAnswer answer;
  auto status = json::read_record(
      value, ctx, {"struct AgentsAnswer", json::Unknown::Skip},
      {json::field("request_id", answer.request_id),
       json::field("agents", answer.agents,
                   [](const Value& list, const ReadContext& c) { return json::read_list(list, c, read_saved_agent); })});
  if (!status) return std::unexpected(std::move(status.error()));
  return answer;
}

Read<TaskBlock> read_task_block(const Value& value, const ReadContext& ctx) {
  TaskBlock block;
  auto status = json::read_record(value, ctx, {"struct TaskBlock", json::Unknown::Skip},
                                  {json::field("channel_id", block.channel_id), json::field("task_id", block.task_id),
                                   json::field("reason", block.reason)});
  if (!status) return std::unexpected(std::move(status.error()));
  return block;
}

// A chat message inside a line: its tag is checked as the line is read (with positions), its
// fields afterwards from what was kept, so their faults take the place of the enclosing record.
Read<ClientMessage> read_line_message(const Value& value, const ReadContext& ctx) {
  const json::TagSpec shape{"type", kClientTags, "internally tagged enum ClientMessage"};
  auto tagged = json::read_tag(value, ctx, shape);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto message = read_client_message_value(value);
  if (!message) return std::unexpected(ReadContext::plain(std::move(message.error().message)));
  return std::move(*message);
}

Read<schedule::ScheduleAnswer> read_line_schedule(const Value& value, const ReadContext& ctx) {
  return schedule::read_schedule_answer(value, ctx);
}

// The spending answer: its "kind" tag is checked as the line is read, the case's members from
// what was kept beside it.
Read<usage::SpendAnswer> read_line_spend(const Value& value, const ReadContext& ctx) {
  return usage::read_spend_answer(value, ctx);
}

// Every error of a line names where reading stopped; one without a position of its own stopped
// at the end of the line's value.
std::string line_error(ParseError error, std::string_view line, std::size_t value_end) {
  if (!error.has_position()) {
    auto [l, c] = json::line_column(line, value_end);
    error.line = l;
    error.column = c;
  }
  return error.to_string();
}

}  // namespace

std::string_view name(ConfirmationOutcome outcome) { return kConfirmationOutcomes[static_cast<std::size_t>(outcome)]; }

std::expected<ClientInput, std::string> read_client_input(std::string_view line) {
  // Members that no record reads are skipped whatever their depth; the nesting limit applies to
  // what is read into records (the reading context counts it).
  json::ParseOptions options;
  options.max_depth = json::unlimited_depth;
  options.keep_source = true;
  options.allow_trailing = true;
  auto parsed = json::parse_prefix(line, options);
  if (!parsed) {
    parsed.error().path.clear();
    return std::unexpected(parsed.error().to_string());
  }
  const Value& value = parsed->first;
  const std::size_t end = parsed->second;
  const ReadContext ctx(line, 127);

  ClientInput input;
  auto status = json::read_record(
      value, ctx, {"struct ClientInput", json::Unknown::Skip},
      // Past `request_id` every field may be null or absent, also from the end of the array form.
      {json::field("request_id", input.request_id), json::field_or_default("text", input.text),
       json::field_or_default("message", input.message, read_line_message),
       json::field_or_default("context", input.context),
       json::field_or_default("confirmation", input.confirmation, read_confirmation),
       json::field_or_default("schedule", input.schedule, read_line_schedule),
       json::field_or_default("spend", input.spend, read_line_spend),
       json::field_or_default("task_block", input.task_block, read_task_block),
       json::field_or_default("agents", input.agents, read_agents_answer)});
  if (!status) return std::unexpected(line_error(std::move(status.error()), line, end));
  if (auto tail = json::expect_end(line, end); !tail) return std::unexpected(tail.error().to_string());
  return input;
}

std::expected<void, std::string> validate_context(std::string_view text) {
  // Counted in characters, not bytes: 64,000 four-byte characters pass.
  if (unicode::scalar_count(text) > 64000 || text.find('\0') != std::string_view::npos) {
    return std::unexpected("Shared conversation is too large or contains invalid characters.");
  }
  return {};
}

json::Value to_json(const Skill& skill) {
  struct Builder {
    json::Value operator()(const DesktopScreenshotSkill&) { return json::Value("desktop_screenshot"); }
    json::Value operator()(const VisibleBrowserSkill&) { return json::Value("visible_browser"); }
    json::Value operator()(const WebSearchSkill&) { return json::Value("web_search"); }
    json::Value operator()(const WindowsAppsSkill& s) {
      json::Value content = json::Value::object();
      content.add("apps", json::string_array(s.apps));
      content.add("control", json::Value(s.control));
      json::Value out = json::Value::object();
      out.add("windows_apps", std::move(content));
      return out;
    }
    json::Value operator()(const PluginsSkill& s) {
      json::Value content = json::Value::object();
      content.add("plugins", json::string_array(s.plugins));
      json::Value out = json::Value::object();
      out.add("plugins", std::move(content));
      return out;
    }
  };
  return std::visit(Builder{}, skill);
}

json::Value to_json(const std::vector<Skill>& skills) {
  json::Value array = json::Value::array();
  for (const Skill& skill : skills) array.push_back(to_json(skill));
  return array;
}

}  // namespace common::message
