/*
 * Turns client events into JSON lines on a file descriptor, and input lines into ClientInput
 * records. On the way out, an event is serialised through the field tables at the end, given a
 * line feed and written under the writer's lock. On the way in, read_client_input parses one value
 * with its source positions, reads it through tables of the same kind, which call back into
 * read_skill and read_line_message, and then checks what follows the value. The name tables are
 * indexed by enumerator value or variant index, so their order must match the declarations.
 */
#include "common/host_protocol.h"

#include "common/unicode.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

// The words of the enumerations, for their names and their codecs.
namespace common::json {

// Indexed by the enumerator's value, so the words stand in the order of the declaration:
// InProgress is 1 and gives "inProgress". A new enumerator needs its word at the same place.
template <>
struct EnumNames<message::ProgressState> {
  static constexpr std::string_view names[] = {"open", "inProgress", "blocked"};
};
template <>
struct EnumNames<message::ReplyOutcome> {
  static constexpr std::string_view names[] = {"done", "failed"};
};
template <>
struct EnumNames<message::Delegation> {
  static constexpr std::string_view names[] = {"Task", "Retry", "Message"};
};
template <>
struct EnumNames<message::ConfirmationOutcome> {
  static constexpr std::string_view names[] = {"NotNeeded", "Approved", "Denied", "Expired", "Unavailable"};
};

}  // namespace common::json

namespace common::message {

namespace {

// Serves both kind_name and the tags of ClientEvent. The position alone ties a word to its record:
// index 7 is PhoneReplyEvent and "PhoneReply".
constexpr std::string_view kEventKinds[] = {
    "Server",       "State",           "Error",        "Diagnostic",     "Progress",
    "Usage",        "Delivery",        "PhoneReply",   "ConfirmationRequest", "TeamProgress",
    "ScheduleRequest", "ReplyUsage",   "SpendRequest", "TaskNeedsAgent", "AgentsRequest"};
// Catches a missing or an extra word, but not two swapped ones, which would compile and label
// events wrongly.
static_assert(std::size(kEventKinds) == std::variant_size_v<ClientEvent>);

// Writes all of `data`, with SIGPIPE held back on this thread so that a reader that went away
// gives EPIPE instead of ending the process. Gives up silently on any failure.
void write_all_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  // Blocks the signal for this thread alone and keeps the earlier mask, so a caller that already
  // had SIGPIPE blocked finds it blocked afterwards.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  sigset_t pending;
  sigpending(&pending);
  // Asked after blocking and before writing: a SIGPIPE that is already pending was not raised by
  // this write and must not be consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool broken_pipe = false;
  // A write may accept only part of the data. If 4 of 10 bytes are taken, the next round offers
  // the remaining 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // The call was interrupted before it wrote anything, so the same bytes are offered again.
      if (errno == EINTR) continue;
      // Only EPIPE comes with a SIGPIPE that has to be taken back; other errors just end the loop.
      broken_pipe = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }

