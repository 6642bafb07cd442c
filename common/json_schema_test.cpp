/*
 * Checks the schema compiler and validator against a conformance suite read from disk, against
 * tables of small inline schemas, and against values built in code that are larger or deeper than
 * is handy to write as text. Most checks parse a schema, compile it and compare the outcome with
 * an expected one; the equality tests skip compilation and call the comparison directly. The suite
 * run sorts its groups into those that must pass, those that must be refused and those left out,
 * then pins the totals so that no group can change sides unnoticed.
 */
#include "common/json_schema.h"

#include "common/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace json = common::json;
namespace schema = common::json_schema;

namespace {

// A text that does not parse records a failure and yields a default value, so the test goes on and
// reports its remaining cases. The text is printed to identify the bad entry.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// Binary mode keeps the bytes as stored, without newline translation. A file that cannot be opened
// gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The verdict of one schema text on one data text: "valid", "invalid" or "refused".
std::string verdict(std::string_view schema_text, std::string_view data_text) {
  // The data text is parsed only after the schema has compiled, so "refused" says nothing about
  // the data.
  auto compiled = schema::compile(parsed(schema_text));
  if (!compiled) return "refused";
  return compiled->valid(parsed(data_text)) ? "valid" : "invalid";
}

}  // namespace

// The JSON-Schema-Test-Suite, draft 2020-12 (tests/data/json-schema-2020-12): the groups of the
// supported keywords run case by case; every group that needs a keyword this validator lacks must
// be refused when it is compiled, never validated with that keyword ignored.
TEST(JsonSchemaSuite, SupportedGroupsPassAndTheRestAreRefused) {
  // QM_SOURCE_DIR has to name the root of the source tree; the suite's directory is built below
  // it, and all file names in the lists are relative to that directory.
  const std::filesystem::path dir =
      std::filesystem::path(QM_SOURCE_DIR) / "tests" / "data" / "json-schema-2020-12" / "draft2020-12";
  // Files whose groups are taken, less the groups named below.
  const std::set<std::string> taken_files = {
      "additionalProperties.json", "allOf.json", "boolean_schema.json", "const.json",
      "default.json", "enum.json", "if-then-else.json", "infinite-loop-detection.json",
      "items.json", "maxItems.json", "maxLength.json", "maxProperties.json", "maximum.json",
      "minItems.json", "minLength.json", "minProperties.json", "minimum.json", "oneOf.json",
      "pattern.json", "properties.json", "propertyNames.json", "ref.json", "required.json",
      "type.json", "uniqueItems.json", "optional/bignum.json", "optional/no-schema.json",
  };
  // Groups of those files that use a keyword (or a reference form) outside the supported set:
  // each must be refused at compile time.
  const std::set<std::pair<std::string, std::string>> refused_groups = {
      {"additionalProperties.json", "additionalProperties being false does not allow other properties"},
      {"additionalProperties.json", "non-ASCII pattern with additionalProperties"},
      {"additionalProperties.json", "dependentSchemas with additionalProperties"},
      {"allOf.json", "allOf combined with anyOf, oneOf"},
      {"if-then-else.json", "if and then without else"},
      {"if-then-else.json", "if and else without then"},
      {"if-then-else.json", "validate against correct branch, then vs else"},
      {"if-then-else.json", "non-interference across combined schemas"},
      {"items.json", "items and subitems"},
      {"items.json", "prefixItems with no additional items allowed"},
      {"items.json", "items does not look in applicators, valid case"},
      {"items.json", "prefixItems validation adjusts the starting index for items"},
      {"items.json", "items with heterogeneous array"},
      {"properties.json", "properties, patternProperties, additionalProperties interaction"},
      {"uniqueItems.json", "uniqueItems with an array of items"},
      {"uniqueItems.json", "uniqueItems with an array of items and additionalItems=false"},
      {"uniqueItems.json", "uniqueItems=false with an array of items"},
      {"uniqueItems.json", "uniqueItems=false with an array of items and additionalItems=false"},
      {"optional/bignum.json", "float comparison with high precision"},
      {"optional/bignum.json", "float comparison with high precision on negative numbers"},
      {"ref.json", "relative pointer ref to array"},
      {"ref.json", "remote ref, containing refs itself"},
      {"ref.json", "Recursive references between schemas"},
      {"ref.json", "ref creates new scope when adjacent to keywords"},
      {"ref.json", "refs with relative uris and defs"},
      {"ref.json", "relative refs with absolute uris and defs"},
      {"ref.json", "$id must be resolved against nearest parent, not just immediate parent"},
      {"ref.json", "order of evaluation: $id and $ref"},
      {"ref.json", "order of evaluation: $id and $anchor and $ref"},
      {"ref.json", "order of evaluation: $id and $ref on nested schema"},
      {"ref.json", "simple URN base URI with $ref via the URN"},
      {"ref.json", "URN base URI with URN and JSON pointer ref"},
      {"ref.json", "URN base URI with URN and anchor ref"},
      {"ref.json", "URN ref with nested pointer ref"},
      {"ref.json", "ref to if"},
      {"ref.json", "ref to then"},
      {"ref.json", "ref to else"},
      {"ref.json", "ref with absolute-path-reference"},
  };
  // Taken-file groups left out although they compile: "\p{...}" needs a Unicode-aware engine.
  const std::set<std::pair<std::string, std::string>> skipped_groups = {
      {"pattern.json", "pattern with Unicode property escape requires unicode mode"},
  };
  // Optional files run beside those, counted apart: references into words that are no keyword,
  // and patterns over characters outside the Basic Multilingual Plane.
  const std::set<std::string> extra_files = {
      "optional/refOfUnknownKeyword.json", "optional/non-bmp-regex.json",
  };
  // Optional files whose groups use only supported keywords but test what this validator does
  // not promise (Unicode white space and "\c" escapes in patterns, the old "dependencies"
  // keyword): they compile and are not run.
  const std::set<std::string> optional_compiling_files = {
      "optional/ecmascript-regex.json", "optional/dependencies-compatibility.json",
  };

  // Taken and extra files are counted apart, so a change in one total points at the set of files
  // that moved.
  std::size_t groups_run = 0, cases_run = 0, extra_groups = 0, extra_cases = 0, files = 0;
  // Deviations are collected and reported at the end, so one run shows them all and not just the
  // first.
  std::vector<std::string> faults;
  // Holds the file and description of each group met, to prove later that the entries of
  // refused_groups still exist in the suite.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    // Relative with forward slashes on any platform, so that it matches list entries such as
    // "optional/bignum.json".
    const std::string file = std::filesystem::relative(entry.path(), dir).generic_string();
    auto groups = json::parse(read_file(entry.path()));
    // Stops the whole test on a file that does not parse to an array, since the loops below would
    // have nothing sound to work on.
    ASSERT_TRUE(groups && groups->is_array()) << file;
    ++files;
    for (const json::Value& group : groups->as_array()) {
      // The lookups here are dereferenced without a test and rely on the suite's format, in which
      // a group has "description", "schema" and "tests".
      const std::string description = group.find("description")->as_string();
      const std::pair<std::string, std::string> name{file, description};
      seen.insert(name);
      // Compiled before the group is sorted, because a refusal is the expected result for some
      // groups and a fault for others.
      auto compiled = schema::compile(*group.find("schema"));
      const bool extra = extra_files.contains(file);
      // Extra files are taken whole. A group from a taken file counts only if neither the refused
      // nor the skipped list names it, by file and description together, as one description could
      // occur in several files.
      const bool taken = extra || (taken_files.contains(file) && !refused_groups.contains(name) &&
                                   !skipped_groups.contains(name));
      if (skipped_groups.contains(name)) continue;
      // Covers the groups in refused_groups and all groups of files that no list mentions, so a
      // file newly added to the suite is expected to be refused until it is listed. Only the
      // optional compiling files may compile here without a fault.
      if (!taken) {
        if (compiled && !optional_compiling_files.contains(file))
          faults.push_back(file + " | " + description + ": compiled, should be refused");
        continue;
      }
      if (!compiled) {
        // The extra files also hold groups of unsupported keywords; the counts below pin which run.
        if (!extra) faults.push_back(file + " | " + description + ": refused: " + compiled.error());
        continue;
      }
      // The conditional yields the counter itself and not a copy, so one increment serves both
      // sets.
      ++(extra ? extra_groups : groups_run);
      for (const json::Value& test : group.find("tests")->as_array()) {
        ++(extra ? extra_cases : cases_run);
        // Both answers are tested: accepting data the suite calls invalid is as much a fault as
        // rejecting valid data.
        const bool want = test.find("valid")->as_bool();
        if (compiled->valid(*test.find("data")) != want)
          faults.push_back(file + " | " + description + " | " + test.find("description")->as_string() +
                           ": expected " + (want ? "valid" : "invalid"));
      }
    }
  }
  // An entry that matches no group, for instance after a description was reworded, fails here and
  // does not linger unused.
  for (const auto& listed : refused_groups) EXPECT_TRUE(seen.contains(listed)) << listed.second;
  // Exact totals catch what the fault list cannot: a missing file, or an extra group that begins
  // to be refused, which the loop passes over without a fault. Updating the suite or supporting
  // another keyword means counting again.
  EXPECT_EQ(files, 80u);
  EXPECT_EQ(groups_run, 151u);
  EXPECT_EQ(cases_run, 530u);
  EXPECT_EQ(extra_groups, 6u);
  EXPECT_EQ(extra_cases, 17u);
  for (const std::string& f : faults) ADD_FAILURE() << f;
}

