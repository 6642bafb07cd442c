/*
 * Checks how an assignment is read from JSON text: the object form, the positional array form, and
 * the exact messages for input the record refuses. Every case goes through `read_text_as`, and the
 * fully populated results are compared as whole records, so a value landing in the wrong field
 * fails the test.
 */
#include "server/office/assignment.h"

#include <gtest/gtest.h>

#include <string>

namespace server::office {
namespace {

namespace json = common::json;

TEST(Assignment, ReadsObjectAndArrayForms) {
  auto full = json::read_text_as<Assignment>(
      R"({"member_id":"m1","title":"T","instruction":"Do","due_at":5,"acceptance_criteria":["a"],)"
      R"("evidence_ids":["event:1"],"dependencies":["task-1"]})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, (Assignment{"m1", "T", "Do", 5, {"a"}, {"event:1"}, {"task-1"}}));

  // No field is required: an empty object must equal a default-built record.
  auto empty = json::read_text_as<Assignment>("{}");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, Assignment{});

  // `due_at` takes null as "no value", whereas `title` and `dependencies` refuse null in the table
  // further down.
  auto null_due = json::read_text_as<Assignment>(R"({"due_at":null,"title":"x"})");
  ASSERT_TRUE(null_due) << null_due.error().to_string();
  EXPECT_FALSE(null_due->due_at.has_value());

  // The array form: values in table order, trailing ones left off.
  auto positional = json::read_text_as<Assignment>(R"(["m2","Title","Steps",null,["c"]])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, (Assignment{"m2", "Title", "Steps", std::nullopt, {"c"}, {}, {}}));
}

TEST(Assignment, RefusesWhatTheRecordDoesNotDefine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages are compared whole, so their wording and the order of the listed fields are fixed
  // here. In the last case seven values fill the record and "extra" is the eighth.
  const Case cases[] = {
      {R"({"title":"x","priority":1})",
       "unknown field `priority`, expected one of `member_id`, `title`, `instruction`, `due_at`, "
       "`acceptance_criteria`, `evidence_ids`, `dependencies`"},
      {R"({"title":"x","title":"y"})", "duplicate field `title`"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"dependencies":null})", "invalid type: null, expected a sequence"},
      {R"({"due_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"due_at":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"(["m","t","i",null,[],[],[],"extra"])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = json::read_text_as<Assignment>(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace server::office
