#include "common/schedule.h"


namespace common::schedule {

namespace {

constexpr std::string_view kDayNames[] = {"monday", "tuesday", "wednesday", "thursday",
                                          "friday", "saturday", "sunday"};

using json::append_integer;

void append_clock_time(std::string& out, const ClockTime& time) {
  out += "{\"hour\":";
  append_integer(out, time.hour);
  out += ",\"minute\":";
  append_integer(out, time.minute);
  out += '}';
}

void append_repeat(std::string& out, const Repeat& repeat) {
  struct Writer {
    std::string& out;
    void operator()(const Once& r) {
      out += "{\"every\":\"once\",\"at\":";
      append_integer(out, r.at);
      out += '}';
    }
    void operator()(const EveryDay& r) {
      out += "{\"every\":\"day\",\"time\":";
      append_clock_time(out, r.time);
      out += '}';
    }
    void operator()(const EveryWeekday& r) {
      out += "{\"every\":\"weekday\",\"time\":";
      append_clock_time(out, r.time);
      out += '}';
    }
    void operator()(const EveryWeek& r) {
      out += "{\"every\":\"week\",\"day\":\"";
      out += day_name(r.day);
      out += "\",\"time\":";
      append_clock_time(out, r.time);
      out += '}';
    }
    void operator()(const EveryHours& r) {
      out += "{\"every\":\"hours\",\"hours\":";
      append_integer(out, r.hours);
      out += '}';
    }
  };
  std::visit(Writer{out}, repeat);
}

void append_draft(std::string& out, const Draft& draft) {
  out += '{';
  if (draft.id) {
    out += "\"id\":";
    json::append_string(out, *draft.id);
    out += ',';
  }
  out += "\"instruction\":";
  json::append_string(out, draft.instruction);
  out += ",\"repeat\":";
  append_repeat(out, draft.repeat);
  out += ",\"paused\":";
  out += draft.paused ? "true" : "false";
  out += '}';
}

json::Value clock_time_value(const ClockTime& time) {
  json::Value value = json::Value::object();
  value.add("hour", json::Value(time.hour));
  value.add("minute", json::Value(time.minute));
  return value;
}

}  // namespace

std::string_view day_name(Day day) { return kDayNames[static_cast<std::size_t>(day)]; }

void append(std::string& out, const ScheduleRequest& request) {
  struct Writer {
    std::string& out;
    void operator()(const ListSchedules&) { out += "{\"action\":\"list\"}"; }
    void operator()(const SaveSchedule& r) {
      out += "{\"action\":\"save\",\"draft\":";
      append_draft(out, r.draft);
      out += '}';
    }
    void operator()(const DeleteSchedule& r) {
      out += "{\"action\":\"delete\",\"id\":";
      json::append_string(out, r.id);
      out += '}';
    }
  };
  std::visit(Writer{out}, request);
}

std::string write(const ScheduleRequest& request) {
  std::string out;
  append(out, request);
  return out;
}

std::string write(const Draft& draft) {
  std::string out;
  append_draft(out, draft);
  return out;
}

std::string write(const Repeat& repeat) {
  std::string out;
  append_repeat(out, repeat);
  return out;
}

json::Value to_json(const Repeat& repeat) {
  // Members are added in key order: an object value keeps its members ordered by key.
  json::Value value = json::Value::object();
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

constexpr std::string_view kRepeatNames[] = {"once", "day", "weekday", "week", "hours"};
constexpr std::string_view kOutcomeNames[] = {"done", "refused"};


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
  return std::unexpected(ctx.error_at(value, "unknown variant `" + std::string(text) + "`, expected " +
                                                 json::one_of(kDayNames)));
}

Read<ClockTime> read_clock_time(const Value& value, const ReadContext& ctx) {
  ClockTime time;
  auto status = json::read_record(value, ctx, {"struct ClockTime", json::Unknown::Refuse},
                                  {json::field("hour", time.hour), json::field("minute", time.minute)});
  if (!status) return std::unexpected(std::move(status.error()));
  return time;
}

Read<Repeat> read_repeat(const Value& value, const ReadContext& ctx) {
  // The tag may also give the alternative by its position.
  const json::TagSpec shape{"every", kRepeatNames, "internally tagged enum Repeat", false, true};
  auto tagged = json::read_tag(value, ctx, shape);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const ReadContext fields_ctx = ctx.buffered();
  const Value& fields = tagged->fields;
  json::Status status;
  Repeat repeat;
  switch (tagged->index) {
    case 0: {
      Once once;
      status = json::read_record(fields, fields_ctx, {"struct variant Repeat::Once", json::Unknown::Refuse},
                                 {json::field("at", once.at)});
      repeat = once;
      break;
    }
    case 1: {
      EveryDay day;
      status = json::read_record(fields, fields_ctx, {"struct variant Repeat::Day", json::Unknown::Refuse},
                                 {json::field("time", day.time, read_clock_time)});
      repeat = day;
      break;
    }
    case 2: {
      EveryWeekday weekday;
      status = json::read_record(fields, fields_ctx, {"struct variant Repeat::Weekday", json::Unknown::Refuse},
                                 {json::field("time", weekday.time, read_clock_time)});
      repeat = weekday;
      break;
    }
    case 3: {
      EveryWeek week;
      status = json::read_record(fields, fields_ctx, {"struct variant Repeat::Week", json::Unknown::Refuse},
                                 {json::field("day", week.day, read_day_value),
                                  json::field("time", week.time, read_clock_time)});
      repeat = week;
      break;
    }
    default: {
      EveryHours hours;
      status = json::read_record(fields, fields_ctx, {"struct variant Repeat::Hours", json::Unknown::Refuse},
                                 {json::field("hours", hours.hours)});
      repeat = hours;
      break;
    }
  }
  if (!status) return std::unexpected(std::move(status.error()));
  return repeat;
}

Read<Schedule> read_schedule(const Value& value, const ReadContext& ctx) {
  Schedule schedule;
  auto status = json::read_record(value, ctx, {"struct Schedule", json::Unknown::Refuse},
                                  {json::field("id", schedule.id),
                                   json::field("instruction", schedule.instruction),
                                   json::field("repeat", schedule.repeat, read_repeat),
                                   json::field_or_default("paused", schedule.paused),
                                   json::field("nextRun", schedule.next_run),
                                   json::field_or_default("lastRun", schedule.last_run),
                                   json::field_or_default("waiting", schedule.waiting)});
  if (!status) return std::unexpected(std::move(status.error()));
  return schedule;
}

Read<ScheduleOutcome> read_outcome(const Value& value, const ReadContext& ctx) {
  // The tag is found as the line is read; the alternative's fields are read from what was kept.
  const json::TagSpec shape{"outcome", kOutcomeNames, "internally tagged enum ScheduleOutcome"};
  auto tagged = json::read_tag(value, ctx, shape);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const ReadContext fields_ctx = ctx.buffered();
  if (tagged->index == 0) {
    ScheduleDone done;
    auto status = json::read_record(
        tagged->fields, fields_ctx, {"struct variant ScheduleOutcome::Done", json::Unknown::Skip},
        {json::field("schedules", done.schedules, [](const Value& list, const ReadContext& list_ctx) {
          return json::read_list(list, list_ctx, read_schedule);
        })});
    if (!status) return std::unexpected(std::move(status.error()));
    return done;
  }
  ScheduleRefused refused;
  auto status = json::read_record(tagged->fields, fields_ctx,
                                  {"struct variant ScheduleOutcome::Refused", json::Unknown::Skip},
                                  {json::field("reason", refused.reason)});
  if (!status) return std::unexpected(std::move(status.error()));
  return refused;
}

}  // namespace

std::expected<ScheduleAnswer, json::ParseError> read_schedule_answer(const json::Value& value,
                                                                     const json::ReadContext& ctx) {
  ScheduleAnswer answer;
  auto status = json::read_record(value, ctx, {"struct ScheduleAnswer", json::Unknown::Skip},
                                  {json::field("request_id", answer.request_id),
                                   json::field("outcome", answer.outcome, read_outcome)});
  if (!status) return std::unexpected(std::move(status.error()));
  return answer;
}

std::expected<Day, std::string> read_day(const json::Value& value) {
  auto day = read_day_value(value, ReadContext());
  if (!day) return std::unexpected(std::move(day.error().message));
  return *day;
}

}  // namespace common::schedule
