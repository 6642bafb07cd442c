/*
 * Pins the browser tool list and the argument check that guards each call. The definitions are
 * compared with a golden JSON file and then checked for order and hints. Tables of cases then run
 * JSON texts through validate(), or directly through the shared argument check with small handmade
 * schemas. The expected error texts are compared exactly, so a change of wording in either layer
 * fails here.
 */
#include "client/browser/tool_table.h"

#include "client/tool_arguments.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace client::browser {
namespace {

using common::json::Value;

// A text that does not parse records a failure but does not stop the test; the caller goes on with
// a default Value.
Value parse(const std::string& text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(BrowserToolTable, DefinitionsMatchTheGoldenListInSortedKeyOrder) {
  // The path is built from the QM_SOURCE_DIR macro, so the test does not depend on the directory
  // it is started from.
  std::ifstream file(std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser/tool_definitions.json");
  ASSERT_TRUE(file);
  std::stringstream golden;
  golden << file.rdbuf();
  const Value& definitions = tool_definitions();
  // Both sides go through the same canonical writer, so the layout of the golden file does not
  // matter. This comparison alone would not notice unsorted members in the definitions, which is
  // why the compact form is compared as well.
  EXPECT_EQ(common::json::write_canonical(definitions), common::json::write_canonical(parse(golden.str())));
  // Members are stored sorted already, so any writer lists them in key order.
  EXPECT_EQ(common::json::write_compact(definitions), common::json::write_canonical(definitions));
}

// Checks the facts that hold across the whole list, including that each listed name is also known
// to is_browser_tool(). As both lists have fifteen entries, a tool added to only one of them shows
// up here or in the golden comparison.
TEST(BrowserToolTable, FifteenToolsCloseLastFourReadOnly) {
  const auto& list = tool_definitions().as_array();
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list.back().find("name")->as_string(), "browser_close");
  std::vector<std::string> read_only;
  for (const auto& def : list) {
    EXPECT_TRUE(def.find("annotations")->find("openWorldHint")->as_bool());
    if (def.find("annotations")->find("readOnlyHint")->as_bool()) read_only.push_back(def.find("name")->as_string());
    EXPECT_TRUE(is_browser_tool(def.find("name")->as_string()));
  }
  // The expected names stand in table order, so moving a read-only tool in the table changes this
  // list too.
  EXPECT_EQ(read_only, (std::vector<std::string>{"browser_snapshot", "browser_list_tabs", "browser_wait_for",
                                                 "browser_extract_structured_data"}));
  // The connection entry's order differs: browser_close sits eighth there.
  EXPECT_EQ(allowed_tool_names[7], "browser_close");
  EXPECT_FALSE(is_browser_tool("browser_hover"));
}

// The arguments are a std::string and not a literal pointer because some cases are assembled at
// run time, such as the tab names of 80 and 81 characters.
struct ValidateCase {
  const char* tool;
  std::string arguments;
  const char* error;  // nullptr: accepted
};

TEST(BrowserToolTable, ValidateFollowsTheTableAndTheWaitRule) {
  // Limits are tried on both sides: 2000 pixels pass and 2001 fail, 80 characters pass and 81
  // fail, a timeout of 100 passes and 50 fails. The value 20.0 is refused although it is a whole
  // number, because an integer must be written as one.
  const ValidateCase cases[] = {
      {"browser_hover", "{}", "Unknown browser action."},
      {"browser_snapshot", "null", "Tool arguments must be an object."},
      {"browser_snapshot", "{}", nullptr},
      {"browser_snapshot", R"({"x":1})", "Unexpected tool argument; use only declared fields."},
      {"browser_navigate", "{}", "A required tool argument is missing."},
      {"browser_navigate", R"({"url":"ftp://x"})", nullptr},  // the URL rules are the driver's
      {"browser_navigate", R"({"url":7})", "Invalid value for tool argument 'url'."},
      {"browser_scroll", R"({"pixels":2000})", nullptr},
      {"browser_scroll", R"({"pixels":-2000})", nullptr},
      {"browser_scroll", R"({"pixels":2001})", "Invalid value for tool argument 'pixels'."},
      {"browser_scroll", R"({"pixels":20.0})", "Invalid value for tool argument 'pixels'."},
      {"browser_switch_tab", R"({"tab":")" + std::string(80, 'x') + R"("})", nullptr},
      {"browser_switch_tab", R"({"tab":")" + std::string(81, 'x') + R"("})", "Invalid value for tool argument 'tab'."},
      {"browser_switch_tab", R"({"tab":""})", "Invalid value for tool argument 'tab'."},
      {"browser_wait_for", R"({"ref":"r","state":"visible","timeout_ms":50})", "Invalid value for tool argument 'timeout_ms'."},
      {"browser_wait_for", R"({"ref":"r","state":"visible","timeout_ms":100})", nullptr},
      {"browser_wait_for", R"({"ref":"r","state":"visible","text":"x"})", "Supply text only when waiting for the text state."},
      {"browser_wait_for", R"({"ref":"r","state":"text"})", "Supply text only when waiting for the text state."},
      {"browser_wait_for", R"({"ref":"r","state":"text","text":"Done"})", nullptr},
      {"browser_wait_for", R"({"ref":"r","state":"hidden"})", "Invalid value for tool argument 'state'."},
      // Names are checked in byte order: "ref" before "state".
      {"browser_wait_for", R"({"state":"nope","ref":""})", "Invalid value for tool argument 'ref'."},
      {"browser_press_key", R"({"key":"Space"})", "Invalid value for tool argument 'key'."},
      {"browser_fill", R"({"ref":"r","text":""})", nullptr},
      {"browser_select_option", R"({"ref":"r"})", "A required tool argument is missing."},
      {"browser_extract_structured_data", "{}", nullptr},
  };
  for (const auto& c : cases) {
    auto result = validate(c.tool, parse(c.arguments));
    if (c.error) {
      // This must be an ASSERT: error() may not be read from a result that holds success, so the
      // test stops at the first case that is wrongly accepted.
      ASSERT_FALSE(result) << c.tool << " " << c.arguments;
      EXPECT_EQ(result.error(), c.error) << c.tool << " " << c.arguments;
    } else {
      // The message reads error() only when the call failed, since the streamed text is evaluated
      // just when the expectation does not hold but must still compile for both outcomes.
      EXPECT_TRUE(result) << c.tool << " " << c.arguments << ": " << (result ? "" : result.error());
    }
  }
}

TEST(BrowserToolTable, FillTextCountsCharactersNotBytes) {
  std::string emoji;
  // These four bytes form one character in UTF-8, so the text has 4096 characters in 16384 bytes.
  // It just fits the limit of 4096, and the single "x" added below makes 4097 and is refused.
  // Counting bytes or UTF-16 units would refuse the first text already.
  for (int i = 0; i < 4096; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(validate("browser_fill", parse(R"({"ref":"r","text":")" + emoji + R"("})")));
  EXPECT_FALSE(validate("browser_fill", parse(R"({"ref":"r","text":")" + emoji + R"(x"})")));
}

// A schema and arguments pair for the shared check; as above, a null error means that the
// arguments are accepted.
struct SchemaCase {
  const char* schema;
  const char* arguments;
  const char* error;
};

// The schema keywords the browser table relies on, through the shared argument check.
TEST(BrowserToolTable, ArgumentSubsetKeywords) {
  // Many of these schemas never come from the table and fix the edges of the check. A limit that
  // is not written as an integer is ignored, so minimum 0.5 lets -5 through and maxLength 1.0 lets
  // a long text through. An undeclared argument is reported before a missing one, and of two bad
  // values "a" is named before "b" whatever their order in the call. The integer
  // 9223372036854775808 is one more than a signed 64-bit value can hold, and an empty enum accepts
  // nothing.
  const SchemaCase cases[] = {
      {R"({"properties":{}})", "{}", nullptr},
      {R"({})", "{}", "Invalid native tool schema."},
      {R"({"properties":{"a":{"type":"string"}},"required":["a"]})", R"({"b":1})",
       "Unexpected tool argument; use only declared fields."},
      {R"({"properties":{"a":{"type":"string"}},"required":[1]})", R"({"a":"x"})", "A required tool argument is missing."},
      {R"({"properties":{"a":{"type":"integer"},"b":{"type":"integer"}}})", R"({"b":"x","a":"x"})",
       "Invalid value for tool argument 'a'."},
      {R"({"properties":{"a":{"type":"integer","minimum":0.5}}})", R"({"a":-5})", nullptr},
      {R"({"properties":{"a":{"type":"integer","minimum":0}}})", R"({"a":-5})", "Invalid value for tool argument 'a'."},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":9223372036854775808})", "Invalid value for tool argument 'a'."},
      {R"({"properties":{"a":{"type":"string","maxLength":1.0}}})", R"({"a":"long text"})", nullptr},
      {R"({"properties":{"a":{"type":"array"}}})", R"({"a":[]})", nullptr},
      {R"({"properties":{"a":{"type":"array"}}})", R"({"a":["x"]})", "Invalid value for tool argument 'a'."},
      {R"({"properties":{"a":{"type":"array","items":{"type":"boolean"},"maxItems":2}}})", R"({"a":[true,false,true]})",
       "Invalid value for tool argument 'a'."},
      {R"({"properties":{"a":{"type":"number"}}})", R"({"a":1})", "Invalid value for tool argument 'a'."},
      {R"({"properties":{"a":{"type":"object"}}})", R"({"a":{"any":[1]}})", nullptr},
      {R"({"properties":{"a":{"type":"string","enum":[]}}})", R"({"a":"x"})", "Invalid value for tool argument 'a'."},
  };
  for (const auto& c : cases) {
    // Calls the shared check directly, without the tool lookup and the wait rule, so failures here
    // point at the schema handling alone.
    auto result = tool_arguments::validate_arguments(parse(c.schema), parse(c.arguments));
    if (c.error) {
      ASSERT_FALSE(result) << c.schema << " " << c.arguments;
      EXPECT_EQ(result.error(), c.error) << c.schema << " " << c.arguments;
    } else {
      EXPECT_TRUE(result) << c.schema << " " << c.arguments;
    }
  }
}

}  // namespace
}  // namespace client::browser
