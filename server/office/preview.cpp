#include "server/office/preview.h"

#include <cstdint>
#include <string_view>

#include "common/digest.h"

namespace server::office::operations {

namespace json = common::json;

namespace {

constexpr int kPreviewDates = 32;
constexpr std::size_t kPreviewOccurrences = 7;

void append_member(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  json::append_string(out, key);
  out += ':';
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string configuration_text(const Schedule& schedule) {
  std::string out = "{";
  append_member(out, "enabled");
  out += "false";
  append_member(out, "timezone");
  json::append_string(out, schedule.timezone);
  append_member(out, "weekdays");
  out += '[';
  for (std::size_t i = 0; i < schedule.weekdays.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(schedule.weekdays[i]);
  }
  out += ']';
  append_member(out, "start");
  json::append_string(out, schedule.start);
  append_member(out, "end");
  json::append_string(out, schedule.end);
  append_member(out, "end_day_offset");
  out += std::to_string(schedule.end_day_offset);
  append_member(out, "report_minutes_before_close");
  out += std::to_string(schedule.report_minutes_before_close);
  append_member(out, "exceptions");
  out += '[';
  for (std::size_t i = 0; i < schedule.exceptions.size(); ++i) {
    const ScheduleException& e = schedule.exceptions[i];
    if (i > 0) out += ',';
    out += '{';
    append_member(out, "date");
    json::append_string(out, e.date);
    append_member(out, "closed");
    out += e.closed ? "true" : "false";
    append_member(out, "start");
    append_optional_text(out, e.start);
    append_member(out, "end");
    append_optional_text(out, e.end);
    append_member(out, "end_day_offset");
    out += e.end_day_offset ? std::to_string(*e.end_day_offset) : "null";
    out += '}';
  }
  out += ']';
  append_member(out, "missed_run_policy");
  json::append_string(out, schedule.missed_run_policy);
  append_member(out, "grace_minutes");
  out += std::to_string(schedule.grace_minutes);
  append_member(out, "overlap_policy");
  json::append_string(out, schedule.overlap_policy);
  out += '}';
  return out;
}

std::string configuration_hash(const Schedule& schedule) {
  return common::digest::sha256_hex(configuration_text(schedule));
}

std::expected<json::Value, std::string> preview(const Schedule& schedule, calendar::Instant now) {
  if (auto valid = calendar::validate(schedule); !valid) return std::unexpected(valid.error());
  const auto today = calendar::local_date_in(schedule.timezone, now);
  if (!today) return std::unexpected(today.error());

  json::Value occurrences = json::Value::array();
  const date::sys_days first{*today};
  for (int k = 0; k < kPreviewDates && occurrences.size() < kPreviewOccurrences; ++k) {
    const calendar::Date day{first + date::days{k}};
    if (!day.ok()) break;  // past the last date the calendar can name
    const auto window = calendar::window(schedule, day);
    json::Value occurrence = json::Value::object();
    occurrence.add("local_date", calendar::format_date(day));
    if (!window) {
      occurrence.add("status", "missed_dst_gap");
      occurrence.add("reason", window.error());
    } else if (!*window || (*window)->closes_at <= now) {
      continue;
    } else {
      occurrence.add("starts_at", (*window)->starts_at);
      occurrence.add("closes_at", (*window)->closes_at);
      occurrence.add("reports_at", (*window)->reports_at);
      occurrence.add("end_next_day", schedule.end_day_offset == 1);
    }
    occurrences.push_back(std::move(occurrence));
  }

  json::Value zones = json::Value::array();
  for (const calendar::Zone& zone : calendar::zones()) zones.push_back(zone.iana);

  json::Value out = json::Value::object();
  out.add("timezone", schedule.timezone);
  out.add("supported_timezones", std::move(zones));
  out.add("configuration_hash", configuration_hash(schedule));
  out.add("occurrences", std::move(occurrences));
  out.add("dst_policy", "nonexistent local opening: skip with recorded reason; repeated time: first occurrence once");
  out.add("working_days", "refer to shift start date");
  out.add("market_calendar", "not configured; office days do not imply an exchange is open");
  out.add("missed_run_policy", schedule.missed_run_policy);
  out.add("grace_minutes", schedule.grace_minutes);
  return out;
}

}  // namespace server::office::operations
