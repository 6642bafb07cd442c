/*
 * Runs tables of JSON texts through the argument check and compares the results with exact
 * expectations. The first test covers whole argument objects, where several things can be wrong at
 * once and the reported failure shows which check runs first. The second covers single values
 * against one property schema, with a plain yes or no. Schemas and values are both parsed from
 * text, so numbers such as 3 and 3.0 reach the check in the kind the JSON reader gives them.
 */
#include "client/tool_arguments.h"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace json = common::json;
using client::tool_arguments::valid_value;
using client::tool_arguments::validate_arguments;

// A text that does not parse is recorded as a failure and replaced by a default Value, so the
// remaining cases still run. EXPECT is used because ASSERT cannot return from a function that
// yields a value.
json::Value read(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

constexpr const char* ok = "";
// The sentences are written out again here so that a changed wording in the validator fails the
// test.
constexpr const char* not_object = "Tool arguments must be an object.";
constexpr const char* bad_schema = "Invalid native tool schema.";
constexpr const char* undeclared = "Unexpected tool argument; use only declared fields.";
constexpr const char* missing = "A required tool argument is missing.";

// The order under test is: arguments are an object, the schema has a "properties" object, names
// are declared, required names are present, values are valid.
TEST(ValidateArguments, CheckOrderAndTexts) {
  // Must outlive the table, which keeps just a pointer to its characters. As "a" alone is
  // required, {"zzz":1} breaks two rules at once and shows that the undeclared name is reported
  // first.
  const std::string two = R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a"]})";
  struct Case {
    // A "required" that is not an array is ignored, but an entry in it that is not a string, as in
    // [1], can never be met and counts as missing.
    const char* schema;
    // Where two values are wrong, the name that sorts first is reported: "B" is byte 0x42 and
    // comes before "a" at 0x61, although the request gave "a" first.
    const char* arguments;
    std::string failure;  // empty: accepted
  } cases[] = {
      {R"({"properties":{}})", "{}", ok},
      {R"({"properties":{}})", "[]", not_object},
      {R"({"properties":{}})", "null", not_object},
      // The arguments are looked at before the schema.
      {"null", "null", not_object},
      {"null", "{}", bad_schema},
      {"{}", "{}", bad_schema},
      {R"({"properties":[]})", "{}", bad_schema},
      {R"({"type":"object"})", "{}", bad_schema},
      // Every name is checked before any required one.
      {two.c_str(), R"({"zzz":1})", undeclared},
      {two.c_str(), R"({"b":"x"})", missing},
      {two.c_str(), R"({"a":"x"})", ok},
      {R"({"properties":{"a":{"type":"string"}},"required":[1]})", R"({"a":"x"})", missing},
      {R"({"properties":{"a":{"type":"string"}},"required":[]})", "{}", ok},
      {R"({"properties":{"a":{"type":"string"}},"required":"a"})", "{}", ok},
      // Values in byte order of the names, not request order.
      {R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})", R"({"b":1,"a":2})",
       "Invalid value for tool argument 'a'."},
      {R"({"properties":{"B":{"type":"string"},"a":{"type":"string"}}})", R"({"a":2,"B":1})",
       "Invalid value for tool argument 'B'."},
      {R"({"properties":{"a":{"type":"string"},"b":{"type":"integer"}}})", R"({"b":"x","a":"y"})",
       "Invalid value for tool argument 'b'."},
      // Undeclared members of the schema itself are not read.
      {R"({"type":"object","additionalProperties":true,"properties":{"a":{"type":"object"}}})",
       R"({"a":{"anything":[1,{"x":null}]}})", ok},
  };
  for (const auto& c : cases) {
    auto checked = validate_arguments(read(c.schema), read(c.arguments));
    if (c.failure.empty()) {
      // Reading `error()` here is fine although success is expected: the streamed message is
      // evaluated only when the check fails.
      EXPECT_TRUE(checked) << c.schema << " " << c.arguments << ": " << checked.error();
    } else {
      // ASSERT stops the test here because the next line reads `error()`, which requires a failed
      // result.
      ASSERT_FALSE(checked) << c.schema << " " << c.arguments;
      EXPECT_EQ(checked.error(), c.failure) << c.schema << " " << c.arguments;
    }
  }
}

