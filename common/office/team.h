#pragma once

// The office's team records: a team with its employees, recurring work, office hours, limits and
// policy, the guest records of its policy and of meeting drafts, and the workdays the office plans
// from its schedule.
//
// Uses: the office store keeps a team, and each workday, as the canonical text of its JSON value
// (`payload`); office requests carry teams and schedules as parsed values (`read_value`); office
// answers return them as values (`to_value`). Team saving compares schedules by their compact
// form, and the schedule preview names a schedule by that form's digest.
//
// Every record reads from an object or from the array of its field values in table order (the
// positional form), refuses a repeated key, and, except `Workday`, refuses keys it does not
// declare and takes every absent key from its default. Nothing here checks values: time zones,
// ranges, identifiers and paths are the office's checks when a team is saved. `Member` and
// `Team::workspace` paths are plain texts here; nothing in this module opens them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"

namespace common::office {

/// One employee of a team: an AI agent run under an agent profile file.
struct Member {
  std::string id;
  std::string identity_id;   // a shared identity; empty for none
  std::string name;
  std::string role;
  std::string profile_path;  // relative to the data directory's "agent-profiles" folder
  std::string responsibility;
  bool enabled = true;       // false: unavailable for work and for leading

  bool operator==(const Member&) const = default;
};

/// One recurring assignment: a member's instruction due every office day at a local time.
struct WorkTemplate {
  std::string id;
  std::string title;
  std::string prompt;
  std::string member_id;
  std::string local_time;  // "HH:MM" in the schedule's zone; not parsed here

  bool operator==(const WorkTemplate&) const = default;
};

/// One dated departure from the weekly rule.
struct ScheduleException {
  std::string date;  // "YYYY-MM-DD"; matches a day only when written with leading zeros
  bool closed = false;
  std::optional<std::string> start;             // replaces the schedule's opening clock
  std::optional<std::string> end;               // replaces the schedule's closing clock
  std::optional<std::uint32_t> end_day_offset;  // replaces the schedule's closing day offset

  bool operator==(const ScheduleException&) const = default;
};

/// A team's office hours. Default members are those of a new team's schedule.
struct Schedule {
  bool enabled = false;
  std::string timezone = "America/Toronto";
  std::vector<std::uint32_t> weekdays{1, 2, 3, 4, 5};  // 1 = Monday ... 7 = Sunday
  std::string start = "08:30";
  std::string end = "18:30";
  std::uint32_t end_day_offset = 0;  // 1: the office closes on the next date (overnight)
  std::uint32_t report_minutes_before_close = 15;
  std::vector<ScheduleException> exceptions;
  std::string missed_run_policy = "catch_up_once";
  std::uint32_t grace_minutes = 720;
  std::string overlap_policy = "queue";

  /// The schedule of a new team (`default` is a keyword).
  static Schedule default_() { return {}; }
  bool operator==(const Schedule&) const = default;
};

/// A team's execution limits; the defaults are a new team's.
struct Limits {
  std::uint64_t daily_turns = 40;
  std::uint64_t max_workers = 3;
  std::uint64_t meeting_turns = 16;
  std::uint64_t meeting_minutes = 30;
  std::uint64_t turn_seconds = 300;
  std::uint64_t meetings_per_day = 8;
  std::uint32_t closing_grace_minutes = 5;

  bool operator==(const Limits&) const = default;
};

/// A cross-team guest permission held in a team's policy: the host team's grant names the guest's
/// team and the guest, the guest team's grant names the host team and the same guest.
struct GuestGrant {
  std::string team_id;
  std::string member_id;
  std::vector<std::string> source_ids;     // host sources shown to the guest
  std::optional<std::uint64_t> expires_at; // ms since the epoch; none: the grant has no end