  // Take back the SIGPIPE this write raised, so that it is not delivered once unblocked.
  if (broken_pipe && !was_pending) {
    // With a zero timeout sigtimedwait only polls: it takes a pending SIGPIPE or fails at once,
    // and the loop repeats only when another signal interrupted it.
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  // Must come after the pending signal was taken. Unblocking first would deliver it, and its
  // default action ends the process.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

std::string_view name(ProgressState state) {
  return json::EnumNames<ProgressState>::names[static_cast<std::size_t>(state)];
}

std::string_view name(ReplyOutcome outcome) {
  return json::EnumNames<ReplyOutcome>::names[static_cast<std::size_t>(outcome)];
}

std::string_view name(Delegation delegation) {
  return json::EnumNames<Delegation>::names[static_cast<std::size_t>(delegation)];
}

std::string_view kind_name(const ClientEvent& event) { return kEventKinds[event.index()]; }

std::string_view agent_state_text(AgentState state) { return name(state); }

std::string write(const ClientEvent& event) { return json::write(event); }

void EventWriter::emit(const ClientEvent& event) { emit_line(write(event)); }

// The line is put together before the lock is taken, so the lock covers only the writing, and the
// text and its line feed leave as one run of bytes.
void EventWriter::emit_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  std::lock_guard lock(write_mutex_);
  write_all_without_sigpipe(fd_, line);
}

EventWriter& standard_output_events() {
  // Constructed once, at the first call, even if several threads make it together. All callers
  // share its lock; another EventWriter on the same descriptor would have a lock of its own, and
  // lines of the two could mix.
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

// The order fixes the indexes read_skill works with: 0 to 2 are the skills without content, 3 is
// "windows_apps" and 4 is "plugins".
constexpr std::string_view kSkillNames[] = {"desktop_screenshot", "visible_browser", "web_search", "windows_apps",
                                            "plugins"};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A position is added only if the context tracks positions and the offset is known. Otherwise the
// error leaves here without one, and line_error can supply the end of the value.
ParseError syntax_error_at(const ReadContext& ctx, std::string message, std::size_t offset) {
  ParseError e = ReadContext::plain(std::move(message));
  e.kind = json::ErrorKind::Syntax;
  if (ctx.positions() && offset != json::kNoSource) {
    auto [line, column] = json::line_column(ctx.text(), offset);
    e.line = line;
    e.column = column;
  }
  return e;
}

// An externally tagged enumeration value: a string holding the name, or an object whose only
// member is the name with the value's content.
struct NamedValue {
  // A view, not a copy, so the parsed value must outlive this record.
  std::string_view name;
  const Value* content = nullptr;  // null for the string form
  std::size_t name_end = json::kNoSource;  // where reading stood after the name
};

Read<NamedValue> read_named(const Value& value, const ReadContext& ctx) {
  if (value.is_string()) return NamedValue{value.as_string(), nullptr, value.source_end()};
  if (value.is_object() && value.size() == 1) {
    const auto& [key, content] = value.as_object()[0];
    // Steps back from the content over white space, the colon and white space again, to the end of
    // the key. In {"plugins" : {}} the content begins at offset 13 and `end` comes to rest at 10,
    // just past the key's closing quote.
    std::size_t end = content.source_begin();
    if (end != json::kNoSource) {
      while (end > 0 && is_ws(ctx.text()[end - 1])) --end;
      if (end > 0 && ctx.text()[end - 1] == ':') --end;
      while (end > 0 && is_ws(ctx.text()[end - 1])) --end;
    }
    return NamedValue{key, &content, end};
  }
  // An empty object, a second key or a value of another kind is no enumeration value at all.
  const std::size_t at = value.source_begin() == json::kNoSource ? json::kNoSource : value.source_begin() + 1;
  // The offset lies one past the value's first character: for a value that begins at 5, it is 6.
  // Without a known source it stays kNoSource, and no position is set.
  return std::unexpected(syntax_error_at(ctx, "expected value", at));
}

// Points to where reading stood after the name, not to its start, and unlike syntax_error_at
// leaves the error kind as `plain` set it.
ParseError unknown_name(const ReadContext& ctx, const NamedValue& named, std::span<const std::string_view> names) {
  ParseError e = ReadContext::plain(json::says::unknown_variant(named.name, names));
  if (ctx.positions() && named.name_end != json::kNoSource) {
    auto [line, column] = json::line_column(ctx.text(), named.name_end);
    e.line = line;
    e.column = column;
  }
  return e;
}

// Compares whole names byte for byte and returns the position in `names`, which read_skill then
// switches on. N is taken from the array itself, so the bound follows the table.
template <std::size_t N>
Read<std::size_t> find_name(const ReadContext& ctx, const NamedValue& named, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == named.name) return i;
  }
  return std::unexpected(unknown_name(ctx, named, names));
}

