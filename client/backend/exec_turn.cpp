/*
 * Turns the byte stream of a provider's JSON events into a final session ID and reply, reporting
 * progress on the way. EventReader cuts the bytes into lines, checks and parses each one, folds it
 * into an ExecTurn and passes readable activity to the progress callback. After the last feed(),
 * end() must run to read an unfinished final line and hand over the turn, whose finish() then
 * decides between success and an error text. DiagnosticReader separately keeps diagnostic output,
 * either whole up to a limit or as a tail.
 */
#include "client/backend/exec_turn.h"

#include <algorithm>
#include <vector>

#include "client/backend/connections.h"
#include "common/unicode.h"

namespace client::backend::exec_turn {

namespace json = common::json;
namespace unicode = common::unicode;

namespace {

constexpr std::string_view kOutputLimit = "Provider output limit exceeded";

// The pointer leads into the given value and is valid only while that value lives. A missing
// member and one that isn't a string both give null.
const std::string* text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

const std::string* item_type(const json::Value& event) {
  const json::Value* item = event.find("item");
  return item != nullptr ? text_member(*item, "type") : nullptr;
}

bool is_tool_call(const std::string* type) {
  return type != nullptr && (*type == "mcp_tool_call" || *type == "dynamic_tool_call");
}

std::string redacted(std::string_view text) { return connections::redact(text, {}); }

// An integer exit code other than 0.
bool nonzero(const json::Value* exit_code) {
  if (exit_code == nullptr || !exit_code->is_integer()) return false;
  // The accessor has to match how the number is stored, signed or unsigned.
  return exit_code->kind() == json::Kind::UInt ? exit_code->as_uint() != 0 : exit_code->as_int() != 0;
}

const char* tool_status(bool failed, bool completed) {
  return failed ? "Tool failed" : completed ? "Tool finished" : "Using tool";
}

// How many tool names one reader remembers; past it names are worked out each time.
constexpr std::size_t kRememberedToolNames = 256;

}  // namespace

void ExecTurn::apply(const json::Value& event) {
  const std::string* type = text_member(event, "type");
  if (type == nullptr) return;
  if (*type == "thread.started") {
    const std::string* thread = text_member(event, "thread_id");
    // A start event without a text ID clears any earlier one, so finish() then reports a missing
    // session.
    session_id = thread ? std::optional<std::string>(*thread) : std::nullopt;
  } else if (*type == "item.completed") {
    const std::string* kind = item_type(event);
    if (kind != nullptr && *kind == "agent_message") {
      const std::string* text = text_member(*event.find("item"), "text");
      // Each completed message replaces the one before, so the last one becomes the reply.
      reply = text ? std::optional<std::string>(*text) : std::nullopt;
    }
  } else if (*type == "turn.completed") {
    completed = true;
  } else if (*type == "turn.failed") {
    // A failure withdraws an earlier completion. A plain "error" event below leaves the flag
    // alone, so a turn that recovers and completes still succeeds.
    completed = false;
    const json::Value* failure = event.find("error");
    error = exec_error(failure != nullptr ? *failure : event);
  } else if (*type == "error") {
    error = exec_error(event);
  }
}

std::expected<std::pair<std::string, std::string>, std::string> ExecTurn::finish(
    const std::optional<std::string>& resumed) const {
  // Completion is tested first, so a stopped turn reports its recorded error instead of a missing
  // session or reply that merely follows from it.
  if (!completed) return std::unexpected(redacted(error.value_or("Codex stopped before completing the turn")));
  if (!session_id) return std::unexpected("Codex returned no session ID");
  if (resumed && *resumed != *session_id) return std::unexpected("Codex resumed a different session than requested");
  if (!reply || unicode::is_blank(*reply)) return std::unexpected("Codex returned no chat message");
  return std::pair{*session_id, *reply};
}

// Message "A" with details "B" gives "A", a line feed and "B"; blank details or details equal to
// the message add nothing.
std::string exec_error(const json::Value& failure) {
  const std::string* message = text_member(failure, "message");
  std::string text = message ? *message : "Codex turn failed";
  if (const std::string* details = text_member(failure, "additionalDetails");
      details != nullptr && !unicode::is_blank(*details) && *details != text) {
    text += "\n" + *details;
  }
  return text;
}

namespace {

// The caller supplies how tool names are shown, so the reader can use its remembered names while
// activity() works them out afresh. Events that match no case give no report.
std::optional<std::pair<std::string, std::string>> activity_of(
    const json::Value& event, const std::function<std::string(const std::string&)>& tool_shown) {
  const std::string* type = text_member(event, "type");
  if (type == nullptr) return std::nullopt;
  using Report = std::pair<std::string, std::string>;
  if (*type == "thread.started") return Report{"connected", "Codex session connected"};
  if (*type == "turn.started") return Report{"working", "Preparing response"};
  if (*type == "turn.completed") return Report{"finishing", "Response complete; delivering to the channel"};
  if (*type == "error") return Report{"waiting", "Codex reported a connection issue; waiting for recovery"};
  if (*type != "item.started" && *type != "item.updated" && *type != "item.completed") return std::nullopt;

  const json::Value* item = event.find("item");
  const std::string* kind = item != nullptr ? text_member(*item, "type") : nullptr;
  if (kind == nullptr) return std::nullopt;
  const bool completed = *type == "item.completed";
  const std::string* status = text_member(*item, "status");
  const json::Value* exit_code = item->find("exit_code");
  // Either sign is enough: a completed command with exit code 2 counts as failed even if its
  // status doesn't say so. Failure is tested before completion in the texts below.
  const bool failed = (status != nullptr && *status == "failed") || nonzero(exit_code);

  if (*kind == "plan" || *kind == "todo_list") return Report{"working", "Updating the work plan"};
  if (*kind == "reasoning") return Report{"working", "Analyzing the request"};
  if (*kind == "agent_message") return Report{"writing", "Preparing the response text"};
  if (*kind == "web_search") {
    return Report{"researching", completed ? "Web search finished; reviewing results" : "Searching the web"};
  }
  if (*kind == "file_change") {
    return Report{"tool", failed ? "File update failed" : completed ? "File updates finished" : "Updating workspace files"};
  }
  if (*kind == "command_execution") {
    return Report{"tool", failed      ? "Command failed; checking the result"
                          : completed ? "Command finished; continuing response"
                                      : "Running a command"};
  }
  if (is_tool_call(kind)) {
    const std::string* tool = text_member(*item, "tool");
    return Report{"tool", std::string(tool_status(failed, completed)) + ": " + tool_shown(tool ? *tool : "external tool")};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> activity(const json::Value& event) {
  return activity_of(event, [](const std::string& name) { return tool_name(name); });
}


std::string tool_name(std::string_view name) {
  // Redaction sees the full name before it is cut, since cutting first could split the very text
  // it has to recognise.
  return std::string(unicode::cut(unicode::without_controls(redacted(name)), 120));
}

const std::string& EventReader::tool_detail(const std::string& name) {
  if (auto found = tool_details_.find(name); found != tool_details_.end()) return found->second;
  // The whole memory is emptied when a new name arrives with 256 held, which keeps it bounded
  // without tracking use. References returned earlier end here, so callers must copy the text, as
  // the reader's own callback does.
  if (tool_details_.size() >= kRememberedToolNames) tool_details_.clear();
  return tool_details_.emplace(name, tool_name(name)).first->second;
}

EventReader::EventReader(Reading reading, Progress progress)
    : reading_(reading),
      progress_(std::move(progress)),
      line_bound_(!reading.guarded && reading.image_tool ? kImageToolLineBytes : kLineBytes) {}

// Chunks may split lines anywhere. Feeding "ab" and then "c", line feed, "d", line feed holds
// "ab", reads "abc" with length 4 from the buffer, then reads "d" with length 2 in place.
std::expected<void, std::string> EventReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // The bound counts the line feed; a line that cannot fit is refused before more of it is held.
    const std::size_t length = pending_.size() + piece.size() + (end == std::string_view::npos ? 0 : 1);
    if (length > line_bound_) return std::unexpected("Codex event line exceeded its bounded size");
    if (end == std::string_view::npos) {
      pending_.append(piece);
      break;
    }
    // A line that lies whole in these bytes is read where it is; a line begun earlier is
    // completed in the held buffer, which keeps its storage for the next one.
    if (pending_.empty()) {
      if (auto done = line(piece, piece.size() + 1); !done) return done;
    } else {
      pending_.append(piece);
      auto done = line(pending_, pending_.size() + 1);
      // line() reads a view of this buffer, so clearing has to wait for it, but it comes before
      // the error check so that a refused line isn't kept.
      pending_.clear();
      if (!done) return done;
    }
    bytes.remove_prefix(end + 1);
  }
  return {};
}

std::expected<ExecTurn, std::string> EventReader::end() {
  if (!pending_.empty()) {
    // Moved out first, so the held buffer is empty even when this last line is refused. Its length
    // has no line feed to count.
    std::string text = std::move(pending_);
    pending_.clear();
    if (auto done = line(text, text.size()); !done) return std::unexpected(done.error());
  }
  // Invalid JSON is reported only here, which lets the events after it still be applied and shown.
  if (saw_bad_json_) return std::unexpected("Codex returned an invalid JSON event");
  return turn_;
}

std::expected<void, std::string> EventReader::line(std::string_view text, std::size_t length) {
  if (reading_.guarded) {
    // Blank and unparsable lines count towards the total as well, because this runs before either
    // is set aside.
    total_ += length;
    if (total_ > kGuardedTotalBytes) return std::unexpected(std::string(kOutputLimit));
  }
  if (!unicode::valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  if (unicode::is_blank(text)) return {};
  auto parsed = json::parse(text, {.keep_source = false});
  if (!parsed) {
    saw_bad_json_ = true;
    return {};
  }
  const json::Value& event = *parsed;
  const std::string* kind = item_type(event);
  // The item type is known only after parsing, so feed() admits lines up to the larger bound and
  // this check then refuses those that aren't tool calls.
  if (length > kLineBytes && !is_tool_call(kind)) {
    return std::unexpected("Oversized non-tool Codex event; only native-image tool events receive the larger bound.");
  }
  const std::string* type = text_member(event, "type");
  // In guarded reading, items pass only if their type is accepted below. The test runs before
  // apply(), so a refused item never changes the turn.
  if (reading_.guarded && type != nullptr && type->starts_with("item.")) {
    if (kind != nullptr && *kind == "error") {
      const json::Value* item = event.find("item");
      const std::string notice = redacted("Codex provider diagnostic: " + exec_error(item ? *item : json::Value()));
      // The full notice becomes the turn's error without touching completion, so it surfaces only
      // if the turn doesn't complete. The progress report gets a shortened copy.
      turn_.error = notice;
      progress_("provider_notice", std::string(unicode::cut(notice, 1200)));
      return {};
    }
    // An item with no readable type is refused too, and is shown as "unknown".
    if (kind == nullptr || (*kind != "reasoning" && *kind != "todo_list" && *kind != "agent_message")) {
      const std::string shown(unicode::cut(kind ? *kind : "unknown", 80));
      return std::unexpected("Unsafe Office provider output: unsupported item " + shown +
                             "; review uncertain effects before any retry");
    }
  }
  if (reading_.guarded && type != nullptr && *type == "thread.started") {
    if (const std::string* thread = text_member(event, "thread_id")) progress_("session", *thread);
  }
  turn_.apply(event);
  if (type != nullptr && *type == "turn.completed") {
    const json::Value* usage = event.find("usage");
    // Missing, empty or non-object usage is not reported. When there is some, it goes out before
    // the "finishing" activity of the same event.
    if (usage != nullptr && usage->is_object() && usage->size() > 0) progress_("usage", json::write_compact(*usage));
  }
  const auto named = [this](const std::string& name) { return tool_detail(name); };
  if (auto report = activity_of(event, named)) progress_(report->first, report->second);
  return {};
}

std::expected<void, std::string> DiagnosticReader::feed(std::string_view bytes) {
  if (guarded_) {
    // Guarded output is never trimmed: reaching the limit exactly is accepted, and a chunk that
    // would pass it is refused before being stored.
    if (kept_.size() + bytes.size() > kGuardedTotalBytes) return std::unexpected(std::string(kOutputLimit));
    kept_.append(bytes);
    return {};
  }
  // This chunk alone covers the tail, so whatever was held is dropped.
  if (bytes.size() >= kStderrTailBytes) {
    kept_.assign(bytes.substr(bytes.size() - kStderrTailBytes));
    return {};
  }
  kept_.append(bytes);
  // Trimmed once it passes the tail by a read's worth, so the cost stays bounded and small.
  if (kept_.size() > kStderrTailBytes + 8192) kept_.erase(0, kept_.size() - kStderrTailBytes);
  return {};
}

std::string DiagnosticReader::bytes() const {
  // Between trims the buffer may exceed the tail by up to 8192 bytes, so the exact tail is cut
  // here.
  if (!guarded_ && kept_.size() > kStderrTailBytes) return kept_.substr(kept_.size() - kStderrTailBytes);
  return kept_;
}

std::string DiagnosticReader::last_lines(std::size_t count) const {
  // The tail may begin inside a multi-byte character, so invalid bytes are replaced first. The
  // views collected below point into this string, which must outlive them.
  const std::string text = unicode::to_valid_utf8(bytes());
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // A closing line feed adds no empty last line: "a" and "b", each ended by one, give two lines.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view one = rest.substr(0, end);
    if (one.ends_with('\r')) one.remove_suffix(1);
    lines.push_back(one);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // With 5 lines and a count of 2 this starts at index 3; with fewer lines than asked for it
  // starts at 0.
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace client::backend::exec_turn