  /// Whether the grant holds at `now` (ms since the epoch): it ends at `expires_at`, so a grant
  /// expiring now, or at 0, is not current.
  bool current(std::uint64_t now) const { return !expires_at || now < *expires_at; }
  bool operator==(const GuestGrant&) const = default;
};

/// One guest invited to one meeting.
struct GuestInvitation {
  std::string team_id;
  std::string member_id;
  std::string reason;

  bool operator==(const GuestInvitation&) const = default;
};

/// How long a team's history keeps its detail, and when the office warns about storage.
struct RetentionPolicy {
  std::uint32_t activity_days = 365;
  std::uint32_t completed_work_days = 730;
  std::uint64_t storage_warning_mib = 1024;

  bool operator==(const RetentionPolicy&) const = default;
};

/// A team's rule set. The defaults are the default policy.
struct OfficePolicy {
  std::optional<std::string> acting_leader_id;
  std::vector<std::string> required_reviewer_ids;
  std::vector<std::string> source_ids;
  std::vector<GuestGrant> guest_grants;
  std::uint64_t max_followup_depth = 3;
  std::uint64_t max_child_jobs = 32;
  std::uint64_t member_daily_turns = 20;
  std::uint64_t task_attempts = 3;
  std::uint64_t failure_threshold = 3;
  std::uint64_t meeting_wait_minutes = 30;
  std::string shift_end_policy = "bounded_finish";
  RetentionPolicy retention;

  static OfficePolicy default_() { return {}; }
  bool operator==(const OfficePolicy&) const = default;
};

/// One team of the office. The defaults are the default team: never saved, no members.
struct Team {
  std::string id;
  std::uint64_t revision = 0;
  std::string name;
  std::string mission;
  std::string owner_name = "CEO";
  std::string leader_id;
  std::string workspace;
  std::string state = "active";
  std::vector<Member> members;
  Schedule schedule;
  Limits limits;
  std::vector<WorkTemplate> work_templates;
  OfficePolicy policy;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  static Team default_() { return {}; }
  bool operator==(const Team&) const = default;
};

/// The phase of a workday whose stored form has none: "opening".
std::string opening_phase();

/// One office day of one team, with the instants computed from its schedule.
struct Workday {
  std::string id;  // "day:" TEAM ":" DATE
  std::string team_id;
  std::string local_date;
  std::uint64_t schedule_revision = 0;
  std::uint64_t starts_at = 0;
  std::uint64_t closes_at = 0;
  std::uint64_t reports_at = 0;
  std::string status;
  std::string phase = opening_phase();

