#include "common/office/work.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/digest.h"
#include "common/json_record.h"
#include "common/unicode.h"

// Field tables, in field order: that order is the positional form's, the compact form's and the
// one an unknown-field error lists.

namespace common::json {

using namespace office;

template <>
struct RecordFields<Job> {
  static constexpr std::string_view expecting = "struct Job";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&Job::id>("id"),
      field<&Job::occurrence_key>("occurrence_key"),
      field<&Job::team_id>("team_id"),
      field<&Job::member_id>("member_id"),
      field<&Job::workday_id>("workday_id"),
      field<&Job::meeting_id>("meeting_id"),
      field<&Job::task_id>("task_id"),
      field<&Job::kind>("kind"),
      field<&Job::ordinal>("ordinal"),
      field<&Job::instruction>("instruction"),
      field<&Job::status>("status"),
      field<&Job::due_at>("due_at"),
      field<&Job::created_at>("created_at"),
      field<&Job::started_at>("started_at"),
      field<&Job::finished_at>("finished_at"),
      field<&Job::lease_id>("lease_id"),
      field<&Job::lease_until>("lease_until"),
      field<&Job::attempts>("attempts"),
      field<&Job::result>("result"),
      field<&Job::error>("error"),
      field<&Job::profile_revision>("profile_revision"),
      field<&Job::duration_ms>("duration_ms"),
      field<&Job::usage>("usage"),
  };
};

template <>
struct RecordFields<Acceptance> {
  static constexpr std::string_view expecting = "struct Acceptance";
  static constexpr FieldSpec fields[] = {
      field<&Acceptance::criteria>("criteria", Presence::Defaulted),
      field<&Acceptance::evidence_ids>("evidence_ids", Presence::Defaulted),
      field<&Acceptance::check_status>("check_status", Presence::Defaulted),
      field<&Acceptance::review_status>("review_status", Presence::Defaulted),
      field<&Acceptance::reviewer>("reviewer", Presence::Defaulted),
      field<&Acceptance::note>("note", Presence::Defaulted),
      field<&Acceptance::reviewed_at>("reviewed_at", Presence::Defaulted),
  };
};

template <>
struct RecordFields<OfficeTask> {
  static constexpr std::string_view expecting = "struct OfficeTask";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&OfficeTask::id>("id"),
      field<&OfficeTask::team_id>("team_id"),
      field<&OfficeTask::meeting_id>("meeting_id"),
      field<&OfficeTask::workday_id>("workday_id"),
      field<&OfficeTask::title>("title"),
      field<&OfficeTask::instruction>("instruction"),
      field<&OfficeTask::member_id>("member_id"),
      field<&OfficeTask::status>("status"),
      field<&OfficeTask::due_at>("due_at"),
      field<&OfficeTask::result>("result"),
      field<&OfficeTask::verified>("verified"),
      field<&OfficeTask::created_at>("created_at"),
      field<&OfficeTask::updated_at>("updated_at"),
      field<&OfficeTask::acceptance>("acceptance", Presence::Defaulted),
      field<&OfficeTask::dependencies>("dependencies", Presence::Defaulted),
      field<&OfficeTask::priority>("priority", Presence::Defaulted),
  };
};

template <>
struct RecordFields<GuestInvitation> {
  static constexpr std::string_view expecting = "struct GuestInvitation";
  static constexpr FieldSpec fields[] = {
      field<&GuestInvitation::team_id>("team_id", Presence::Defaulted),
      field<&GuestInvitation::member_id>("member_id", Presence::Defaulted),
      field<&GuestInvitation::reason>("reason", Presence::Defaulted),
  };
};

template <>
struct RecordFields<MeetingDraft> {
  static constexpr std::string_view expecting = "struct MeetingDraft";
  static constexpr FieldSpec fields[] = {
      field<&MeetingDraft::kind>("kind", Presence::Defaulted),
      field<&MeetingDraft::title>("title", Presence::Defaulted),
      field<&MeetingDraft::agenda>("agenda", Presence::Defaulted),
      field<&MeetingDraft::attendees>("attendees", Presence::Defaulted),
      field<&MeetingDraft::invitation_reason>("invitation_reason", Presence::Defaulted),
      field<&MeetingDraft::scheduled_for>("scheduled_for", Presence::Defaulted),
      field<&MeetingDraft::scheduled_local>("scheduled_local", Presence::Defaulted),
      field<&MeetingDraft::restricted>("restricted", Presence::Defaulted),
      field<&MeetingDraft::after_hours>("after_hours", Presence::Defaulted),
      field<&MeetingDraft::context_meeting_ids>("context_meeting_ids", Presence::Defaulted),
      field<&MeetingDraft::guests>("guests", Presence::Defaulted),
      field<&MeetingDraft::required_attendees>("required_attendees", Presence::Defaulted),
      field<&MeetingDraft::invitation_reasons>("invitation_reasons", Presence::Defaulted),
  };
};

