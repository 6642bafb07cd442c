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
std::expected<R, json::ParseError> read_value(const json::Value& value);

/// The record as a JSON value holding every key; absent optionals are null.
json::Value to_value(const Member& member);
json::Value to_value(const WorkTemplate& work_template);
json::Value to_value(const ScheduleException& exception);
json::Value to_value(const Schedule& schedule);
json::Value to_value(const Limits& limits);
json::Value to_value(const GuestGrant& grant);
json::Value to_value(const GuestInvitation& invitation);
json::Value to_value(const RetentionPolicy& retention);
json::Value to_value(const OfficePolicy& policy);
json::Value to_value(const Team& team);
json::Value to_value(const Workday& workday);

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
std::string compact(const Schedule& schedule);

/// Lowercase hexadecimal SHA-256 of compact(schedule).
std::string compact_digest(const Schedule& schedule);

}  // namespace common::office
