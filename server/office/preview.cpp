/*
 * Validates a schedule, then walks the dates from today in its zone and collects the windows still
 * to close and the days whose window cannot be formed. The result joins that list with the
 * supported zones, the policies and a hash of the schedule's text.
 */
#include "server/office/preview.h"

#include <cstdint>

#include "common/digest.h"

namespace server::office::operations {

namespace json = common::json;

namespace {

// Bounds the walk when few days qualify: a schedule open one day a week yields four or five
// entries and never reaches seven.
constexpr int kPreviewDates = 32;
constexpr std::size_t kPreviewOccurrences = 7;

}  // namespace

std::string configuration_text(const Schedule& schedule) {
  Schedule disabled = schedule;
  disabled.enabled = false;
  return common::office::compact(disabled);
}

std::string configuration_hash(const Schedule& schedule) {
  return common::digest::sha256_hex(configuration_text(schedule));
}

std::expected<json::Value, std::string> preview(const Schedule& schedule, calendar::Instant now) {
  // Must come first, because the steps below use the schedule's zone and times.
  if (auto valid = calendar::validate(schedule); !valid) return std::unexpected(valid.error());
  const auto today = calendar::local_date_in(schedule.timezone, now);
  if (!today) return std::unexpected(today.error());

  json::Value occurrences = json::Value::array();
  const date::sys_days first{*today};
  // k counts dates and the array counts entries, so closed days use up only the first limit while
  // missed days use up both.
  for (int k = 0; k < kPreviewDates && occurrences.size() < kPreviewOccurrences; ++k) {
    const calendar::Date day{first + date::days{k}};
    if (!day.ok()) break;  // past the last date the calendar can name
    // Three outcomes: an error when the window cannot be formed, an empty optional when there is
    // none that day, or the window. One that closes exactly at `now` is already over.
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