// A skill without content may come as a string or as an object holding null: "web_search" and
// {"web_search": null} give the same result. A skill with content is accepted only in the object
// form.
Read<Skill> read_skill(const Value& value, const ReadContext& ctx) {
  auto named = read_named(value, ctx);
  if (!named) return std::unexpected(std::move(named.error()));
  auto index = find_name(ctx, *named, kSkillNames);
  if (!index) return std::unexpected(std::move(index.error()));
  // Depends on the skills with content standing last in kSkillNames; a reordered table needs a new
  // bound here and new cases below.
  const bool has_content = *index >= 3;
  if (!named->content) {
    if (has_content) return std::unexpected(ctx.error_at(value, "invalid type: unit variant, expected struct variant"));
  } else if (!has_content && !named->content->is_null()) {
    return std::unexpected(ctx.invalid_type(*named->content, "unit"));
  }
  // From here on, indexes 3 and 4 have a content pointer that is not null, since the string form
  // was refused above. The cases below rely on this when they dereference it.
  switch (*index) {
    case 0: return DesktopScreenshotSkill{};
    case 1: return VisibleBrowserSkill{};
    case 2: return WebSearchSkill{};
    case 3: {
      auto skill = json::read<WindowsAppsSkill>(*named->content, ctx);
      if (!skill) return std::unexpected(std::move(skill.error()));
      return std::move(*skill);
    }
    // Takes every index from 4 up, so a sixth name in the table would be read as plugins until it
    // gets a case of its own.
    default: {
      auto skill = json::read<PluginsSkill>(*named->content, ctx);
      if (!skill) return std::unexpected(std::move(skill.error()));
      return std::move(*skill);
    }
  }
}

// A chat message inside a line: its tag is checked as the line is read (with positions), its
// fields afterwards from what was kept, so their faults take the place of the enclosing record.
Read<ClientMessage> read_line_message(const Value& value, const ReadContext& ctx) {
  const json::TagSpec shape{"type", kClientTags, "internally tagged enum ClientMessage"};
  auto tagged = json::read_tag(value, ctx, shape);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto message = read_client_message_value(value);
  // Only the message text moves into the new error; any path or position the inner error carried
  // stays behind.
  if (!message) return std::unexpected(ReadContext::plain(std::move(message.error().message)));
  return std::move(*message);
}

// Every error of a line names where reading stopped; one without a position of its own stopped
// at the end of the line's value.
std::string line_error(ParseError error, std::string_view line, std::size_t value_end) {
  // A position found closer to the fault is kept; the end of the value is only the fallback.
  if (!error.has_position()) {
    auto [l, c] = json::line_column(line, value_end);
    error.line = l;
    error.column = c;
  }
  return error.to_string();
}

}  // namespace

std::string_view name(ConfirmationOutcome outcome) {
  return json::EnumNames<ConfirmationOutcome>::names[static_cast<std::size_t>(outcome)];
}

std::expected<ClientInput, std::string> read_client_input(std::string_view line) {
  // Members that no record reads are skipped whatever their depth; the nesting limit applies to
  // what is read into records (the reading context counts it).
  json::ParseOptions options;
  options.max_depth = json::kUnlimitedDepth;
  // read_named takes its offsets from these source positions; without them its errors could not
  // say where a name ended.
  options.keep_source = true;
  // Parsing stops after the first value, and the rest of the line is judged last by expect_end. A
  // line with both a bad field and trailing text therefore reports the field.
  options.allow_trailing = true;
  auto parsed = json::parse_prefix(line, options);
  if (!parsed) {
    parsed.error().path.clear();
    return std::unexpected(parsed.error().to_string());
  }
  Value& value = parsed->first;
  const std::size_t end = parsed->second;
  const ReadContext ctx(line, 127);

  auto input = json::read<ClientInput>(value, ctx);
  if (!input) return std::unexpected(line_error(std::move(input.error()), line, end));
  if (auto tail = json::expect_end(line, end); !tail) return std::unexpected(tail.error().to_string());
  return std::move(*input);
}

