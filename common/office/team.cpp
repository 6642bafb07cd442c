#include "common/office/team.h"

#include <utility>

#include "common/digest.h"
#include "common/json_record.h"

namespace common::office {

namespace {

using json::field_or_default;
using json::ParseError;
using json::ReadContext;
using json::Status;
using json::Unknown;
using json::Value;

// Each record's reader declares its fields in table order: that order is the positional form's
// and the one the unknown-field error lists.

template <class R>
Status read_into(const Value& v, const ReadContext& ctx, R& out);

// A list of records: an array (null is refused), each element by its record's rules.
template <class R>
Status read_into(const Value& v, const ReadContext& ctx, std::vector<R>& out);

template <class R>
std::expected<R, ParseError> read_one(const Value& v, const ReadContext& ctx) {
  R out{};
  if (auto st = read_into(v, ctx, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class R>
auto list_of() {
  return [](const Value& v, const ReadContext& ctx) { return json::read_list(v, ctx, read_one<R>); };
}

template <class R>
Status read_into(const Value& v, const ReadContext& ctx, std::vector<R>& out) {
  auto list = json::read_list(v, ctx, read_one<R>);
  if (!list) return std::unexpected(std::move(list.error()));
  out = std::move(*list);
  return {};
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, Member& m) {
  return json::read_record(v, ctx, {"struct Member", Unknown::Refuse},
                           {
                               field_or_default("id", m.id),
                               field_or_default("identity_id", m.identity_id),
                               field_or_default("name", m.name),
                               field_or_default("role", m.role),
                               field_or_default("profile_path", m.profile_path),
                               field_or_default("responsibility", m.responsibility),
                               field_or_default("enabled", m.enabled),
                           });
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, WorkTemplate& t) {
  return json::read_record(v, ctx, {"struct WorkTemplate", Unknown::Refuse},
                           {
                               field_or_default("id", t.id),
                               field_or_default("title", t.title),
                               field_or_default("prompt", t.prompt),
                               field_or_default("member_id", t.member_id),
                               field_or_default("local_time", t.local_time),
                           });
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, ScheduleException& e) {
  return json::read_record(v, ctx, {"struct ScheduleException", Unknown::Refuse},
                           {
                               field_or_default("date", e.date),
                               field_or_default("closed", e.closed),
                               field_or_default("start", e.start),
                               field_or_default("end", e.end),
                               field_or_default("end_day_offset", e.end_day_offset),
                           });
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, Schedule& s) {
  return json::read_record(v, ctx, {"struct Schedule", Unknown::Refuse},
                           {
                               field_or_default("enabled", s.enabled),
                               field_or_default("timezone", s.timezone),
                               field_or_default("weekdays", s.weekdays),
                               field_or_default("start", s.start),
                               field_or_default("end", s.end),
                               field_or_default("end_day_offset", s.end_day_offset),
                               field_or_default("report_minutes_before_close", s.report_minutes_before_close),
                               field_or_default("exceptions", s.exceptions, list_of<ScheduleException>()),
                               field_or_default("missed_run_policy", s.missed_run_policy),
                               field_or_default("grace_minutes", s.grace_minutes),
                               field_or_default("overlap_policy", s.overlap_policy),
                           });
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, Limits& l) {
  return json::read_record(v, ctx, {"struct Limits", Unknown::Refuse},
                           {
                               field_or_default("daily_turns", l.daily_turns),
                               field_or_default("max_workers", l.max_workers),
                               field_or_default("meeting_turns", l.meeting_turns),
                               field_or_default("meeting_minutes", l.meeting_minutes),
                               field_or_default("turn_seconds", l.turn_seconds),
                               field_or_default("meetings_per_day", l.meetings_per_day),
                               field_or_default("closing_grace_minutes", l.closing_grace_minutes),
                           });
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, GuestGrant& g) {
  return json::read_record(v, ctx, {"struct GuestGrant", Unknown::Refuse},
                           {
                               field_or_default("team_id", g.team_id),
                               field_or_default("member_id", g.member_id),
                               field_or_default("source_ids", g.source_ids),
                               field_or_default("expires_at", g.expires_at),
                           });
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, GuestInvitation& g) {
  return json::read_record(v, ctx, {"struct GuestInvitation", Unknown::Refuse},
                           {
                               field_or_default("team_id", g.team_id),
                               field_or_default("member_id", g.member_id),
                               field_or_default("reason", g.reason),
                           });
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, RetentionPolicy& r) {
  return json::read_record(v, ctx, {"struct RetentionPolicy", Unknown::Refuse},
                           {
                               field_or_default("activity_days", r.activity_days),
                               field_or_default("completed_work_days", r.completed_work_days),
                               field_or_default("storage_warning_mib", r.storage_warning_mib),
                           });
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, OfficePolicy& p) {
  return json::read_record(v, ctx, {"struct OfficePolicy", Unknown::Refuse},
                           {
                               field_or_default("acting_leader_id", p.acting_leader_id),
                               field_or_default("required_reviewer_ids", p.required_reviewer_ids),
                               field_or_default("source_ids", p.source_ids),
                               field_or_default("guest_grants", p.guest_grants, list_of<GuestGrant>()),
                               field_or_default("max_followup_depth", p.max_followup_depth),
                               field_or_default("max_child_jobs", p.max_child_jobs),
                               field_or_default("member_daily_turns", p.member_daily_turns),
                               field_or_default("task_attempts", p.task_attempts),
                               field_or_default("failure_threshold", p.failure_threshold),
                               field_or_default("meeting_wait_minutes", p.meeting_wait_minutes),
                               field_or_default("shift_end_policy", p.shift_end_policy),
                               field_or_default("retention", p.retention, read_one<RetentionPolicy>),
                           });
}

template <>
Status read_into(const Value& v, const ReadContext& ctx, Team& t) {
  return json::read_record(v, ctx, {"struct Team", Unknown::Refuse},
                           {
                               field_or_default("id", t.id),
                               field_or_default("revision", t.revision),
                               field_or_default("name", t.name),
                               field_or_default("mission", t.mission),
                               field_or_default("owner_name", t.owner_name),
                               field_or_default("leader_id", t.leader_id),
                               field_or_default("workspace", t.workspace),
                               field_or_default("state", t.state),
                               field_or_default("members", t.members, list_of<Member>()),
                               field_or_default("schedule", t.schedule, read_one<Schedule>),
                               field_or_default("limits", t.limits, read_one<Limits>),
                               field_or_default("work_templates", t.work_templates, list_of<WorkTemplate>()),
                               field_or_default("policy", t.policy, read_one<OfficePolicy>),
                               field_or_default("created_at", t.created_at),
                               field_or_default("updated_at", t.updated_at),
                           });
}

// The workday skips keys it does not know and requires all but its phase.
template <>
Status read_into(const Value& v, const ReadContext& ctx, Workday& w) {
  return json::read_record(v, ctx, {"struct Workday", Unknown::Skip},
                           {
                               json::field("id", w.id),
                               json::field("team_id", w.team_id),
                               json::field("local_date", w.local_date),
                               json::field("schedule_revision", w.schedule_revision),
                               json::field("starts_at", w.starts_at),
                               json::field("closes_at", w.closes_at),
                               json::field("reports_at", w.reports_at),
                               json::field("status", w.status),
                               field_or_default("phase", w.phase),
                           });
}

// ---------------------------------------------------------------------------------------------
// Values, members in field order (the compact form relies on it).

Value strings(const std::vector<std::string>& texts) { return json::string_array(texts); }

template <class T>
Value optional(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

Value numbers(const std::vector<std::uint32_t>& values) {
  Value out = Value::array();
  for (std::uint32_t n : values) out.push_back(Value(n));
  return out;
}

}  // namespace

std::string opening_phase() { return "opening"; }

Value to_value(const Member& m) {
  Value v = Value::object();
  v.add("id", m.id);
  v.add("identity_id", m.identity_id);
  v.add("name", m.name);
  v.add("role", m.role);
  v.add("profile_path", m.profile_path);
  v.add("responsibility", m.responsibility);
  v.add("enabled", m.enabled);
  return v;
}

Value to_value(const WorkTemplate& t) {
  Value v = Value::object();
  v.add("id", t.id);
  v.add("title", t.title);
  v.add("prompt", t.prompt);
  v.add("member_id", t.member_id);
  v.add("local_time", t.local_time);
  return v;
}

Value to_value(const ScheduleException& e) {
  Value v = Value::object();
  v.add("date", e.date);
  v.add("closed", e.closed);
  v.add("start", optional(e.start));
  v.add("end", optional(e.end));
  v.add("end_day_offset", optional(e.end_day_offset));
  return v;
}

Value to_value(const Schedule& s) {
  Value v = Value::object();
  v.add("enabled", s.enabled);
  v.add("timezone", s.timezone);
  v.add("weekdays", numbers(s.weekdays));
  v.add("start", s.start);
  v.add("end", s.end);
  v.add("end_day_offset", s.end_day_offset);
  v.add("report_minutes_before_close", s.report_minutes_before_close);
  v.add("exceptions", to_value(s.exceptions));
  v.add("missed_run_policy", s.missed_run_policy);
  v.add("grace_minutes", s.grace_minutes);
  v.add("overlap_policy", s.overlap_policy);
  return v;
}

Value to_value(const Limits& l) {
  Value v = Value::object();
  v.add("daily_turns", l.daily_turns);
  v.add("max_workers", l.max_workers);
  v.add("meeting_turns", l.meeting_turns);
  v.add("meeting_minutes", l.meeting_minutes);
  v.add("turn_seconds", l.turn_seconds);
  v.add("meetings_per_day", l.meetings_per_day);
  v.add("closing_grace_minutes", l.closing_grace_minutes);
  return v;
}

Value to_value(const GuestGrant& g) {
  Value v = Value::object();
  v.add("team_id", g.team_id);
  v.add("member_id", g.member_id);
  v.add("source_ids", strings(g.source_ids));
  v.add("expires_at", optional(g.expires_at));
  return v;
}

Value to_value(const GuestInvitation& g) {
  Value v = Value::object();
  v.add("team_id", g.team_id);
  v.add("member_id", g.member_id);
  v.add("reason", g.reason);
  return v;
}

Value to_value(const RetentionPolicy& r) {
  Value v = Value::object();
  v.add("activity_days", r.activity_days);
  v.add("completed_work_days", r.completed_work_days);
  v.add("storage_warning_mib", r.storage_warning_mib);
  return v;
}

Value to_value(const OfficePolicy& p) {
  Value v = Value::object();
  v.add("acting_leader_id", optional(p.acting_leader_id));
  v.add("required_reviewer_ids", strings(p.required_reviewer_ids));
  v.add("source_ids", strings(p.source_ids));
  v.add("guest_grants", to_value(p.guest_grants));
  v.add("max_followup_depth", p.max_followup_depth);
  v.add("max_child_jobs", p.max_child_jobs);
  v.add("member_daily_turns", p.member_daily_turns);
  v.add("task_attempts", p.task_attempts);
  v.add("failure_threshold", p.failure_threshold);
  v.add("meeting_wait_minutes", p.meeting_wait_minutes);
  v.add("shift_end_policy", p.shift_end_policy);
  v.add("retention", to_value(p.retention));
  return v;
}

Value to_value(const Team& t) {
  Value v = Value::object();
  v.add("id", t.id);
  v.add("revision", t.revision);
  v.add("name", t.name);
  v.add("mission", t.mission);
  v.add("owner_name", t.owner_name);
  v.add("leader_id", t.leader_id);
  v.add("workspace", t.workspace);
  v.add("state", t.state);
  v.add("members", to_value(t.members));
  v.add("schedule", to_value(t.schedule));
  v.add("limits", to_value(t.limits));
  v.add("work_templates", to_value(t.work_templates));
  v.add("policy", to_value(t.policy));
  v.add("created_at", t.created_at);
  v.add("updated_at", t.updated_at);
  return v;
}

Value to_value(const Workday& w) {
  Value v = Value::object();
  v.add("id", w.id);
  v.add("team_id", w.team_id);
  v.add("local_date", w.local_date);
  v.add("schedule_revision", w.schedule_revision);
  v.add("starts_at", w.starts_at);
  v.add("closes_at", w.closes_at);
  v.add("reports_at", w.reports_at);
  v.add("status", w.status);
  v.add("phase", w.phase);
  return v;
}

template <class R>
std::expected<R, ParseError> read_text(std::string_view text) {
  // The whole text is bounded, skipped members included, so no payload is parsed without limit.
  auto parsed = json::parse_prefix(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto record = read_one<R>(parsed->first, ReadContext(text));
  if (!record) return record;
  if (auto end = json::expect_end(text, parsed->second); !end) return std::unexpected(std::move(end.error()));
  return record;
}

template <class R>
std::expected<R, ParseError> read_value(const Value& value) {
  return read_one<R>(value, ReadContext());
}

std::string compact(const Schedule& schedule) { return json::write_compact(to_value(schedule)); }

std::string compact_digest(const Schedule& schedule) { return digest::sha256_hex(compact(schedule)); }

#define QM_OFFICE_TEAM_RECORD(R)                                               \
  template std::expected<R, ParseError> read_text<R>(std::string_view);        \
  template std::expected<R, ParseError> read_value<R>(const Value&);

QM_OFFICE_TEAM_RECORD(Member)
QM_OFFICE_TEAM_RECORD(WorkTemplate)
QM_OFFICE_TEAM_RECORD(ScheduleException)
QM_OFFICE_TEAM_RECORD(Schedule)
QM_OFFICE_TEAM_RECORD(Limits)
QM_OFFICE_TEAM_RECORD(GuestGrant)
QM_OFFICE_TEAM_RECORD(GuestInvitation)
QM_OFFICE_TEAM_RECORD(RetentionPolicy)
QM_OFFICE_TEAM_RECORD(OfficePolicy)
QM_OFFICE_TEAM_RECORD(Team)
QM_OFFICE_TEAM_RECORD(Workday)
QM_OFFICE_TEAM_RECORD(std::vector<GuestGrant>)
QM_OFFICE_TEAM_RECORD(std::vector<GuestInvitation>)

#undef QM_OFFICE_TEAM_RECORD

}  // namespace common::office