TEST(ValidValue, TypesBoundsItemsAndEnum) {
  struct Case {
    // A bound of the wrong kind is ignored and does not refuse the value: maxLength 10.0, -1 and
    // "2" all let longer strings through, and a maximum of 18446744073709551615 lies outside the
    // signed range. An "enum" that is not an array is ignored likewise, while an empty array
    // allows nothing.
    const char* property;
    // JSON text, so a string carries its own escaped quotes. 9223372036854775808 is one above the
    // largest signed 64-bit integer, which makes it the smallest positive integer refused for its
    // range.
    const char* value;
    bool valid;
  } cases[] = {
      // Lengths count scalar values: four emoji are 16 bytes but 4 characters.
      {R"({"type":"string","maxLength":4})", "\"\U0001F600\U0001F600\U0001F600\U0001F600\"", true},
      {R"({"type":"string","maxLength":4})", "\"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\"", false},
      {R"({"type":"string","minLength":2})", "\"\u00e9\"", false},
      {R"({"type":"string","minLength":1,"maxLength":1})", "\"\u00e9\"", true},
      {R"({"type":"string","maxLength":10.0})", "\"far longer than ten\"", true},
      {R"({"type":"string","maxLength":-1})", "\"x\"", true},
      {R"({"type":"string","maxLength":"2"})", "\"xyz\"", true},
      {R"({"type":"string"})", "5", false},
      // Integers: only integral numbers in the signed 64-bit range.
      {R"({"type":"integer"})", "3", true},
      {R"({"type":"integer"})", "3.0", false},
      {R"({"type":"integer"})", "5e0", false},
      {R"({"type":"integer"})", "-9223372036854775808", true},
      {R"({"type":"integer"})", "9223372036854775807", true},
      {R"({"type":"integer"})", "9223372036854775808", false},
      {R"({"type":"integer"})", "\"3\"", false},
      {R"({"type":"integer","minimum":0})", "-5", false},
      {R"({"type":"integer","minimum":0.5})", "-5", true},
      {R"({"type":"integer","maximum":10})", "10", true},
      {R"({"type":"integer","maximum":10})", "11", false},
      {R"({"type":"integer","maximum":18446744073709551615})", "9223372036854775807", true},
      {R"({"type":"integer","minimum":-3})", "-3", true},
      {R"({"type":"boolean"})", "false", true},
      {R"({"type":"boolean"})", "0", false},
      // Arrays: bounds, then every element; a missing "items" lets only [] through.
      {R"({"type":"array"})", "[]", true},
      {R"({"type":"array"})", "[\"a\"]", false},
      {R"({"type":"array","items":{"type":"string"},"maxItems":2})", "[\"a\",\"b\"]", true},
      {R"({"type":"array","items":{"type":"string"},"maxItems":2})", "[\"a\",\"b\",\"c\"]", false},
      {R"({"type":"array","items":{"type":"string"},"minItems":1})", "[]", false},
      {R"({"type":"array","items":{"type":"string"}})", "[\"a\",1]", false},
      {R"({"type":"array","items":{"type":"array","items":{"type":"integer","maximum":3}}})", "[[1,2],[3]]", true},
      {R"({"type":"array","items":{"type":"array","items":{"type":"integer","maximum":3}}})", "[[1,2],[4]]", false},
      {R"({"type":"object"})", R"({"a":[1],"b":null})", true},
      {R"({"type":"object"})", "[]", false},
      // Types the subset does not know refuse every value.
      {R"({"type":"number"})", "1.5", false},
      {R"({"type":"number"})", "1", false},
      {R"({"type":"null"})", "null", false},
      {R"({"type":["string","null"]})", "\"x\"", false},
      {R"({})", "\"x\"", false},
      // Enum: after the type, kind-strict.
      {R"({"type":"string","enum":["day","week"]})", "\"day\"", true},
      {R"({"type":"string","enum":["day","week"]})", "\"once\"", false},
      {R"({"type":"string","enum":[]})", "\"day\"", false},
      {R"({"type":"string","enum":"day"})", "\"once\"", true},
      {R"({"type":"integer","enum":[1.0,2.0]})", "1", false},
      {R"({"type":"integer","enum":[1,2]})", "2", true},
      {R"({"type":"object","enum":[{"a":1,"b":[true]}]})", R"({"b":[true],"a":1})", true},
      {R"({"type":"object","enum":[{"a":1,"b":[true]}]})", R"({"b":[true],"a":1.0})", false},
      {R"({"type":"object","enum":[{"a":1}]})", R"({"a":1,"c":1})", false},
      {R"({"type":"array","items":{"type":"integer"},"enum":[[1,2]]})", "[2,1]", false},
  };
  for (const auto& c : cases) {
    // Both texts are printed on a mismatch, since the table has no names for its cases.
    EXPECT_EQ(valid_value(read(c.property), read(c.value)), c.valid) << c.property << " " << c.value;
  }
}

}  // namespace
