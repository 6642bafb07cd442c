/*
 * Checks the JSON form of schedule requests and repeats, and the reading of the desktop
 * application's answers, by comparing whole texts. Requests, drafts and repeats are built as
 * values and written out, while answers go the other way: a line is parsed into a JSON value, then
 * read with a context built from that same line. Expected error sentences are spelled out in full,
 * so rewording one in the reader or renaming a field in the tables shows up here. A helper turns
 * each reading result into one string, which lets a single table hold both successes and refusals.
 */
#include "common/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::schedule {
namespace {

// The writer puts the tag first and then the fields in the order of their table. An absent draft
// id is left out entirely, but `paused` is written even when false, because its default applies to
// reading only.
TEST(ScheduleWriter, WritesRequestsDraftsAndRepeats) {
  EXPECT_EQ(write(ScheduleRequest{ListSchedules{}}), R"({"action":"list"})");
  EXPECT_EQ(write(ScheduleRequest{DeleteSchedule{"s-1"}}), R"({"action":"delete","id":"s-1"})");
  const Draft draft{std::nullopt, "Send the digest", EveryWeek{Day::Friday, ClockTime{17, 5}}, false};
  EXPECT_EQ(write(ScheduleRequest{SaveSchedule{draft}}),
            R"({"action":"save","draft":{"instruction":"Send the digest","repeat":{"every":"week","day":"friday","time":{"hour":17,"minute":5}},"paused":false}})");
  // A time before the epoch is written as it stands; the id, when present, comes first.
  EXPECT_EQ(write(Draft{"s-2", "x", Once{-5}, true}),
            R"({"id":"s-2","instruction":"x","repeat":{"every":"once","at":-5},"paused":true})");
  // Hour 25 and minute 99 pass through unchanged, which pins that the writer does no range check.
  EXPECT_EQ(write(Repeat{EveryDay{ClockTime{25, 99}}}), R"({"every":"day","time":{"hour":25,"minute":99}})");
  EXPECT_EQ(write(Repeat{EveryWeekday{ClockTime{8, 0}}}), R"({"every":"weekday","time":{"hour":8,"minute":0}})");
  EXPECT_EQ(write(Repeat{EveryHours{0}}), R"({"every":"hours","hours":0})");
}

// Unlike `write`, which puts `every` first, the in-memory value sorts its members, so `day` and
// `at` come before `every`. For `hours` both orders happen to agree.
TEST(ScheduleWriter, RepeatValuesOrderTheirMembersByKey) {
  EXPECT_EQ(json::write_compact(to_json(Repeat{EveryWeek{Day::Friday, ClockTime{17, 5}}})),
            R"({"day":"friday","every":"week","time":{"hour":17,"minute":5}})");
  EXPECT_EQ(json::write_compact(to_json(Repeat{Once{1700000000}})), R"({"at":1700000000,"every":"once"})");
  EXPECT_EQ(json::write_compact(to_json(Repeat{EveryHours{3}})), R"({"every":"hours","hours":3})");
}

// Reads `outcome` (a JSON text) as the outcome of an answer and gives "ok" and the schedules
// written back, or the error with its position.
std::string read_outcome(const std::string& outcome) {
  const std::string line = R"({"request_id":"r","outcome":)" + outcome + "}";
  json::ParseOptions options;
  options.max_depth = json::kUnlimitedDepth;
  auto value = json::parse(line, options);
  // The "parse: " prefix keeps a text that is not JSON apart from one the reader refuses. An
  // integer such as 9223372036854775808 gets past the parser and is refused only by the reader,
  // being one more than a signed 64-bit integer holds.
  if (!value) return "parse: " + value.error().to_string();
  auto answer = read_schedule_answer(*value, json::ReadContext(line));
  // Only the message is kept, without its position, so the table need not count columns; positions
  // have their own test below.
  if (!answer) return "error: " + answer.error().message;
  if (const auto* refused = std::get_if<ScheduleRefused>(&answer->outcome)) return "refused " + refused->reason;
  std::string out = "done";
  for (const Schedule& s : std::get<ScheduleDone>(answer->outcome).schedules) {
    // The repeat is written back in its canonical form, so input that gave it as a list or with a
    // numeric tag comes out as a named object. A dash stands for an absent optional, whether the
    // member was missing or null.
    out += " [" + s.id + "|" + s.instruction + "|" + write(s.repeat) + "|" + (s.paused ? "paused" : "running") + "|" +
           (s.next_run ? std::to_string(*s.next_run) : "-") + "|" + (s.last_run ? std::to_string(*s.last_run) : "-") +
           "|" + s.waiting.value_or("-") + "]";
  }
  return out;
}

// `outcome` is spliced unescaped into the answer line, so it must be a complete JSON text;
// `expected` is the whole string that `read_outcome` returns for it.
struct OutcomeCase {
  std::string outcome;
  std::string expected;
};

// Strictness differs by level: an extra member of the outcome, such as `note`, is skipped, while
// one inside a schedule, repeat or time is an error. A missing `paused` reads as false, yet an
// explicit null for it is refused.
TEST(ScheduleAnswerReader, ReadsOutcomesAndRefusesWithTheReaderTexts) {
  const std::string day = R"({"every":"day","time":{"hour":9,"minute":0}})";
  const std::string days =
      "one of `monday`, `tuesday`, `wednesday`, `thursday`, `friday`, `saturday`, `sunday`";
  // Records may also come as lists in field order. A schedule list of five elements is enough,
  // since `lastRun` and `waiting` have defaults; four is too short, although the object form may
  // omit `nextRun`. For tagged lists the tag comes first and is not counted, so
  // `["week","monday"]` has length 1. A numeric `every` counts from zero: 3 is "week" and 5 is out
  // of range. The hours value 4294967296 is one past the 32-bit maximum.
  const std::vector<OutcomeCase> cases = {
      {R"({"outcome":"done","schedules":[]})", "done"},
      {R"({"schedules":[],"note":[1],"outcome":"done"})", "done"},
      {R"({"outcome":"refused","reason":"No desktop."})", "refused No desktop."},
      {R"(["refused","why"])", "refused why"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":)" + day + "}]}",
       R"(done [a|i|{"every":"day","time":{"hour":9,"minute":0}}|running|-|-|-])"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":)" + day +
           R"(,"paused":true,"nextRun":-1,"lastRun":null,"waiting":"w"}]})",
       R"(done [a|i|{"every":"day","time":{"hour":9,"minute":0}}|paused|-1|-|w])"},
      {R"({"outcome":"done","schedules":[["a","i",{"every":3,"day":{"sunday":null},"time":[1,2]},false,7]]})",
       R"(done [a|i|{"every":"week","day":"sunday","time":{"hour":1,"minute":2}}|running|7|-|-])"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":["hours",0]}]})",
       R"(done [a|i|{"every":"hours","hours":0}|running|-|-|-])"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"at":9,"every":"once"}}]})",
       R"(done [a|i|{"every":"once","at":9}|running|-|-|-])"},
      // Errors.
      {R"({"outcome":"done"})", "error: missing field `schedules`"},
      {R"({"outcome":"refused"})", "error: missing field `reason`"},
      {R"({"outcome":"Done","schedules":[]})", "error: unknown variant `Done`, expected `done` or `refused`"},
      {R"({"schedules":[]})", "error: missing field `outcome`"},
      {R"({"outcome":"done","outcome":"done","schedules":[]})", "error: duplicate field `outcome`"},
      {R"("done")", R"(error: invalid type: string "done", expected internally tagged enum ScheduleOutcome)"},
      {R"({"outcome":"done","schedules":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":)" + day + R"(,"colour":"red"}]})",
       "error: unknown field `colour`, expected one of `id`, `instruction`, `repeat`, `paused`, `nextRun`, "
       "`lastRun`, `waiting`"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":)" + day + R"(,"paused":null}]})",
       "error: invalid type: null, expected a boolean"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":)" + day + R"(,"nextRun":1.5}]})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":)" + day +
           R"(,"nextRun":9223372036854775808}]})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i"}]})", "error: missing field `repeat`"},
      {R"({"outcome":"done","schedules":[["a","i",{"every":"hours","hours":1}]]})",
       "error: invalid length 4, expected struct Schedule with 7 elements"},
      {R"({"outcome":"done","schedules":[["a","i",{"every":"hours","hours":1},false,null,null,null,null]]})",
       "error: invalid length 8, expected 7 elements in sequence"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":5,"hours":1}}]})",
       "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":true}}]})",
       "error: invalid type: boolean `true`, expected variant identifier"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"month"}}]})",
       "error: unknown variant `month`, expected one of `once`, `day`, `weekday`, `week`, `hours`"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"time":{"hour":1,"minute":1}}}]})",
       "error: missing field `every`"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":[]}]})", "error: missing field `every`"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"day","day":"monday","time":{"hour":1,"minute":1}}}]})",
       "error: unknown field `day`, expected `time`"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"week","day":"Monday","time":{"hour":1,"minute":1}}}]})",
       "error: unknown variant `Monday`, expected " + days},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"week","day":"monday","time":{"hour":1}}}]})",
       "error: missing field `minute`"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"week","day":"monday","time":{"hour":1,"minute":1,"second":0}}}]})",
       "error: unknown field `second`, expected `hour` or `minute`"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"hours","hours":4294967296}}]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":{"every":"once","at":1,"hours":1}}]})",
       "error: unknown field `hours`, expected `at`"},
      {R"({"outcome":"done","schedules":[{"id":"a","instruction":"i","repeat":["week","monday"]}]})",
       "error: invalid length 1, expected struct variant Repeat::Week with 2 elements"},
      {R"(["done",[],1])", "error: invalid length 2, expected 1 element in sequence"},
  };
  // The input is printed with a mismatch, as the expected text alone may not tell which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.outcome), c.expected) << c.outcome;
}

