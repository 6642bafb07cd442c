#pragma once

// The office's work records: jobs, tasks with their acceptance state, meeting drafts and meetings,
// log entries, reviews, approvals, sources and artifacts, with the short entries the team report's
// facts make of them.
//
// Uses: the office store keeps each record (but `Record`) as the canonical text of its JSON value
// and reads it back with `read_text`; office requests carry meeting drafts as parsed values
// (`read_value`); office answers return records as values (`to_value`). Approvals bind to the
// exact state of a task through the digest of its compact form, and the task detail read-out
// shows a task as a chat task (`task_projection`).
//
// Every record reads from an object or from the array of its field values in table order (the
// positional form: required and optional fields must be given, null for an absent optional; only
// defaulted fields may be left off the end). A repeated key is refused. Jobs, tasks, meetings,
// reviews, approvals, sources and artifacts skip keys they do not declare (the key is gone after
// the next write); an acceptance and a meeting draft refuse them. Nothing here checks values:
// statuses, kinds, bounds and digests are the office's checks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "common/message.h"
#include "common/office/team.h"

namespace common::office {

/// One unit of provider work: one employee, one instruction, its lease, attempts and outcome.
struct Job {
  std::string id;
  std::string occurrence_key;  // the office keeps at most one job per key
  std::string team_id;
  std::string member_id;
  std::optional<std::string> workday_id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> task_id;
  std::string kind;
  std::uint64_t ordinal = 0;  // order among a meeting's jobs; 0 for every other job
  std::string instruction;
  std::string status;
  std::uint64_t due_at = 0;  // times: ms since the epoch
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::optional<std::string> lease_id;
  std::uint64_t lease_until = 0;
  std::uint64_t attempts = 0;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> profile_revision;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> usage;  // the provider's usage report, held as text

  bool operator==(const Job&) const = default;
};

/// What a task must show before it is accepted, and where its review stands. The defaults are the
/// empty acceptance of a new task.
struct Acceptance {
  std::vector<std::string> criteria;
  std::vector<std::string> evidence_ids;
  std::string check_status;
  std::string review_status;
  std::optional<std::string> reviewer;
  std::string note;
  std::optional<std::uint64_t> reviewed_at;

  bool operator==(const Acceptance&) const = default;
};

/// Work assigned to one employee of a team.
struct OfficeTask {
  std::string id;
  std::string team_id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> workday_id;
  std::string title;
  std::string instruction;
  std::string member_id;
  std::string status;
  std::optional<std::uint64_t> due_at;
  std::optional<std::string> result;
  bool verified = false;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  Acceptance acceptance;
  std::vector<std::string> dependencies;
  std::uint32_t priority = 0;

  bool operator==(const OfficeTask&) const = default;
};

/// A meeting as somebody proposes it. The defaults are the default draft.
struct MeetingDraft {
  std::string kind = "review";
  std::string title;
  std::string agenda;
  std::vector<std::string> attendees;
  std::string invitation_reason;
  std::optional<std::uint64_t> scheduled_for;   // the start instant, ms since the epoch
  std::optional<std::string> scheduled_local;   // "YYYY-MM-DDTHH:MM" in the team's zone; not parsed here
  bool restricted = false;                      // history limited to participants and the owner
  bool after_hours = false;                     // the owner allows it outside office hours
  std::vector<std::string> context_meeting_ids;
  std::vector<GuestInvitation> guests;
  std::vector<std::string> required_attendees;
  std::map<std::string, std::string> invitation_reasons;  // member id to reason, keys ascending

  /// The default draft (`default` is a keyword).
  static MeetingDraft default_() { return {}; }
  bool operator==(const MeetingDraft&) const = default;
};

/// One meeting of a team as the office keeps it.
struct Meeting {
  std::string id;
  std::string team_id;
  std::optional<std::string> workday_id;
  std::string chair_id;
  MeetingDraft draft;
  std::string status;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::optional<std::string> minutes;
  bool partial = false;  // ended without a complete outcome
  std::optional<std::uint64_t> deadline;