template <>
struct RecordFields<Meeting> {
  static constexpr std::string_view expecting = "struct Meeting";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&Meeting::id>("id"),
      field<&Meeting::team_id>("team_id"),
      field<&Meeting::workday_id>("workday_id"),
      field<&Meeting::chair_id>("chair_id"),
      field<&Meeting::draft>("draft"),
      field<&Meeting::status>("status"),
      field<&Meeting::created_at>("created_at"),
      field<&Meeting::started_at>("started_at"),
      field<&Meeting::finished_at>("finished_at"),
      field<&Meeting::minutes>("minutes"),
      field<&Meeting::partial>("partial"),
      field<&Meeting::deadline>("deadline"),
  };
};

template <>
struct RecordFields<Record> {
  static constexpr std::string_view expecting = "struct Record";
  static constexpr FieldSpec fields[] = {
      field<&Record::seq>("seq"),
      field<&Record::id>("id"),
      field<&Record::team_id>("team_id"),
      field<&Record::meeting_id>("meeting_id"),
      field<&Record::member_id>("member_id"),
      field<&Record::job_id>("job_id"),
      field<&Record::kind>("kind"),
      field<&Record::timestamp>("timestamp"),
      field<&Record::content>("content"),
      field<&Record::attribution>("attribution"),
  };
};

template <>
struct RecordFields<Review> {
  static constexpr std::string_view expecting = "struct Review";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&Review::id>("id"),
      field<&Review::team_id>("team_id"),
      field<&Review::meeting_id>("meeting_id"),
      field<&Review::workday_id>("workday_id"),
      field<&Review::job_id>("job_id"),
      field<&Review::kind>("kind"),
      field<&Review::title>("title"),
      field<&Review::content>("content"),
      field<&Review::status>("status"),
      field<&Review::feedback>("feedback"),
      field<&Review::created_at>("created_at"),
      field<&Review::reviewed_at>("reviewed_at"),
  };
};

template <>
struct RecordFields<Approval> {
  static constexpr std::string_view expecting = "struct Approval";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&Approval::id>("id"),
      field<&Approval::team_id>("team_id"),
      field<&Approval::requesting_job_id>("requesting_job_id"),
      field<&Approval::operation>("operation"),
      field<&Approval::payload>("payload"),  // any value, null included
      field<&Approval::payload_hash>("payload_hash"),
      field<&Approval::target_hash>("target_hash"),
      field<&Approval::team_revision>("team_revision"),
      field<&Approval::rationale>("rationale"),
      field<&Approval::evidence_ids>("evidence_ids"),
      field<&Approval::status>("status"),
      field<&Approval::expires_at>("expires_at"),
      field<&Approval::created_at>("created_at"),
      field<&Approval::decided_by>("decided_by"),
      field<&Approval::decided_at>("decided_at"),
      field<&Approval::decision_note>("decision_note"),
  };
};

template <>
struct RecordFields<Source> {
  static constexpr std::string_view expecting = "struct Source";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&Source::id>("id"),
      field<&Source::team_id>("team_id"),
      field<&Source::title>("title"),
      field<&Source::content>("content"),
      field<&Source::sha256>("sha256"),
      field<&Source::uri>("uri"),
      field<&Source::retrieved_at>("retrieved_at"),
      field<&Source::data_at>("data_at"),
      field<&Source::valid_until>("valid_until"),
      field<&Source::supersedes>("supersedes"),
      field<&Source::synthetic>("synthetic"),
  };
};

template <>
struct RecordFields<Artifact> {
  static constexpr std::string_view expecting = "struct Artifact";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&Artifact::id>("id"),
      field<&Artifact::team_id>("team_id"),
      field<&Artifact::member_id>("member_id"),
      field<&Artifact::job_id>("job_id"),
      field<&Artifact::meeting_id>("meeting_id"),
      field<&Artifact::relative_path>("relative_path"),
      field<&Artifact::sha256>("sha256"),
      field<&Artifact::bytes>("bytes"),
      field<&Artifact::version>("version"),
      field<&Artifact::created_at>("created_at"),
  };
};

}  // namespace common::json