TEST(ScheduleAnswerReader, AnswerErrorsCarryTheLinePosition) {
  // The trailing `x` is skipped as unknown, and it also puts the end of the line at column 53,
  // well away from the column expected below.
  const std::string line = R"({"request_id":"r","outcome":{"outcome":"done"},"x":1})";
  auto value = json::parse(line);
  ASSERT_TRUE(value);
  auto answer = read_schedule_answer(*value, json::ReadContext(line));
  ASSERT_FALSE(answer);
  // Column 46 is the closing brace of the inner outcome object: its opening brace is at 29 and the
  // "done" text ends at 45. A missing field is known only once that object is complete.
  EXPECT_EQ(answer.error().to_string(), "missing field `schedules` at line 1 column 46");

  const std::string tag_line = R"({"request_id":"r","outcome":{"outcome":"Done"}})";
  auto tag_value = json::parse(tag_line);
  auto tag_answer = read_schedule_answer(*tag_value, json::ReadContext(tag_line));
  ASSERT_FALSE(tag_answer);
  // A bad tag is reported one column earlier than the missing field above, at the closing quote of
  // "Done", because the tag is checked as soon as it is met.
  EXPECT_EQ(tag_answer.error().to_string(), "unknown variant `Done`, expected `done` or `refused` at line 1 column 45");

  // The answer has two fields, so the 3 is left over. At this outer level that gives "trailing
  // characters", whereas a surplus element inside the outcome gives an "invalid length" message.
  const std::string long_line = R"(["r",{"outcome":"refused","reason":"x"},3])";
  auto long_value = json::parse(long_line);
  EXPECT_EQ(read_schedule_answer(*long_value, json::ReadContext(long_line)).error().message, "trailing characters");
}

TEST(DayReader, ReadsNamesAndTheirObjectForm) {
  EXPECT_EQ(*read_day(json::Value("sunday")), Day::Sunday);
  EXPECT_EQ(*read_day(*json::parse(R"({"monday":{}})")), Day::Monday);
  // Names are matched with their case, so a capital letter makes the day unknown.
  EXPECT_EQ(read_day(json::Value("Monday")).error(),
            "unknown variant `Monday`, expected one of `monday`, `tuesday`, `wednesday`, `thursday`, `friday`, "
            "`saturday`, `sunday`");
  // A number is not taken as a day's position, although the `every` tag of a repeat does accept
  // one.
  EXPECT_FALSE(read_day(json::Value(3)));
  // The object form needs exactly one member, and its value must be null or an empty object, so
  // the 1 in the next check is refused too.
  EXPECT_FALSE(read_day(*json::parse(R"({"monday":null,"friday":null})")));
  EXPECT_FALSE(read_day(*json::parse(R"({"monday":1})")));
}

}  // namespace
}  // namespace common::schedule