// The limit is inclusive: 64,000 characters pass and 64,001 fail. An empty text passes. The search
// for NUL covers the whole view, as its length does not depend on a terminator.
std::expected<void, std::string> validate_context(std::string_view text) {
  // Counted in characters, not bytes: 64,000 four-byte characters pass.
  if (unicode::scalar_count(text) > 64000 || text.find('\0') != std::string_view::npos) {
    return std::unexpected("Shared conversation is too large or contains invalid characters.");
  }
  return {};
}

// Produces the forms read_skill accepts, so the words here must agree with kSkillNames. std::visit
// needs an overload for each alternative, so a new skill without one does not compile. A
// WindowsAppsSkill with one app "a" and no control becomes
// {"windows_apps":{"apps":["a"],"control":false}}.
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

// Keeps order and duplicates; an empty list gives an empty array, not null.
json::Value to_json(const std::vector<Skill>& skills) {
  json::Value array = json::Value::array();
  for (const Skill& skill : skills) array.push_back(to_json(skill));
  return array;
}

}  // namespace common::message

// ---------------------------------------------------------------------------------------------
// Field tables of the event records and the input lines.

namespace common::json {

using namespace common::message;  // the record types of this file

template <>
struct Codec<model_provider::ProviderKind> {
  // The word goes between the quotes unescaped, so it must hold no quote, backslash or control
  // character.
  static void write(std::string& out, model_provider::ProviderKind kind) {
    out += '"';
    out += model_provider::word(kind);
    out += '"';
  }
};

template <>
struct RecordFields<ProgressTask> {
  using R = ProgressTask;
  static constexpr std::string_view expecting = "struct ProgressTask";
  static constexpr FieldSpec fields[] = {field<&R::id>("id"), field<&R::title>("title"), field<&R::role>("role"),
                                         field<&R::state>("state"),
                                         field<&R::waiting_for_owner>("waitingForOwner")};
};

// The arguments expand inside the struct, which is why they can name the event as `R`. The type
// name also becomes part of the expecting text: StateEvent gives "struct variant
// ClientEvent::StateEvent".
#define QM_EVENT(Event, ...)                                                  \
  template <>                                                                 \
  struct RecordFields<Event> {                                                \
    using R = Event;                                                          \
    static constexpr std::string_view expecting = "struct variant ClientEvent::" #Event; \
    static constexpr FieldSpec fields[] = {__VA_ARGS__};                      \
  };
// The keys are the wire format, so renaming a member must leave its string alone. An empty
// `detail` or `error` is still written, as null, while PhoneReplyEvent drops an empty `outcome` or
// `images` altogether.
QM_EVENT(ServerEvent, field<&R::message>("message"))
QM_EVENT(StateEvent, field<&R::state>("state"), field<&R::detail>("detail"))
QM_EVENT(ErrorEvent, field<&R::message>("message"))
QM_EVENT(DiagnosticEvent, field<&R::message>("message"))
QM_EVENT(ProgressEvent, field<&R::stage>("stage"), field<&R::message>("message"))
QM_EVENT(UsageEvent, field<&R::used>("used"), field<&R::max>("max"))
QM_EVENT(DeliveryEvent, field<&R::request_id>("request_id"), field<&R::error>("error"))
QM_EVENT(PhoneReplyEvent, field<&R::content>("content"),
         field<&R::outcome>("outcome", Presence::Defaulted, Write::WhenPresent),
         field<&R::images>("images", Presence::Defaulted, Write::WhenNonEmpty))
QM_EVENT(ConfirmationRequestEvent, field<&R::request_id>("request_id"), field<&R::action>("action"),
         field<&R::targets>("targets"), field<&R::summary>("summary"))
QM_EVENT(TeamProgressEvent, field<&R::tasks>("tasks"))
QM_EVENT(ScheduleRequestEvent, field<&R::request_id>("request_id"), field<&R::request>("request"))
QM_EVENT(ReplyUsageEvent, field<&R::provider>("provider"), field<&R::model>("model"), field<&R::usage>("usage"))
QM_EVENT(SpendRequestEvent, field<&R::request_id>("request_id"))
QM_EVENT(TaskNeedsAgentEvent, field<&R::channel_id>("channel_id"), field<&R::task>("task"))
QM_EVENT(AgentsRequestEvent, field<&R::request_id>("request_id"))
#undef QM_EVENT

template <>
struct Tags<ClientEvent> {
  // The tag stands beside the event's own fields in one object, so no event record may have a
  // field with the key "type".
  static constexpr std::string_view key = "type";
  // A reference to the array rather than a copy, so the JSON tag and kind_name cannot drift apart.
  static constexpr auto& names = kEventKinds;
  static constexpr std::string_view expecting = "internally tagged enum ClientEvent";
};

template <>
struct RecordFields<ConfirmationAnswer> {
  using R = ConfirmationAnswer;
  static constexpr std::string_view expecting = "struct ConfirmationAnswer";
  // Members this record does not name are passed over, so the application may send additional ones
  // without the line being refused.
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&R::request_id>("request_id"),
                                         field<&R::outcome, UnitVariant<ConfirmationOutcome>>("outcome")};
};
template <>
struct RecordFields<WindowsAppsSkill> {
  using R = WindowsAppsSkill;
  static constexpr std::string_view expecting = "struct variant Skill::WindowsApps";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&R::apps>("apps"), field<&R::control>("control")};
};
template <>
struct RecordFields<PluginsSkill> {
  using R = PluginsSkill;
  static constexpr std::string_view expecting = "struct variant Skill::Plugins";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&R::plugins>("plugins")};
};
template <>
struct RecordFields<SavedAgent> {
  using R = SavedAgent;
  static constexpr std::string_view expecting = "struct SavedAgent";
  static constexpr Unknown unknown = Unknown::Skip;
  // Each element of `skills` goes through read_skill, because a skill may be a string or an object
  // and a field table describes only records.
  static constexpr FieldSpec fields[] = {
      field<&R::name>("name"), field<&R::role>("role"), field<&R::provider>("provider"),
      field<&R::skills, ListOf<Skill, Via<common::message::read_skill>>>("skills"),
      field<&R::in_home_team>("in_home_team")};
};
template <>
struct RecordFields<AgentsAnswer> {
  using R = AgentsAnswer;
  static constexpr std::string_view expecting = "struct AgentsAnswer";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&R::request_id>("request_id"), field<&R::agents>("agents")};
};
template <>
struct RecordFields<TaskBlock> {
  using R = TaskBlock;
  static constexpr std::string_view expecting = "struct TaskBlock";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {field<&R::channel_id>("channel_id"), field<&R::task_id>("task_id"),
                                         field<&R::reason>("reason")};
};
// Past `request_id` every field may be null or absent, also from the end of the array form.
template <>
struct RecordFields<ClientInput> {
  using R = ClientInput;
  static constexpr std::string_view expecting = "struct ClientInput";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr Presence kDefaulted = Presence::Defaulted;
  // The order here is also that of the array form, where `context` is the fourth element. A new
  // field belongs at the end; put in the middle, it would shift the meaning of the elements after
  // it. `message`, `schedule` and `spend` are read by functions of their own instead of a field
  // table here.
  static constexpr FieldSpec fields[] = {
      field<&R::request_id>("request_id"),
      field<&R::text>("text", kDefaulted),
      field<&R::message, Via<common::message::read_line_message>>("message", kDefaulted),
      field<&R::context>("context", kDefaulted),
      field<&R::confirmation>("confirmation", kDefaulted),
      field<&R::schedule, Via<schedule::read_schedule_answer>>("schedule", kDefaulted),
      field<&R::spend, Via<usage::read_spend_answer>>("spend", kDefaulted),
      field<&R::task_block>("task_block", kDefaulted),
      field<&R::agents>("agents", kDefaulted)};
};

}  // namespace common::json