  bool operator==(const Workday&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Reading and writing. R is any record above, or a list of guest grants or guest invitations.

/// Reads a record from JSON text (a stored payload): one value, at most 127 levels deep anywhere
/// in the text, then only whitespace. Errors carry " at line L column C".
template <class R>
std::expected<R, json::ParseError> read_text(std::string_view text);

/// Reads a record from an already parsed value (an office request's member): errors carry no
/// position, and a positional form one value too long is an invalid-length error.
template <class R>
std::expected<R, json::ParseError> read_value(const json::Value& value) {
  return json::read<R>(value);
}

/// The record as a JSON value holding every key, members in field order; absent optionals are
/// null.
template <class R>
json::Value to_value(const R& record) {
  return json::to_value(record);
}

/// A list of records as a JSON array, in list order.
template <class R>
json::Value to_value(const std::vector<R>& records) {
  json::Value out = json::Value::array();
  for (const R& r : records) out.push_back(to_value(r));
  return out;
}

/// The stored text of a record: its value written compactly with keys in ascending byte order.
template <class R>
std::string payload(const R& record) {
  return json::write_canonical(to_value(record));
}

/// The exact compact byte form of a schedule: its eleven members in field order, exceptions in
/// order with absent values as null, no whitespace. Team saving compares it byte for byte.
inline std::string compact(const Schedule& schedule) { return json::compact(schedule); }

/// Lowercase hexadecimal SHA-256 of compact(schedule).
std::string compact_digest(const Schedule& schedule);

template <class R>
std::expected<R, json::ParseError> read_text(std::string_view text) {
  // The whole text is bounded, skipped members included, so no payload is parsed without limit.
  auto parsed = json::parse_prefix(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto record = json::read<R>(std::move(parsed->first), json::ReadContext(text));
  if (!record) return record;
  if (auto end = json::expect_end(text, parsed->second); !end) return std::unexpected(std::move(end.error()));
  return record;
}

}  // namespace common::office

// ---------------------------------------------------------------------------------------------
// Field tables, in field order: the order of the positional form and of the unknown-field error.
// Every key may be absent and then keeps the record's default, except the workday's first eight;
// null stands for absent only in the optional fields.

template <>
struct common::json::RecordFields<common::office::Member> {
  using R = common::office::Member;
  static constexpr std::string_view expecting = "struct Member";
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id", Presence::Defaulted),
      field<&R::identity_id>("identity_id", Presence::Defaulted),
      field<&R::name>("name", Presence::Defaulted),
      field<&R::role>("role", Presence::Defaulted),
      field<&R::profile_path>("profile_path", Presence::Defaulted),
      field<&R::responsibility>("responsibility", Presence::Defaulted),
      field<&R::enabled>("enabled", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::WorkTemplate> {
  using R = common::office::WorkTemplate;
  static constexpr std::string_view expecting = "struct WorkTemplate";
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id", Presence::Defaulted),
      field<&R::title>("title", Presence::Defaulted),
      field<&R::prompt>("prompt", Presence::Defaulted),
      field<&R::member_id>("member_id", Presence::Defaulted),
      field<&R::local_time>("local_time", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::ScheduleException> {
  using R = common::office::ScheduleException;
  static constexpr std::string_view expecting = "struct ScheduleException";
  static constexpr FieldSpec fields[] = {
      field<&R::date>("date", Presence::Defaulted),
      field<&R::closed>("closed", Presence::Defaulted),
      field<&R::start>("start", Presence::Defaulted),
      field<&R::end>("end", Presence::Defaulted),
      field<&R::end_day_offset>("end_day_offset", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::Schedule> {
  using R = common::office::Schedule;
  static constexpr std::string_view expecting = "struct Schedule";
  static constexpr FieldSpec fields[] = {
      field<&R::enabled>("enabled", Presence::Defaulted),
      field<&R::timezone>("timezone", Presence::Defaulted),
      field<&R::weekdays>("weekdays", Presence::Defaulted),
      field<&R::start>("start", Presence::Defaulted),
      field<&R::end>("end", Presence::Defaulted),
      field<&R::end_day_offset>("end_day_offset", Presence::Defaulted),
      field<&R::report_minutes_before_close>("report_minutes_before_close", Presence::Defaulted),
      field<&R::exceptions>("exceptions", Presence::Defaulted),
      field<&R::missed_run_policy>("missed_run_policy", Presence::Defaulted),
      field<&R::grace_minutes>("grace_minutes", Presence::Defaulted),
      field<&R::overlap_policy>("overlap_policy", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::Limits> {
  using R = common::office::Limits;
  static constexpr std::string_view expecting = "struct Limits";
  static constexpr FieldSpec fields[] = {
      field<&R::daily_turns>("daily_turns", Presence::Defaulted),
      field<&R::max_workers>("max_workers", Presence::Defaulted),
      field<&R::meeting_turns>("meeting_turns", Presence::Defaulted),
      field<&R::meeting_minutes>("meeting_minutes", Presence::Defaulted),
      field<&R::turn_seconds>("turn_seconds", Presence::Defaulted),
      field<&R::meetings_per_day>("meetings_per_day", Presence::Defaulted),
      field<&R::closing_grace_minutes>("closing_grace_minutes", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::GuestGrant> {
  using R = common::office::GuestGrant;
  static constexpr std::string_view expecting = "struct GuestGrant";
  static constexpr FieldSpec fields[] = {
      field<&R::team_id>("team_id", Presence::Defaulted),
      field<&R::member_id>("member_id", Presence::Defaulted),
      field<&R::source_ids>("source_ids", Presence::Defaulted),
      field<&R::expires_at>("expires_at", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::GuestInvitation> {
  using R = common::office::GuestInvitation;
  static constexpr std::string_view expecting = "struct GuestInvitation";
  static constexpr FieldSpec fields[] = {
      field<&R::team_id>("team_id", Presence::Defaulted),
      field<&R::member_id>("member_id", Presence::Defaulted),
      field<&R::reason>("reason", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::RetentionPolicy> {
  using R = common::office::RetentionPolicy;
  static constexpr std::string_view expecting = "struct RetentionPolicy";
  static constexpr FieldSpec fields[] = {
      field<&R::activity_days>("activity_days", Presence::Defaulted),
      field<&R::completed_work_days>("completed_work_days", Presence::Defaulted),
      field<&R::storage_warning_mib>("storage_warning_mib", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::OfficePolicy> {
  using R = common::office::OfficePolicy;
  static constexpr std::string_view expecting = "struct OfficePolicy";
  static constexpr FieldSpec fields[] = {
      field<&R::acting_leader_id>("acting_leader_id", Presence::Defaulted),
      field<&R::required_reviewer_ids>("required_reviewer_ids", Presence::Defaulted),
      field<&R::source_ids>("source_ids", Presence::Defaulted),
      field<&R::guest_grants>("guest_grants", Presence::Defaulted),
      field<&R::max_followup_depth>("max_followup_depth", Presence::Defaulted),
      field<&R::max_child_jobs>("max_child_jobs", Presence::Defaulted),
      field<&R::member_daily_turns>("member_daily_turns", Presence::Defaulted),
      field<&R::task_attempts>("task_attempts", Presence::Defaulted),
      field<&R::failure_threshold>("failure_threshold", Presence::Defaulted),
      field<&R::meeting_wait_minutes>("meeting_wait_minutes", Presence::Defaulted),
      field<&R::shift_end_policy>("shift_end_policy", Presence::Defaulted),
      field<&R::retention>("retention", Presence::Defaulted),
  };
};

template <>
struct common::json::RecordFields<common::office::Team> {
  using R = common::office::Team;
  static constexpr std::string_view expecting = "struct Team";
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id", Presence::Defaulted),
      field<&R::revision>("revision", Presence::Defaulted),
      field<&R::name>("name", Presence::Defaulted),
      field<&R::mission>("mission", Presence::Defaulted),
      field<&R::owner_name>("owner_name", Presence::Defaulted),
      field<&R::leader_id>("leader_id", Presence::Defaulted),
      field<&R::workspace>("workspace", Presence::Defaulted),
      field<&R::state>("state", Presence::Defaulted),
      field<&R::members>("members", Presence::Defaulted),
      field<&R::schedule>("schedule", Presence::Defaulted),
      field<&R::limits>("limits", Presence::Defaulted),
      field<&R::work_templates>("work_templates", Presence::Defaulted),
      field<&R::policy>("policy", Presence::Defaulted),
      field<&R::created_at>("created_at", Presence::Defaulted),
      field<&R::updated_at>("updated_at", Presence::Defaulted),
  };
};

// A workday skips keys it does not know and requires all but its phase.
template <>
struct common::json::RecordFields<common::office::Workday> {
  using R = common::office::Workday;
  static constexpr std::string_view expecting = "struct Workday";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::team_id>("team_id"),
      field<&R::local_date>("local_date"),
      field<&R::schedule_revision>("schedule_revision"),
      field<&R::starts_at>("starts_at"),
      field<&R::closes_at>("closes_at"),
      field<&R::reports_at>("reports_at"),
      field<&R::status>("status"),
      field<&R::phase>("phase", Presence::Defaulted),
  };
};
