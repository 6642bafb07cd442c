/*
 * Turns the JSON arguments of a scheduling tool into a schedule draft, and stored schedules back
 * into JSON with local times. schedule_draft picks a branch by the "every" argument, reads just
 * the fields that branch needs and returns the first problem as a sentence for the caller. A
 * one-off time is converted here from the zone's wall clock to seconds since the epoch; the
 * repeating kinds keep their clock time or hour count as given. describe_schedules goes the other
 * way through local_text, so both should be given the same zone, such as the one from local_zone.
 */
#include "client/team_schedules.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <date/date.h>
#include <date/tz.h>

#include "common/unicode.h"

namespace client::team_tools {

namespace {

using namespace std::chrono;

// A missing key and a value that is not a string both give an empty text, so callers refuse them
// in the same way as a blank one.
std::string text_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* value = arguments.find(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(common::unicode::trim(value->as_string()));
}

// An unsigned 32-bit decimal number: digits only, one optional leading "+".
std::optional<std::uint32_t> read_number(std::string_view text) {
  // The sign is removed by hand because from_chars does not accept a leading "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, so "5x" fails rather than reading as 5; a number
  // above 4294967295 fails through the error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Checks the form, not the range: "9:5" gives hour 9 and minute 5, and "25:00" passes as well. The
// "once" branch checks the range before it computes with the numbers.
std::expected<schedule::ClockTime, std::string> read_time(const json::Value& arguments) {
  const std::string_view refusal = "Give the time as HH:MM, 24-hour.";
  const std::string text = text_argument(arguments, "time");
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::unexpected(std::string(refusal));
  const auto hour = read_number(std::string_view(text).substr(0, colon));
  // Everything after the first colon must be one number, so "9:30:00" is refused.
  const auto minute = read_number(std::string_view(text).substr(colon + 1));
  if (!hour || !minute) return std::unexpected(std::string(refusal));
  return schedule::ClockTime{*hour, *minute};
}

// "YYYY-MM-DD" with digits only; the month and day may have one or two digits.
std::optional<date::year_month_day> read_date(std::string_view text) {
  const auto first = text.find('-');
  // The second search runs just when the first found a dash, so one test of second covers both
  // being absent.
  const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto part = [&](std::size_t from, std::size_t to) -> std::optional<int> {
    const std::string_view digits = text.substr(from, to - from);
    // Nine digits reach at most 999999999, which fits an int.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  const auto year = part(0, first);
  const auto month = part(first + 1, second);
  const auto day = part(second + 1, text.size());
  // The upper limits come before the conversions because the date library keeps a month or day in
  // one byte, where 257 would turn into 1.
  if (!year || !month || !day || *year > 9999 || *month > 12 || *day > 31) return std::nullopt;
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  // Refuses what the limits let through, such as month 0 or 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Matches lower-case names exactly. The position becomes the Day value, with "monday" as 0, so
// this order has to follow the enum.
std::optional<schedule::Day> read_day_name(std::string_view text) {
  static constexpr std::string_view names[] = {"monday", "tuesday",  "wednesday", "thursday",
                                               "friday", "saturday", "sunday"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == text) return static_cast<schedule::Day>(i);
  }
  return std::nullopt;
}

json::Value local_text(const date::time_zone* zone, const std::optional<std::int64_t>& seconds) {
  if (!seconds) return json::Value();
  // The calendar the date library can write: years -32767 to 32767.
  constexpr std::int64_t kDay = 86400;
  // Division rounds toward zero, so negative times need one day less: -1 second gives 0 - 1 = -1,
  // the day before the epoch, while -86400 divides evenly and stays -1.
  const std::int64_t days = *seconds / kDay - (*seconds % kDay < 0 ? 1 : 0);
  // The bounds lie a day inside the calendar's ends, leaving room for the zone's offset to move
  // the local date.
  static const std::int64_t first = date::sys_days(date::year::min() / date::January / 2).time_since_epoch().count();
  static const std::int64_t last = date::sys_days(date::year::max() / date::December / 30).time_since_epoch().count();
  if (days < first || days > last) return json::Value();
  const date::sys_seconds instant{std::chrono::seconds(*seconds)};
  const auto local = zone->to_local(instant);
  return json::Value(date::format("%Y-%m-%d %H:%M", local));
}

}  // namespace

const date::time_zone* local_zone() {
  // An empty TZ counts as unset. The leading colon that POSIX allows is taken off below, since it
  // is not part of a zone name.
  if (const char* name = std::getenv("TZ"); name != nullptr && *name != '\0') {
    std::string_view text(name);
    if (text.front() == ':') text.remove_prefix(1);
    try {
      return date::locate_zone(text);
    } catch (const std::exception&) {
      // An unknown name falls back to the system's zone.
    }
  }
  return date::current_zone();
}

std::expected<schedule::Draft, std::string> schedule_draft(const date::time_zone* zone, const json::Value& arguments) {
  const json::Value* every_value = arguments.find("every");
  // Compared as it stands, without the trimming that the date and time get, so " day" matches no
  // branch.
  const std::string every = every_value && every_value->is_string() ? every_value->as_string() : std::string();
  schedule::Repeat repeat;
  if (every == "once") {
    const auto day = read_date(text_argument(arguments, "date"));
    if (!day) return std::unexpected(std::string("Give the date as YYYY-MM-DD."));
    auto time = read_time(arguments);
    if (!time) return std::unexpected(time.error());
    const std::string_view missing = "That time does not exist on this computer's clock.";
    // Must come before the addition: 25:00 would otherwise roll over to 01:00 on the next day
    // instead of being refused.
    if (time->hour > 23 || time->minute > 59) return std::unexpected(std::string(missing));
    const date::local_seconds local = date::local_days(*day) + hours(time->hour) + minutes(time->minute);
    const date::local_info info = zone->get_info(local);
    // A wall time skipped when the clocks go forward has no instant to store.
    if (info.result == date::local_info::nonexistent) return std::unexpected(std::string(missing));
    // Unique or ambiguous: the first period holds the earlier of two instants.
    const auto instant = local.time_since_epoch() - info.first.offset;
    repeat = schedule::Once{duration_cast<seconds>(instant).count()};
  } else if (every == "day" || every == "weekday") {
    auto time = read_time(arguments);
    if (!time) return std::unexpected(time.error());
    if (every == "day") {
      repeat = schedule::EveryDay{*time};
    } else {
      repeat = schedule::EveryWeekday{*time};
    }
  } else if (every == "week") {
    const json::Value* day_value = arguments.find("day");
    const auto day = day_value && day_value->is_string() ? read_day_name(day_value->as_string()) : std::nullopt;
    if (!day) return std::unexpected(std::string("Name the day of the week."));
    auto time = read_time(arguments);
    if (!time) return std::unexpected(time.error());
    repeat = schedule::EveryWeek{*day, *time};
  } else if (every == "hours") {
    const json::Value* hours_value = arguments.find("hours");
    // The order of these tests matters: the sign is asked of integers not held as UInt, and
    // as_uint is reached once the value is known not to be negative. The upper limit keeps the
    // cast below from cutting the number; 0 passes.
    const bool fits = hours_value && hours_value->is_integer() &&
                      (hours_value->kind() == json::Kind::UInt || hours_value->as_int() >= 0) &&
                      hours_value->as_uint() <= 4294967295ULL;
    if (!fits) return std::unexpected(std::string("Give the number of hours."));
    repeat = schedule::EveryHours{static_cast<std::uint32_t>(hours_value->as_uint())};
  } else {
    return std::unexpected(std::string("Say how often: once, day, weekday, week or hours."));
  }
  // A missing or blank instruction is passed on as an empty string rather than refused here.
  return schedule::Draft{std::nullopt, text_argument(arguments, "instruction"), repeat, false};
}

// Keeps the order of the input. A run time that is absent or beyond the calendar's range appears
// as null, and so does an absent waiting value, so the keys are the same for each entry.
json::Array describe_schedules(const date::time_zone* zone, const std::vector<schedule::Schedule>& schedules) {
  json::Array list;
  for (const auto& entry : schedules) {
    list.push_back(json::Object{{"id", json::Value(entry.id)},
                                {"instruction", json::Value(entry.instruction)},
                                {"last_run", local_text(zone, entry.last_run)},
                                {"next_run", local_text(zone, entry.next_run)},
                                {"paused", json::Value(entry.paused)},
                                {"repeat", schedule::to_json(entry.repeat)},
                                {"waiting", entry.waiting ? json::Value(*entry.waiting) : json::Value()}});
  }
  return list;
}

}  // namespace client::team_tools