namespace common::office {

namespace {

using json::ParseError;
using json::Value;

template <class R>
std::expected<R, ParseError> read_text_of(std::string_view text) {
  // The nesting limit holds for the whole text, skipped members included.
  auto parsed = json::parse_prefix(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto record = json::read<R>(std::move(parsed->first), json::ReadContext(text));
  if (!record) return record;
  if (auto end = json::expect_end(text, parsed->second); !end) return std::unexpected(std::move(end.error()));
  return record;
}

template <class R>
Value value_of(const R& record) {
  // The record's own compact text holds every key; read back without a nesting limit, so that a
  // deep value built in code (an approval's payload) is never lost.
  json::ParseOptions options;
  options.max_depth = json::kUnlimitedDepth;
  options.keep_source = false;
  auto parsed = json::parse(json::compact(record), options);
  return parsed ? std::move(*parsed) : Value::object();
}

template <class R>
Value list_of(std::span<const R> records) {
  Value out = Value::array();
  out.as_array().reserve(records.size());
  for (const R& r : records) out.push_back(value_of(r));
  return out;
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }
Value optional_number(const std::optional<std::uint64_t>& n) { return n ? Value(*n) : Value(); }
Value texts(const std::vector<std::string>& list) {
  Value out = Value::array();
  out.as_array().reserve(list.size());
  for (const std::string& s : list) out.push_back(Value(s));
  return out;
}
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
      return c != U' ';
    default:
      return false;
  }
}

// None, or Some("...") with the text escaped for reading in a log line.
std::string debug_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  const std::string_view s = *text;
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
  return message::TaskStatus::Blocked;
}

}  // namespace

#define QM_OFFICE_WORK_READERS(R)                                                                  \
  template <>                                                                                      \
  std::expected<R, json::ParseError> read_text<R>(std::string_view text) {                         \
    return read_text_of<R>(text);                                                                  \
  }                                                                                                \
  template <>                                                                                      \
  std::expected<R, json::ParseError> read_value<R>(const json::Value& value) {                     \
    return json::read<R>(value);                                                                   \
  }
QM_OFFICE_WORK_READERS(Job)
QM_OFFICE_WORK_READERS(Acceptance)
QM_OFFICE_WORK_READERS(OfficeTask)
QM_OFFICE_WORK_READERS(GuestInvitation)
QM_OFFICE_WORK_READERS(MeetingDraft)
QM_OFFICE_WORK_READERS(Meeting)
QM_OFFICE_WORK_READERS(Review)
QM_OFFICE_WORK_READERS(Approval)
QM_OFFICE_WORK_READERS(Source)
QM_OFFICE_WORK_READERS(Artifact)
#undef QM_OFFICE_WORK_READERS

json::Value to_value(const Job& job) { return value_of(job); }
json::Value to_value(const Acceptance& acceptance) { return value_of(acceptance); }
json::Value to_value(const OfficeTask& task) { return value_of(task); }
json::Value to_value(const GuestInvitation& guest) { return value_of(guest); }
json::Value to_value(const MeetingDraft& draft) { return value_of(draft); }
json::Value to_value(const Meeting& meeting) { return value_of(meeting); }
json::Value to_value(const Record& record) { return value_of(record); }
json::Value to_value(const Review& review) { return value_of(review); }
json::Value to_value(const Approval& approval) { return value_of(approval); }
json::Value to_value(const Source& source) { return value_of(source); }
json::Value to_value(const Artifact& artifact) { return value_of(artifact); }

json::Value to_value(std::span<const Job> jobs) { return list_of(jobs); }
json::Value to_value(std::span<const OfficeTask> tasks) { return list_of(tasks); }
json::Value to_value(std::span<const Meeting> meetings) { return list_of(meetings); }
json::Value to_value(std::span<const Record> records) { return list_of(records); }
json::Value to_value(std::span<const Review> reviews) { return list_of(reviews); }
json::Value to_value(std::span<const Approval> approvals) { return list_of(approvals); }
json::Value to_value(std::span<const Source> sources) { return list_of(sources); }
json::Value to_value(std::span<const Artifact> artifacts) { return list_of(artifacts); }

std::string compact(const OfficeTask& task) { return json::compact(task); }

std::string compact_digest(const OfficeTask& task) { return digest::sha256_hex(compact(task)); }

message::Task task_projection(const OfficeTask& task, std::string_view role, std::uint64_t attempts) {
  message::Task out;
  out.task_id = task.id;
  out.title = task.title;
  out.description = task.instruction;
  out.owner_role = std::string(role);
  out.status = chat_status(task.status);
  if (task.status == "in_progress") out.claimed_by = task.member_id;
  out.attempts = attempts;
  if (task.status == "blocked") out.blocked_reason = task.result.value_or("Office blocker; inspect records");
  out.result = task.result;
  message::TaskHistory entry;
  entry.timestamp = task.updated_at;
  entry.status = out.status;
  entry.owner_role = out.owner_role;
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
  std::unordered_set<std::string_view> jobs;
  if (report_job_ids) jobs.insert(report_job_ids->begin(), report_job_ids->end());
  Value out = Value::array();
  for (const Record& entry : entries) {
    if (out.size() >= cap) break;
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

json::Value approval_facts(const Approval& approval) {
  Value out = Value::object();
  out.add("expires_at", approval.expires_at);
  out.add("id", approval.id);
  out.add("operation", approval.operation);
  out.add("payload_hash", approval.payload_hash);
  return out;
}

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