// Keyword values are checked as the draft's meta-schema says, and what the validator cannot do
// is refused rather than ignored.
TEST(JsonSchemaCompile, RefusesWhatItCannotHonour) {
  // Each text is meant to fail for one reason, so that a lost check shows up as that single entry.
  // In the "#/const" entry the pointer does lead to a value, but that value is the number 1, which
  // is no schema. The nested "anyOf" sits in a definition that nothing refers to, and still
  // refuses the whole schema.
  const std::vector<std::string> refused = {
      R"(42)", R"("string")", R"(null)", R"([])",
      R"({"minLength": -1})", R"({"maxLength": 1.5})", R"({"minItems": "1"})",
      R"({"maxProperties": true})", R"({"required": [1]})", R"({"required": ["a", "a"]})",
      R"({"required": "a"})", R"({"enum": {}})", R"({"type": "float"})", R"({"type": []})",
      R"({"type": ["string", "string"]})", R"({"type": 1})", R"({"minimum": "1"})",
      R"({"maximum": null})", R"({"uniqueItems": 1})", R"({"pattern": 5})", R"({"pattern": "("})",
      R"({"oneOf": []})", R"({"allOf": {}})", R"({"properties": []})", R"({"properties": {"a": 1}})",
      R"({"items": [{}]})", R"({"additionalProperties": 0})", R"({"if": "x"})",
      R"({"$defs": []})", R"({"$defs": {"a": 3}})", R"({"title": 1})", R"({"deprecated": "no"})",
      R"({"examples": 1})",
      // unimplemented keywords, also where only a reference reaches them
      R"({"anyOf": [{}]})", R"({"not": {}})", R"({"format": "email"})", R"({"prefixItems": [{}]})",
      R"({"patternProperties": {}})", R"({"contains": {}})", R"({"multipleOf": 2})",
      R"({"exclusiveMinimum": 0})", R"({"dependentRequired": {}})", R"({"unevaluatedProperties": false})",
      R"({"$anchor": "a"})", R"({"$dynamicRef": "#a"})", R"({"contentMediaType": "text/plain"})",
      R"({"properties": {"a": {"$defs": {"b": {"anyOf": [{}]}}}}})",
      // references outside the document, to anchors, to nothing
      R"({"$ref": "other.json"})", R"({"$ref": "#a"})", R"({"$ref": "#/$defs/missing"})",
      R"({"$ref": "#/$defs/a~2"})", R"({"$ref": "#/%zz"})", R"({"$ref": 1})",
      R"({"$ref": "#/const", "const": 1})",
      R"({"$id": "https://example.com/s", "$ref": "https://example.com/s#/$defs/a", "$defs": {"a": {}}})",
      // identifiers and dialects
      R"({"properties": {"a": {"$id": "https://example.com/a"}}})", R"({"$id": "https://e.com/s#frag"})",
      R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
      R"({"properties": {"a": {"$schema": "https://json-schema.org/draft/2020-12/schema"}}})",
      // reference cycles that read no data
      R"({"$ref": "#"})", R"({"allOf": [{"$ref": "#"}]})",
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"oneOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})",
      R"({"$defs": {"a": {"if": {"$ref": "#/$defs/a"}}}})",
  };
  for (const std::string& text : refused) {
    auto compiled = schema::compile(parsed(text));
    EXPECT_FALSE(compiled.has_value()) << text;
    // The message exists only on a refusal, so it is read only then; each refusal is expected to
    // be a full sentence with a full stop.
    if (!compiled) {
      EXPECT_TRUE(compiled.error().ends_with(".")) << compiled.error();
    }
  }
  // Near neighbours of the refused texts, which show where the line runs: 2.0 passes as a length
  // where 1.5 does not, empty "enum" and "required" lists are allowed, and words that are no
  // keyword may hold anything. The recursive entries pass because "properties", "items" and
  // "propertyNames" step to another value before the reference comes round. Two references to one
  // definition are sharing, not a loop.
  const std::vector<std::string> accepted = {
      R"(true)", R"(false)", R"({})", R"({"maxLength": 2.0})", R"({"minItems": 0})",
      R"({"enum": []})", R"({"required": []})", R"({"type": ["string", "null"]})",
      R"({"$id": "https://example.com/s", "$schema": "https://json-schema.org/draft/2020-12/schema"})",
      R"({"$id": "https://example.com/s#"})", R"({"unknownWord": {"anyOf": 1}, "definitions": 1})",
      R"({"properties": {"next": {"$ref": "#"}}})", R"({"items": {"$ref": "#"}})",
      R"({"propertyNames": {"$ref": "#"}})",
      R"({"$ref": "#/$defs/a", "$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"type": "string"}}})",
      R"({"allOf": [{"$ref": "#/$defs/a"}, {"$ref": "#/$defs/a"}], "$defs": {"a": {}}})",
      R"({"title": "t", "description": "d", "$comment": "c", "default": 1, "examples": [],
          "deprecated": false, "readOnly": true, "writeOnly": false})",
  };
  for (const std::string& text : accepted) {
    auto compiled = schema::compile(parsed(text));
    // The error is added to the output only for a refusal, as a compiled result has none to read.
    EXPECT_TRUE(compiled.has_value()) << text << ": " << (compiled ? "" : compiled.error());
  }
}

