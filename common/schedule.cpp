/*
 * Converts schedule values to JSON and reads days and schedule answers back. Most writing is
 * handed to the json helpers, while a Repeat can also be built as a JSON value, one member at a
 * time. One table of day names serves both directions: day_name indexes it for writing and
 * read_day_value searches it for reading. The Codec for Day connects both to the general JSON
 * code.
 */
#include "common/schedule.h"


namespace common::schedule {

namespace {

// The order must match the values of Day, because a position is cast to a Day and back.
constexpr std::string_view kDayNames[] = {"monday", "tuesday", "wednesday", "thursday",
                                          "friday", "saturday", "sunday"};

json::Value clock_time_value(const ClockTime& time) {
  json::Value value = json::Value::object();
  value.add("hour", json::Value(time.hour));
  value.add("minute", json::Value(time.minute));
  return value;
}

}  // namespace

// The index is not checked, so day must be one of the seven named values.
std::string_view day_name(Day day) { return kDayNames[static_cast<std::size_t>(day)]; }

void append(std::string& out, const ScheduleRequest& request) { json::append_tagged(out, request); }

std::string write(const ScheduleRequest& request) { return json::write(request); }

std::string write(const Draft& draft) { return json::write(draft); }

std::string write(const Repeat& repeat) { return json::write(repeat); }

json::Value to_json(const Repeat& repeat) {
  // Members are added in key order: an object value keeps its members ordered by key.
  json::Value value = json::Value::object();
  // One overload per kind of repeat: a kind added to Repeat without one here fails to compile. A
  // weekly repeat on Tuesday at 9:30 becomes
  // {"day":"tuesday","every":"week","time":{"hour":9,"minute":30}}.
  struct Builder {
    json::Value& value;
    void operator()(const Once& r) {
      value.add("at", json::Value(static_cast<long long>(r.at)));
      value.add("every", json::Value("once"));
    }
    void operator()(const EveryDay& r) {
      value.add("every", json::Value("day"));
      value.add("time", clock_time_value(r.time));
    }
    void operator()(const EveryWeekday& r) {
      value.add("every", json::Value("weekday"));
      value.add("time", clock_time_value(r.time));
    }
    void operator()(const EveryWeek& r) {
      value.add("day", json::Value(day_name(r.day)));
      value.add("every", json::Value("week"));
      value.add("time", clock_time_value(r.time));
    }
    void operator()(const EveryHours& r) {
      value.add("every", json::Value("hours"));
      value.add("hours", json::Value(r.hours));
    }
  };
  std::visit(Builder{value}, repeat);
  return value;
}

}  // namespace common::schedule

// ---------------------------------------------------------------------------------------------
// Reading. Everything inside an outcome is buffered content: its errors carry no position of
// their own, and an array longer than its record is "invalid length N, expected M elements in
// sequence".

namespace common::schedule {

namespace {

using json::ParseError;
using json::ReadContext;
using json::Value;

template <typename T>
using Read = std::expected<T, ParseError>;

// Accepts a day as a plain string or as an object whose single key is the name. "friday",
// {"friday":null} and {"friday":{}} all give index 4; any other content under the key is refused.
Read<Day> read_day_value(const Value& value, const ReadContext& ctx) {
  std::string_view text;
  if (value.is_string()) {
    text = value.as_string();
  } else if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(ctx.invalid_value(value, "map with a single key"));
    const auto& [key, content] = value.as_object()[0];
    if (!content.is_null() && !(content.is_object() && content.size() == 0)) {
      return std::unexpected(ctx.invalid_type(content, "unit"));
    }
    text = key;
  } else {
    return std::unexpected(ctx.invalid_type(value, "string or map"));
  }
  for (std::size_t i = 0; i < std::size(kDayNames); ++i) {
    if (kDayNames[i] == text) return static_cast<Day>(i);
  }
  // Matching is exact, so "Friday" with a capital ends here.
  return std::unexpected(ctx.error_at(value, "unknown variant `" + std::string(text) + "`, expected " +
                                                 json::one_of(kDayNames)));
}

}  // namespace

std::expected<ScheduleAnswer, json::ParseError> read_schedule_answer(const json::Value& value,
                                                                     const json::ReadContext& ctx) {
  return json::read<ScheduleAnswer>(value, ctx);
}

// For callers without a read context: uses a default one and keeps only the message of the error.
std::expected<Day, std::string> read_day(const json::Value& value) {
  auto day = read_day_value(value, ReadContext());
  if (!day) return std::unexpected(std::move(day.error().message));
  return *day;
}

}  // namespace common::schedule

namespace common::json {

// Assigns out only on success, so a failed read leaves the caller's value as it was.
Status Codec<schedule::Day>::read(Value& v, const ReadContext& ctx, schedule::Day& out) {
  auto day = schedule::read_day_value(v, ctx);
  if (!day) return std::unexpected(std::move(day.error()));
  out = *day;
  return {};
}

// The quotes are added by hand with no escaping, which holds as long as the day names are plain
// letters.
void Codec<schedule::Day>::write(std::string& out, schedule::Day day) {
  out += '"';
  out += schedule::day_name(day);
  out += '"';
}

}  // namespace common::json
