/*
 * Turns office records into the forms other parts consume: a task's compact text and digest, a
 * chat task, and short JSON entries for reports. The facts functions copy chosen fields into new
 * values and leave the records untouched; those taking lists also stop at a cap. Small helpers at
 * the top turn absent optionals into empty values, cut long texts and escape optional text for the
 * history note.
 */
#include "common/office/work.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/digest.h"
#include "common/unicode.h"

namespace common::office {

namespace {

using json::Value;

// An absent optional still yields a Value, so the callers below write the key every time and
// entries keep a fixed shape.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }
Value optional_number(const std::optional<std::uint64_t>& n) { return n ? Value(*n) : Value(); }
Value texts(const std::vector<std::string>& list) {
  Value out = Value::array();
  out.as_array().reserve(list.size());
  for (const std::string& s : list) out.push_back(Value(s));
  return out;
}
// Applied to job errors, meeting minutes and log content; ids and titles go out whole.
Value facts_text(std::string_view text) { return Value(unicode::cut(text, kFactsTextLimit)); }

// Characters that the debugging form writes as \u{hex}: controls, format characters, line and
// paragraph separators, spaces other than U+0020, private use and unassigned code points.
bool escaped_in_debug_form(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    case U_SPACE_SEPARATOR:
      // The ordinary space stays readable, while others such as the no-break space U+00A0 are
      // escaped.
      return c != U' ';
    default:
      return false;
  }
}

// None, or Some("...") with the text escaped for reading in a log line.
std::string debug_form(const std::optional<std::string>& text) {
  // Absence stays distinct from any text: no value gives None, an empty string gives Some("") and
  // the text None gives Some("None").
  if (!text) return "None";
  std::string out = "Some(\"";
  const std::string_view s = *text;
  // Advances by whole decoded sequences, so the loop relies on decode returning a length of at
  // least 1.
  for (std::size_t at = 0; at < s.size();) {
    const unicode::Decoded d = unicode::decode(s, at);
    switch (d.scalar) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (!d.valid || escaped_in_debug_form(d.scalar)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(d.scalar));
        } else {
          out.append(s.substr(at, d.length));
        }
    }
    at += d.length;
  }
  out += "\")";
  return out;
}

message::TaskStatus chat_status(std::string_view status) {
  if (status == "open") return message::TaskStatus::Open;
  if (status == "in_progress") return message::TaskStatus::InProgress;
  if (status == "reported_done") return message::TaskStatus::Done;
  // Every status other than the three above lands here, not just "blocked".
  return message::TaskStatus::Blocked;
}

}  // namespace

// The bytes follow the order of the OfficeTask and Acceptance field tables, so reordering, adding
// or renaming a field there changes every digest that approvals are bound to.
std::string compact(const OfficeTask& task) { return json::compact(task); }

std::string compact_digest(const OfficeTask& task) { return digest::sha256_hex(compact(task)); }

message::Task task_projection(const OfficeTask& task, std::string_view role, std::uint64_t attempts) {
  message::Task out;
  out.task_id = task.id;
  out.title = task.title;
  out.description = task.instruction;
  out.owner_role = std::string(role);
  out.status = chat_status(task.status);
  // The assigned member counts as claimant only while the task is in progress.
  if (task.status == "in_progress") out.claimed_by = task.member_id;
  out.attempts = attempts;
  // Tests the exact status text, so a task that chat_status merely folded into Blocked gets no
  // reason. A blocked task's result serves as the reason and is also copied to result below.
  if (task.status == "blocked") out.blocked_reason = task.result.value_or("Office blocker; inspect records");
  out.result = task.result;
  message::TaskHistory entry;
  entry.timestamp = task.updated_at;
  entry.status = out.status;
  entry.owner_role = out.owner_role;
  // Carries the task's raw status, so the original word survives even where chat_status mapped it
  // to something broader.
  entry.note = fmt::format(
      "Office team {} / workday {} / meeting {}; worker submission={}, deterministic checking={}, "
      "acceptance={}; authenticated Office controls required",
      task.team_id, debug_form(task.workday_id), debug_form(task.meeting_id), task.status,
      task.acceptance.check_status, task.acceptance.review_status);
  out.history.push_back(std::move(entry));
  return out;
}

// Each entry's members are added in ascending key order, so its compact text is already sorted.