  bool operator==(const Meeting&) const = default;
};

/// One entry of a team's log. Built by the office store from its rows; only written.
struct Record {
  std::uint64_t seq = 0;  // position in the log
  std::string id;
  std::string team_id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> member_id;
  std::optional<std::string> job_id;
  std::string kind;
  std::optional<std::uint64_t> timestamp;  // none when the stored time is unreadable
  std::string content;
  std::optional<json::Value> attribution;  // the stored attribution value, as it is

  bool operator==(const Record&) const = default;
};

/// An item of work waiting for the owner's judgement.
struct Review {
  std::string id;
  std::string team_id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> workday_id;
  std::optional<std::string> job_id;
  std::string kind;
  std::string title;
  std::string content;
  std::string status;
  std::optional<std::string> feedback;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> reviewed_at;

  bool operator==(const Review&) const = default;
};

/// An exact proposal waiting for the owner's yes or no.
struct Approval {
  std::string id;
  std::string team_id;
  std::optional<std::string> requesting_job_id;
  std::string operation;
  json::Value payload;  // any value; null is a present value
  std::string payload_hash;
  std::optional<std::string> target_hash;
  std::uint64_t team_revision = 0;
  std::string rationale;
  std::vector<std::string> evidence_ids;
  std::string status;
  std::uint64_t expires_at = 0;
  std::uint64_t created_at = 0;
  std::optional<std::string> decided_by;
  std::optional<std::uint64_t> decided_at;
  std::optional<std::string> decision_note;

  bool operator==(const Approval&) const = default;
};

/// A fixed text snapshot of approved input material with its provenance.
struct Source {
  std::string id;
  std::string team_id;
  std::string title;
  std::string content;
  std::string sha256;  // of `content` as stored; not recomputed when read
  std::optional<std::string> uri;
  std::uint64_t retrieved_at = 0;
  std::optional<std::uint64_t> data_at;
  std::optional<std::uint64_t> valid_until;
  std::optional<std::string> supersedes;
  bool synthetic = false;

  bool operator==(const Source&) const = default;
};

/// One archived snapshot of a workspace file named by a job's output. Holds no file content.
struct Artifact {
  std::string id;
  std::string team_id;
  std::string member_id;
  std::string job_id;
  std::optional<std::string> meeting_id;
  std::string relative_path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t version = 0;
  std::uint64_t created_at = 0;

