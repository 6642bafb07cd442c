#include "common/schedule.h"

#include <charconv>

namespace common::schedule {

namespace {

constexpr std::string_view kDayNames[] = {"monday", "tuesday", "wednesday", "thursday",
                                          "friday", "saturday", "sunday"};

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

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