// Lengths in scalar values, integers by value, exact comparison of numbers of every form, and
// patterns that search rather than match.
TEST(JsonSchemaValidate, ValueRules) {
  // Schema and data are JSON texts, and the last field is compared with the word that verdict
  // returns. A schema that fails to compile gives "refused" and so fails its row.
  struct Case {
    std::string schema, data, want;
  };
  // Byte escapes tell scalars from bytes: C3 A9 is one scalar in two bytes and F0 9F 92 A9 is one
  // in four, so the latter has length 1 and fails a "minLength" of 2. The values around
  // 9007199254740992 (2^53) catch rounding, as 2^53 + 1 has no exact double, and
  // 18446744073709551616.0 is one past the largest unsigned integer. Rows with data of another
  // type, such as "minimum" on a string, show that a keyword ignores values it does not concern.
  const std::vector<Case> cases = {
      {R"({"maxLength": 2})", "\"\xC3\xA9\xC3\xA9\"", "valid"},
      {R"({"maxLength": 2})", "\"\xC3\xA9\xC3\xA9\xC3\xA9\"", "invalid"},
      {R"({"minLength": 2})", "\"\xF0\x9F\x92\xA9\"", "invalid"},
      {R"({"minLength": 1, "maxLength": 1})", "\"\xF0\x9F\x92\xA9\"", "valid"},
      {R"({"type": "integer"})", "1.0", "valid"},
      {R"({"type": "integer"})", "-0.0", "valid"},
      {R"({"type": "integer"})", "1e300", "valid"},
      {R"({"type": "integer"})", "1.5", "invalid"},
      {R"({"type": "integer"})", "18446744073709551615", "valid"},
      {R"({"type": "number"})", "\"1\"", "invalid"},
      {R"({"type": ["null", "boolean"]})", "false", "valid"},
      {R"({"type": ["null", "boolean"]})", "0", "invalid"},
      {R"({"const": 9007199254740992})", "9007199254740993", "invalid"},
      {R"({"const": 9007199254740993})", "9007199254740992.0", "invalid"},
      {R"({"const": 9007199254740992})", "9007199254740992.0", "valid"},
      {R"({"const": 1})", "1.0", "valid"},
      {R"({"const": 1})", "true", "invalid"},
      {R"({"const": {"a": [1, {"b": null}]}})", R"({"a": [1.0, {"b": null}]})", "valid"},
      {R"({"const": {"a": 1, "b": 2}})", R"({"b": 2, "a": 1})", "valid"},
      {R"({"const": {"a": 1}})", R"({"a": 1, "b": 2})", "invalid"},
      {R"({"enum": [[0], "x"]})", "[false]", "invalid"},
      {R"({"enum": [[0], "x"]})", "[-0.0]", "valid"},
      {R"({"maximum": 9007199254740992})", "9007199254740993", "invalid"},
      {R"({"maximum": 9007199254740992})", "9007199254740992.0", "valid"},
      {R"({"maximum": 9007199254740992.0})", "9007199254740993", "invalid"},
      {R"({"minimum": 18446744073709551615})", "18446744073709551615", "valid"},
      {R"({"maximum": 18446744073709551615})", "18446744073709551616.0", "invalid"},
      {R"({"minimum": -9223372036854775808})", "-9223372036854775808", "valid"},
      {R"({"minimum": -9223372036854775807})", "-9223372036854775808", "invalid"},
      {R"({"minimum": 0.5})", "0", "invalid"},
      {R"({"minimum": 0.5})", "1", "valid"},
      {R"({"maximum": -0.5})", "-1", "valid"},
      {R"({"maximum": -0.5})", "0", "invalid"},
      {R"({"minimum": 5})", "\"1\"", "valid"},
      {R"({"pattern": "b"})", "\"abc\"", "valid"},
      {R"({"pattern": "^b"})", "\"abc\"", "invalid"},
      {R"({"pattern": "^.$"})", "\"\xC3\xA9\"", "valid"},
      {R"({"pattern": "^[^/]"})", "\"\xE2\x82\xAC/\"", "valid"},
      {R"({"pattern": "^https://"})", "\"http://x\"", "invalid"},
      {R"({"pattern": "^a"})", "5", "valid"},
      {R"({"uniqueItems": true})", "[1, 1.0]", "invalid"},
      {R"({"uniqueItems": true})", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])", "invalid"},
      {R"({"uniqueItems": true})", "[1, true, \"1\", [1], {\"1\": 1}]", "valid"},
      {R"({"minProperties": 1, "maxProperties": 1})", "{}", "invalid"},
      {R"({"propertyNames": {"maxLength": 1}})", R"({"ab": 1})", "invalid"},
      {R"({"properties": {"a": {"type": "string"}}, "additionalProperties": false})", R"({"a": "x"})", "valid"},
      {R"({"properties": {"a": {"type": "string"}}, "additionalProperties": false})", R"({"a": "x", "b": 1})", "invalid"},
      {R"({"required": ["a"]})", R"({"b": 1})", "invalid"},
      {R"({"required": ["a"]})", R"([1])", "valid"},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 2}]})", "1", "valid"},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 2}]})", "3", "invalid"},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 2}]})", "1.5", "invalid"},
      {R"({"if": {"const": 1}, "then": {"type": "integer"}, "else": {"type": "string"}})", "1.0", "valid"},
      {R"({"if": {"const": 1}, "then": {"type": "integer"}, "else": {"type": "string"}})", "2", "invalid"},
      {R"({"if": {"const": 1}, "then": false})", "1", "invalid"},
      {R"({"if": false})", "1", "valid"},
      {R"({"properties": {"next": {"$ref": "#"}}, "required": ["v"]})", R"({"v": 1, "next": {"v": 2, "next": {}}})", "invalid"},
      {R"({"properties": {"next": {"$ref": "#"}}, "required": ["v"]})", R"({"v": 1, "next": {"v": 2}})", "valid"},
      {R"({"$defs": {"a~b/c%": {"type": "null"}}, "$ref": "#/$defs/a~0b~1c%25"})", "null", "valid"},
      {R"({"$defs": {"a~b/c%": {"type": "null"}}, "$ref": "#/$defs/a~0b~1c%25"})", "0", "invalid"},
      {R"({"allOf": [{"type": "string"}, {"maxLength": 1}]})", "\"ab\"", "invalid"},
      // "#/properties" is the object of property schemas, not the schema named "" inside it
      {R"({"properties": {"": {"type": "string"}}, "allOf": [{"$ref": "#/properties"}]})", "5", "valid"},
      {R"({"properties": {"": {"type": "string"}}, "allOf": [{"$ref": "#/properties/"}]})", "5", "invalid"},
      {R"({"items": {"minimum": 0}, "minItems": 1, "maxItems": 2})", "[0, 1]", "valid"},
      {R"({"items": {"minimum": 0}, "minItems": 1, "maxItems": 2})", "[0, -1]", "invalid"},
      {R"({"items": {"minimum": 0}, "minItems": 1, "maxItems": 2})", "[]", "invalid"},
      {R"({"items": {"minimum": 0}, "minItems": 1, "maxItems": 2})", "[1, 2, 3]", "invalid"},
  };
  // The row's schema and data are printed on a mismatch, since the table has no row names.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.schema, c.data), c.want) << c.schema << " on " << c.data;
}

// Hostile data gets an answer, never a crash: long texts stop short of the regular expression
// engine, and deep data stops at the evaluation limit.
TEST(JsonSchemaValidate, LimitsAnswerInvalid) {
  // The text of sevens below matches this pattern at any length above zero, so a negative answer
  // can come only from the length limit.
  auto digits = schema::compile(parsed(R"({"pattern": "^[0-9]+$"})"));
  ASSERT_TRUE(digits);
  // The limit is inclusive: 4096 characters are still matched and 4097 are not.
  EXPECT_TRUE(digits->valid(json::Value(std::string(schema::pattern_text_limit, '7'))));
  EXPECT_FALSE(digits->valid(json::Value(std::string(schema::pattern_text_limit + 1, '7'))));
  EXPECT_FALSE(digits->valid(json::Value(std::string(1'000'000, '7'))));

  // A schema that refers to itself through "items" accepts arrays nested in arrays, so only the
  // depth of the data decides the outcome.
  auto nested = schema::compile(parsed(R"({"items": {"$ref": "#"}})"));
  ASSERT_TRUE(nested);
  // Wraps from the inside out by moving, without recursion. The loop starts at 1 because the
  // innermost empty array is already one level: deep(1) gives [] and deep(3) gives [[[]]].
  auto deep = [](std::size_t levels) {
    json::Value v = json::Value::array();
    for (std::size_t i = 1; i < levels; ++i) {
      json::Value outer = json::Value::array();
      outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  // A schema built in code may nest deeper than any parsed text; compiling it stops at a limit.
  auto nested_items = [](std::size_t levels) {
    // Starts from an empty schema and wraps it in "items" the given number of times, so the
    // innermost schema is compiled at a depth equal to that number.
    json::Value v = json::Value::object();
    for (std::size_t i = 0; i < levels; ++i) {
      json::Value outer = json::Value::object();
      outer.add("items", std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  // 200 is below the compiler's limit of 256 nested schemas, so this one compiles. The next stops
  // at depth 257, long before the innermost schema is reached.
  EXPECT_TRUE(schema::compile(nested_items(200)));
  EXPECT_FALSE(schema::compile(nested_items(100'000)));

  // Each level of data takes two applications here: the items schema and its reference.
  EXPECT_TRUE(nested->valid(deep(100)));
  // The array at level k is judged by the root schema at depth 2(k - 1). A hundred levels end at
  // depth 198, under the limit of 512; 257 levels would end exactly at 512, and one more would
  // pass it.
  EXPECT_FALSE(nested->valid(deep(100'000)));
}

// One compiled schema serves many threads at once, and copies share it.
TEST(JsonSchemaValidate, SharedAcrossThreads) {
  auto compiled = schema::compile(parsed(
      R"({"type": "object", "properties": {"id": {"pattern": "^[a-z]+$", "maxLength": 8}}, "required": ["id"]})"));
  ASSERT_TRUE(compiled);
  // Both values are constant and shared by reference among the threads, like the result list; the
  // joins below keep them alive for as long as they are used.
  const json::Value good = parsed(R"({"id": "abc"})");
  // Capital letters fail the pattern, while the length and the required member are in order, so
  // the regular expression itself has to run in each thread.
  const json::Value bad = parsed(R"({"id": "ABC"})");
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write the same element. The element type is int because
  // vector<bool> packs neighbours into shared words, which would make the writes race.
  std::vector<int> agreed(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t, copy = *compiled] {
      // Adds 1 only when the good value passes and the bad one fails in the same round, so a
      // single wrong answer leaves the total below 200.
      for (int i = 0; i < 200; ++i) agreed[t] += copy.valid(good) && !copy.valid(bad);
    });
  // The counts are read only after all threads have been joined, which makes their writes visible
  // here.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(agreed[t], 200) << t;
}

// Calls the comparison directly, without a schema around it, over numbers of different forms,
// values of different kinds, and nested values.
TEST(JsonSchemaEqual, ByValueAcrossNumberForms) {
  EXPECT_TRUE(schema::equal(parsed("1"), parsed("1.0")));
  EXPECT_TRUE(schema::equal(parsed("-1"), parsed("-1.0")));
  // Converted to double, the integer would round to 9007199254740992 and the two would look equal.
  // The next line does the same at the top of the unsigned range, where 2^64 - 1 would round up to
  // 2^64.
  EXPECT_FALSE(schema::equal(parsed("9007199254740993"), parsed("9007199254740992.0")));
  EXPECT_FALSE(schema::equal(parsed("18446744073709551615"), parsed("18446744073709551616.0")));
  // False is not the number 0, and null is not an empty object: apart from numbers, values of
  // different kinds are unequal.
  EXPECT_FALSE(schema::equal(parsed("0"), parsed("false")));
  EXPECT_FALSE(schema::equal(parsed("null"), parsed("{}")));
  // Member order is ignored and the number inside the nested array still compares by value.
  EXPECT_TRUE(schema::equal(parsed(R"({"a": [1, {}], "b": "x"})"), parsed(R"({"b": "x", "a": [1.0, {}]})")));
  // The same two elements in another order make a different array, unlike the members of an
  // object.
  EXPECT_FALSE(schema::equal(parsed(R"({"a": [1, {}]})"), parsed(R"({"a": [{}, 1]})")));
  // Equal member counts and equal values under different names, so only the lookup by name can
  // tell the two apart.
  EXPECT_FALSE(schema::equal(parsed(R"({"a": 1})"), parsed(R"({"b": 1})")));
}
