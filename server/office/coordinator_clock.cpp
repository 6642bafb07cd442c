/*
 * Turns recorded instants into office days by comparing them with the schedule's window for a date
 * and its neighbours. Windows are half-open and may run past midnight, so the budget date and next
 * opening lookups also try the window of the day before. Due times are instead checked against the
 * bounds stored in the workday, with the schedule giving only the time zone. Failures to convert
 * an instant are returned, while a window that cannot be computed counts as closed.
 */
#include "server/office/coordinator_clock.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace server::office::coordinator {

namespace {

using calendar::Date;
using calendar::Instant;

// Goes through a day count, so month and year ends carry over: 1 March minus one day is the last
// day of February.
std::optional<Date> shifted(Date day, int by) {
  const Date moved{date::sys_days{day} + date::days{by}};
  if (!moved.ok() || moved.year() < date::year{-32767} || moved.year() > date::year{32767}) return std::nullopt;
  return moved;
}

// The office window of a date, with calendar errors (and dates off the calendar) as no window.
std::optional<calendar::Window> window_of(const Team& team, std::optional<Date> day) {
  if (!day) return std::nullopt;
  auto found = calendar::window(team.schedule, *day);
  if (!found || !*found) return std::nullopt;
  return **found;
}

// The closing instant is already outside, so back-to-back windows never both hold one instant.
bool holds(const std::optional<calendar::Window>& w, Instant at) {
  return w && w->starts_at <= at && at < w->closes_at;
}

}  // namespace

std::expected<std::string, std::string> budget_date(const Team& team, std::uint64_t at) {
  return BudgetDates(team).of(at);
}

// Dates without a window are cached too, as an empty optional, so they are not worked out again.
// The team is held by reference and must outlive this object.
const std::optional<calendar::Window>& BudgetDates::window(calendar::Date day) {
  const int key = date::sys_days{day}.time_since_epoch().count();
  auto found = windows_.find(key);
  if (found == windows_.end()) found = windows_.emplace(key, window_of(team_, day)).first;
  return found->second;
}

std::expected<std::string, std::string> BudgetDates::of(std::uint64_t at) {
  auto instant = calendar::instant_from_record(at);
  if (!instant) return std::unexpected(std::move(instant.error()));
  auto today = calendar::local_date_in(team_.schedule.timezone, *instant);
  if (!today) return std::unexpected(std::move(today.error()));
  // With a 22:00 to 06:00 window, 02:00 on the 5th is not in the 5th's window but is in the 4th's,
  // giving the 4th; 07:00 is in neither and stays on the 5th.
  if (holds(window(*today), *instant)) return calendar::format_date(*today);
  const auto yesterday = shifted(*today, -1);
  if (yesterday && holds(window(*yesterday), *instant)) return calendar::format_date(*yesterday);
  return calendar::format_date(*today);
}

std::expected<std::optional<std::uint64_t>, std::string> next_open(const Team& team, std::uint64_t at) {
  auto instant = calendar::instant_from_record(at);
  if (!instant) return std::unexpected(std::move(instant.error()));
  auto today = calendar::local_date_in(team.schedule.timezone, *instant);
  if (!today) return std::unexpected(std::move(today.error()));
  // Yesterday first: an overnight window opened the evening before may still be open now.
  for (int k = -1; k <= 32; ++k) {
    const auto w = window_of(team, shifted(*today, k));
    // The first window not yet closed wins; the larger of its opening and the instant gives the
    // instant itself when already open.
    if (w && w->closes_at > *instant) {
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(std::max(w->starts_at, *instant)));
    }
  }
  return std::optional<std::uint64_t>();
}

std::expected<std::pair<bool, std::uint64_t>, std::string> template_due(const Team& team, const Workday& day,
                                                                        calendar::Date local_date,
                                                                        const WorkTemplate& item) {
  const auto& zone = team.schedule.timezone;
  auto clock = calendar::time(item.local_time);
  if (!clock) return std::unexpected(std::move(clock.error()));
  auto closes = calendar::instant_from_record(day.closes_at);
  if (!closes) return std::unexpected(std::move(closes.error()));
  auto starts = calendar::instant_from_record(day.starts_at);
  if (!starts) return std::unexpected(std::move(starts.error()));
  auto closing_date = calendar::local_date_in(zone, *closes);
  if (!closing_date) return std::unexpected(std::move(closing_date.error()));

  Date due_date = local_date;
  if (*closing_date > local_date) {
    auto opening_clock = calendar::local_clock_in(zone, *starts);
    if (!opening_clock) return std::unexpected(std::move(opening_clock.error()));
    // In a workday from 22:00 on the 4th to 06:00, a 02:00 item moves to the 5th, while 23:00
    // stays on the 4th.
    if (*clock < *opening_clock) {
      const auto next = shifted(local_date, 1);
      if (!next) return std::unexpected(std::string("Invalid timestamp"));
      due_date = *next;
    }
  }
  auto due = calendar::resolve_in(zone, due_date, *clock);
  if (!due) return std::unexpected(std::move(due.error()));
  auto record = calendar::record_from_instant(*due);
  if (!record) return std::unexpected(std::move(record.error()));
  // The resolved instant is returned even when it falls outside the workday, so callers must check
  // the flag first.
  return std::pair<bool, std::uint64_t>(*starts <= *due && *due < *closes, *record);
}

// Matches exact spelling; an unknown status counts as not final.
bool terminal(std::string_view status) {
  static constexpr std::array<std::string_view, 5> kFinal = {"failed", "blocked", "completed", "uncertain",
                                                             "cancelled"};
  return std::find(kFinal.begin(), kFinal.end(), status) != kFinal.end();
}

}  // namespace server::office::coordinator