  bool operator==(const Artifact&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Reading and writing: `read_text`, `read_value`, `to_value` (also of a list) and `payload` of
// common/office/team.h take every record above; `Record` is only written (the office store builds
// it from its log rows).

/// The exact compact byte form of a task: its sixteen members in field order with the acceptance's
/// seven in theirs, absent values as null, no whitespace. Approvals bind to it byte for byte.
std::string compact(const OfficeTask& task);
/// Lowercase hexadecimal SHA-256 of compact(task).
std::string compact_digest(const OfficeTask& task);

/// The task as a chat task: status, claimant, blocked reason and result from the task, the given
/// owner role and attempt count, and one history entry whose note names the task's office place.
message::Task task_projection(const OfficeTask& task, std::string_view role, std::uint64_t attempts);

// ---------------------------------------------------------------------------------------------
// Report facts: short entries of records, texts cut to `kFactsTextLimit` characters. Lists take
// the first `cap` records in input order.

inline constexpr std::size_t kFactsTextLimit = 600;

/// {"error", "run_id", "status"} per job (of the jobs that failed).
json::Value failure_facts(std::span<const Job> jobs, std::size_t cap);
/// {"acceptance": {"check_status", "evidence_ids", "review_status"}, "due_at", "id", "meeting_id",
/// "member_id", "status", "title", "verified"} per task; nothing is cut.
json::Value task_facts(std::span<const OfficeTask> tasks, std::size_t cap);
/// {"attendees", "id", "minutes", "required_attendees", "status", "title"} per meeting.
json::Value meeting_facts(std::span<const Meeting> meetings, std::size_t cap);
/// {"at", "content", "event", "meeting_id", "member_id", "run_id"} per kept log entry. With
/// `report_job_ids` (a report of one workday: the ids of its jobs), only entries whose job is one
/// of them are kept; without, every entry is. The walk stops once `cap` entries are kept.
json::Value dissent_facts(std::span<const Record> entries,
                          std::optional<std::span<const std::string>> report_job_ids, std::size_t cap);
/// {"expires_at", "id", "operation", "payload_hash"}.
json::Value approval_facts(const Approval& approval);
/// {"data_at", "id", "retrieved_at", "sha256", "synthetic", "title", "valid_until"}.
json::Value source_facts(const Source& source);

}  // namespace common::office

// ---------------------------------------------------------------------------------------------
// Field tables, in field order: that order is the positional form's, the compact form's and the
// one an unknown-field error lists.

template <>
struct common::json::RecordFields<common::office::Job> {
  using R = common::office::Job;
  static constexpr std::string_view expecting = "struct Job";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::occurrence_key>("occurrence_key"),
      field<&R::team_id>("team_id"),
      field<&R::member_id>("member_id"),
      field<&R::workday_id>("workday_id"),
      field<&R::meeting_id>("meeting_id"),
      field<&R::task_id>("task_id"),
      field<&R::kind>("kind"),
      field<&R::ordinal>("ordinal"),
      field<&R::instruction>("instruction"),
      field<&R::status>("status"),
      field<&R::due_at>("due_at"),
      field<&R::created_at>("created_at"),
      field<&R::started_at>("started_at"),
      field<&R::finished_at>("finished_at"),
      field<&R::lease_id>("lease_id"),
      field<&R::lease_until>("lease_until"),
      field<&R::attempts>("attempts"),
      field<&R::result>("result"),
      field<&R::error>("error"),
      field<&R::profile_revision>("profile_revision"),
      field<&R::duration_ms>("duration_ms"),
      field<&R::usage>("usage"),
  };
};

template <>
struct common::json::RecordFields<common::office::Acceptance> {
  using R = common::office::Acceptance;
  static constexpr std::string_view expecting = "struct Acceptance";
  static constexpr FieldSpec fields[] = {
      field<&R::criteria>("criteria", Presence::Defaulted),
      field<&R::evidence_ids>("evidence_ids", Presence::Defaulted),
      field<&R::check_status>("check_status", Presence::Defaulted),
      field<&R::review_status>("review_status", Presence::Defaulted),
      field<&R::reviewer>("reviewer", Presence::Defaulted),
      field<&R::note>("note", Presence::Defaulted),
      field<&R::reviewed_at>("reviewed_at", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::OfficeTask> {
  using R = common::office::OfficeTask;
  static constexpr std::string_view expecting = "struct OfficeTask";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::team_id>("team_id"),
      field<&R::meeting_id>("meeting_id"),
      field<&R::workday_id>("workday_id"),
      field<&R::title>("title"),
      field<&R::instruction>("instruction"),
      field<&R::member_id>("member_id"),
      field<&R::status>("status"),
      field<&R::due_at>("due_at"),
      field<&R::result>("result"),
      field<&R::verified>("verified"),
      field<&R::created_at>("created_at"),
      field<&R::updated_at>("updated_at"),
      field<&R::acceptance>("acceptance", Presence::Defaulted),
      field<&R::dependencies>("dependencies", Presence::Defaulted),
      field<&R::priority>("priority", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::MeetingDraft> {
  using R = common::office::MeetingDraft;
  static constexpr std::string_view expecting = "struct MeetingDraft";
  static constexpr FieldSpec fields[] = {
      field<&R::kind>("kind", Presence::Defaulted),
      field<&R::title>("title", Presence::Defaulted),
      field<&R::agenda>("agenda", Presence::Defaulted),
      field<&R::attendees>("attendees", Presence::Defaulted),
      field<&R::invitation_reason>("invitation_reason", Presence::Defaulted),
      field<&R::scheduled_for>("scheduled_for", Presence::Defaulted),
      field<&R::scheduled_local>("scheduled_local", Presence::Defaulted),
      field<&R::restricted>("restricted", Presence::Defaulted),
      field<&R::after_hours>("after_hours", Presence::Defaulted),
      field<&R::context_meeting_ids>("context_meeting_ids", Presence::Defaulted),
      field<&R::guests>("guests", Presence::Defaulted),
      field<&R::required_attendees>("required_attendees", Presence::Defaulted),
      field<&R::invitation_reasons>("invitation_reasons", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::Meeting> {
  using R = common::office::Meeting;
  static constexpr std::string_view expecting = "struct Meeting";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::team_id>("team_id"),
      field<&R::workday_id>("workday_id"),
      field<&R::chair_id>("chair_id"),
      field<&R::draft>("draft"),
      field<&R::status>("status"),
      field<&R::created_at>("created_at"),
      field<&R::started_at>("started_at"),
      field<&R::finished_at>("finished_at"),
      field<&R::minutes>("minutes"),
      field<&R::partial>("partial"),
      field<&R::deadline>("deadline"),
  };
};

template <>
struct common::json::RecordFields<common::office::Record> {
  using R = common::office::Record;
  static constexpr std::string_view expecting = "struct Record";
  static constexpr FieldSpec fields[] = {
      field<&R::seq>("seq"),
      field<&R::id>("id"),
      field<&R::team_id>("team_id"),
      field<&R::meeting_id>("meeting_id"),
      field<&R::member_id>("member_id"),
      field<&R::job_id>("job_id"),
      field<&R::kind>("kind"),
      field<&R::timestamp>("timestamp"),
      field<&R::content>("content"),
      field<&R::attribution>("attribution"),
  };
};

template <>
struct common::json::RecordFields<common::office::Review> {
  using R = common::office::Review;
  static constexpr std::string_view expecting = "struct Review";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::team_id>("team_id"),
      field<&R::meeting_id>("meeting_id"),
      field<&R::workday_id>("workday_id"),
      field<&R::job_id>("job_id"),
      field<&R::kind>("kind"),
      field<&R::title>("title"),
      field<&R::content>("content"),
      field<&R::status>("status"),
      field<&R::feedback>("feedback"),
      field<&R::created_at>("created_at"),
      field<&R::reviewed_at>("reviewed_at"),
  };
};

template <>
struct common::json::RecordFields<common::office::Approval> {
  using R = common::office::Approval;
  static constexpr std::string_view expecting = "struct Approval";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::team_id>("team_id"),
      field<&R::requesting_job_id>("requesting_job_id"),
      field<&R::operation>("operation"),
      field<&R::payload>("payload"),  // any value, null included
      field<&R::payload_hash>("payload_hash"),
      field<&R::target_hash>("target_hash"),
      field<&R::team_revision>("team_revision"),
      field<&R::rationale>("rationale"),
      field<&R::evidence_ids>("evidence_ids"),
      field<&R::status>("status"),
      field<&R::expires_at>("expires_at"),
      field<&R::created_at>("created_at"),
      field<&R::decided_by>("decided_by"),
      field<&R::decided_at>("decided_at"),
      field<&R::decision_note>("decision_note"),
  };
};

template <>
struct common::json::RecordFields<common::office::Source> {
  using R = common::office::Source;
  static constexpr std::string_view expecting = "struct Source";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::team_id>("team_id"),
      field<&R::title>("title"),
      field<&R::content>("content"),
      field<&R::sha256>("sha256"),
      field<&R::uri>("uri"),
      field<&R::retrieved_at>("retrieved_at"),
      field<&R::data_at>("data_at"),
      field<&R::valid_until>("valid_until"),
      field<&R::supersedes>("supersedes"),
      field<&R::synthetic>("synthetic"),
  };
};

template <>
struct common::json::RecordFields<common::office::Artifact> {
  using R = common::office::Artifact;
  static constexpr std::string_view expecting = "struct Artifact";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::team_id>("team_id"),
      field<&R::member_id>("member_id"),
      field<&R::job_id>("job_id"),
      field<&R::meeting_id>("meeting_id"),
      field<&R::relative_path>("relative_path"),
      field<&R::sha256>("sha256"),
      field<&R::bytes>("bytes"),
      field<&R::version>("version"),
      field<&R::created_at>("created_at"),
  };
};