json::Value failure_facts(std::span<const Job> jobs, std::size_t cap) {
  Value out = Value::array();
  // The minimum is required because span::first is undefined past the end: a cap of 5 over 3 jobs
  // takes 3, and a cap of 0 gives an empty array. Jobs are not filtered by status here; the caller
  // passes the failed ones.
  for (const Job& job : jobs.first(std::min(cap, jobs.size()))) {
    Value entry = Value::object();
    entry.add("error", job.error ? facts_text(*job.error) : Value());
    entry.add("run_id", job.id);
    entry.add("status", job.status);
    out.push_back(std::move(entry));
  }
  return out;
}

json::Value task_facts(std::span<const OfficeTask> tasks, std::size_t cap) {
  Value out = Value::array();
  for (const OfficeTask& task : tasks.first(std::min(cap, tasks.size()))) {
    // The nested object is built in ascending key order too, as the sorted text depends on it at
    // both levels.
    Value acceptance = Value::object();
    acceptance.add("check_status", task.acceptance.check_status);
    acceptance.add("evidence_ids", texts(task.acceptance.evidence_ids));
    acceptance.add("review_status", task.acceptance.review_status);
    Value entry = Value::object();
    entry.add("acceptance", std::move(acceptance));
    entry.add("due_at", optional_number(task.due_at));
    entry.add("id", task.id);
    entry.add("meeting_id", optional_text(task.meeting_id));
    entry.add("member_id", task.member_id);
    entry.add("status", task.status);
    entry.add("title", task.title);
    entry.add("verified", task.verified);
    out.push_back(std::move(entry));
  }
  return out;
}

json::Value meeting_facts(std::span<const Meeting> meetings, std::size_t cap) {
  Value out = Value::array();
  for (const Meeting& meeting : meetings.first(std::min(cap, meetings.size()))) {
    Value entry = Value::object();
    entry.add("attendees", texts(meeting.draft.attendees));
    entry.add("id", meeting.id);
    entry.add("minutes", meeting.minutes ? facts_text(*meeting.minutes) : Value());
    entry.add("required_attendees", texts(meeting.draft.required_attendees));
    entry.add("status", meeting.status);
    entry.add("title", meeting.draft.title);
    out.push_back(std::move(entry));
  }
  return out;
}

json::Value dissent_facts(std::span<const Record> entries,
                          std::optional<std::span<const std::string>> report_job_ids, std::size_t cap) {
  // Holds views into the caller's strings, which is enough because the set does not outlive this
  // call.
  std::unordered_set<std::string_view> jobs;
  if (report_job_ids) jobs.insert(report_job_ids->begin(), report_job_ids->end());
  Value out = Value::array();
  for (const Record& entry : entries) {
    // Counts kept entries, not visited ones. With a cap of 1 and the job id j1, entries for j2, no
    // job and j1 yield the third.
    if (out.size() >= cap) break;
    // An absent id list keeps everything, while a present but empty one keeps nothing. Entries
    // without a job are dropped whenever a list is given.
    if (report_job_ids && (!entry.job_id || !jobs.contains(*entry.job_id))) continue;
    Value fact = Value::object();
    fact.add("at", optional_number(entry.timestamp));
    fact.add("content", facts_text(entry.content));
    fact.add("event", "event:" + std::to_string(entry.seq));
    fact.add("meeting_id", optional_text(entry.meeting_id));
    fact.add("member_id", optional_text(entry.member_id));
    fact.add("run_id", optional_text(entry.job_id));
    out.push_back(std::move(fact));
  }
  return out;
}

// Gives the payload's hash but not the payload or the rationale.
json::Value approval_facts(const Approval& approval) {
  Value out = Value::object();
  out.add("expires_at", approval.expires_at);
  out.add("id", approval.id);
  out.add("operation", approval.operation);
  out.add("payload_hash", approval.payload_hash);
  return out;
}

// The source's content is left out; its stored sha256 identifies the text instead.
json::Value source_facts(const Source& source) {
  Value out = Value::object();
  out.add("data_at", optional_number(source.data_at));
  out.add("id", source.id);
  out.add("retrieved_at", source.retrieved_at);
  out.add("sha256", source.sha256);
  out.add("synthetic", source.synthetic);
  out.add("title", source.title);
  out.add("valid_until", optional_number(source.valid_until));
  return out;
}

}  // namespace common::office
