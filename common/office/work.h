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
#include "common/message.h"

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

/// One piece of work assigned to one employee.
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

/// One guest of another team invited to a meeting, with the reason.
struct GuestInvitation {
  std::string team_id;
  std::string member_id;
  std::string reason;

  bool operator==(const GuestInvitation&) const = default;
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
// Reading and writing. The readers exist for every record above but `Record`.

/// Reads a record from JSON text (a stored payload): one value, at most 127 levels deep anywhere
/// in the text, then only whitespace. Errors carry " at line L column C".
template <class R>
std::expected<R, json::ParseError> read_text(std::string_view text);
/// Reads a record from an already parsed value (an office request's member): errors carry no
/// position, and a positional form one value too long is an invalid-length error.
template <class R>
std::expected<R, json::ParseError> read_value(const json::Value& value);

#define QM_OFFICE_WORK_READERS(R)                                                   \
  template <>                                                                       \
  std::expected<R, json::ParseError> read_text<R>(std::string_view text);           \
  template <>                                                                       \
  std::expected<R, json::ParseError> read_value<R>(const json::Value& value);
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

/// The record as a JSON value holding every key; absent optionals are null.
json::Value to_value(const Job& job);
json::Value to_value(const Acceptance& acceptance);
json::Value to_value(const OfficeTask& task);
json::Value to_value(const GuestInvitation& guest);
json::Value to_value(const MeetingDraft& draft);
json::Value to_value(const Meeting& meeting);
json::Value to_value(const Record& record);
json::Value to_value(const Review& review);
json::Value to_value(const Approval& approval);
json::Value to_value(const Source& source);
json::Value to_value(const Artifact& artifact);

/// A list of records as a JSON array, in list order.
json::Value to_value(std::span<const Job> jobs);
json::Value to_value(std::span<const OfficeTask> tasks);
json::Value to_value(std::span<const Meeting> meetings);
json::Value to_value(std::span<const Record> records);
json::Value to_value(std::span<const Review> reviews);
json::Value to_value(std::span<const Approval> approvals);
json::Value to_value(std::span<const Source> sources);
json::Value to_value(std::span<const Artifact> artifacts);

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
