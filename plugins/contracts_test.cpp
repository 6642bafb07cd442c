/*
 * Checks how contract records are read from JSON and written back, starting mostly from one valid
 * manifest text. The table tests parse that manifest or its action, change one member with
 * edited(), read the result as a record and compare the outcome as a string. The other tests
 * follow values through writing and rereading, the array forms, error positions and text that
 * cannot be written. Error texts are compared whole, so a change to the JSON reader's wording, or
 * to the names or order in a field table, shows up here.
 */
#include "plugins/contracts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace json = common::json;
namespace contracts = quillmarsh_plugins::contracts;
using quillmarsh_plugins::Effect;
using quillmarsh_plugins::HttpBody;
using quillmarsh_plugins::HttpBodyJson;
using quillmarsh_plugins::HttpBodyNone;
using quillmarsh_plugins::HttpOperation;
using quillmarsh_plugins::HttpResponseMode;
using quillmarsh_plugins::PluginAction;
using quillmarsh_plugins::PluginManifest;
using quillmarsh_plugins::PluginType;

// Used both inside manifest_text() and alone as the base of ActionReaderTable, so an edit here
// affects both. It leaves out "mcpTool" and the HTTP "body", which the tables add case by case.
constexpr std::string_view kAction = R"({"id":"items.get","name":"Get","description":"Reads an item.",
  "effect":"read","http":{"method":"GET","path":"/items/{id}","query":{"q":"term"},
  "headers":{"accept":"application/json"},"responseMode":"json"},
  "inputSchema":{"type":"object","additionalProperties":false},"outputSchema":{"type":"object"},
  "maxResponseBytes":4096,"resourceParameter":"id"})";

// Leaves out "mcp", so the object has 14 of the record's 15 keys; the size and array-length checks
// below count on that. The single credential is what the path {"credentials", "0"} reaches.
std::string manifest_text() {
  return std::string(R"({"schemaVersion":1,"id":"dev.example.items","name":"Items","version":"1.0.0",
  "description":"Items.","category":"tools","publisher":{"name":"Example","verified":false},
  "type":"rest","visibility":"private","minimumHostApiVersion":"1.0.0",
  "network":{"allowedOrigins":["https://api.example.com"]},
  "credentials":[{"name":"key","type":"api_key","required":true,"header":"x-api-key","prefix":""}],
  "actions":[)") + std::string(kAction) + R"(],
  "runtime":{"timeoutMs":1000,"maxInputBytes":512,"maxConcurrent":1,"requestsPerMinute":10}})";
}

// Uses EXPECT_TRUE because the ASSERT macros of GoogleTest return without a value and do not
// compile in a function that returns one. A text that does not parse marks the test as failed and
// gives a default value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The object at a path of member names below `root` ("" is the root itself).
json::Value* at(json::Value& root, const std::vector<std::string>& path) {
  json::Value* node = &root;
  for (const std::string& step : path) {
    // A step into an array is written as its decimal index: {"credentials", "0"} first finds the
    // member, then takes element 0. std::stoul throws when such a step is not a number.
    if (node->is_array()) {
      node = &node->as_array()[std::stoul(step)];
    } else {
      node = node->find(step);
    }
    // Checked inside the loop, so that a missing member ends the walk before the next step
    // dereferences it.
    if (node == nullptr) return nullptr;
  }
  return node;
}

// `base` with the member `key` of the object at `path` set to the JSON `value`, or removed when
// `value` is empty.
json::Value edited(json::Value base, const std::vector<std::string>& path, const std::string& key,
                   std::string_view value) {
  // The pointer leads into the by-value parameter, so the edit changes this call's copy and the
  // caller's base can serve the next case.
  json::Value* object = at(base, path);
  EXPECT_NE(object, nullptr);
  if (object == nullptr) return base;
  json::Object& members = object->as_object();
  // Removing the old member first makes this a replacement; appending alone would leave the key
  // twice, which the reader refuses. The new member lands at the end, which does not matter
  // because the object form is matched by key.
  std::erase_if(members, [&](const json::Member& m) { return m.first == key; });
  if (!value.empty()) members.emplace_back(key, parse(value));
  return base;
}

// Reduces success and failure to one string, so a table can list both in the same column. Errors
// from read_value() carry no position, hence no line or column in the expected texts.
template <class R>
std::string outcome(const json::Value& v) {
  auto r = contracts::read_value<R>(v);
  return r ? "ok" : r.error().to_string();
}

// One change to a base value and the outcome expected after it. An empty path means the root
// object. The value is JSON text, so a JSON string needs its own quotes inside the raw literal.
struct EditCase {
  std::vector<std::string> path;
  std::string key;
  std::string value;  // empty: the key is removed
  std::string expected;
};

// Covers optional, required, unknown and wrongly typed members of the manifest and its nested
// records. Only the JSON shape counts: an "mcp" endpoint on a "rest" manifest reads as ok.
TEST(PluginContracts, ManifestReaderTakesAndRefusesMembers) {
  const json::Value base = parse(manifest_text());
  // The integer rows sit on the width limits: 4294967295 fits u32 and 4294967296 does not.
  // 18446744073709551615 fits u64, while one more is reported as a floating point number. 1e3 is
  // refused although its value is whole, because an exponent makes it floating point.
  const std::vector<EditCase> cases = {
      {{}, "mcp", "", "ok"},
      {{}, "mcp", "null", "ok"},
      {{}, "mcp", R"({"endpoint":"https://api.example.com/mcp","protocolVersion":"2025-03-26"})", "ok"},
      {{}, "mcp", R"({"endpoint":"https://api.example.com/mcp"})", "missing field `protocolVersion`"},
      {{}, "credentials", "[]", "ok"},
      {{}, "credentials", "", "missing field `credentials`"},
      {{}, "credentials", "null", "invalid type: null, expected a sequence"},
      {{"credentials", "0"}, "prefix", "", "missing field `prefix`"},
      {{"credentials", "0"}, "prefix", R"("Bearer ")", "ok"},
      {{"publisher"}, "url", R"("https://example.com")", "unknown field `url`, expected `name` or `verified`"},
      {{"network"}, "extra", "1", "unknown field `extra`, expected `allowedOrigins`"},
      {{}, "homepage", R"("x")",
       "unknown field `homepage`, expected one of `schemaVersion`, `id`, `name`, `version`, `description`, "
       "`category`, `publisher`, `type`, `visibility`, `minimumHostApiVersion`, `network`, `credentials`, "
       "`actions`, `runtime`, `mcp`"},
      {{"runtime"}, "timeoutMs", "1000.0", "invalid type: floating point `1000.0`, expected u64"},
      {{"runtime"}, "timeoutMs", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {{"runtime"}, "requestsPerMinute", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {{"runtime"}, "requestsPerMinute", "4294967295", "ok"},
      {{"runtime"}, "maxConcurrent", "18446744073709551615", "ok"},
      {{"runtime"}, "maxConcurrent", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {{}, "schemaVersion", "-1", "invalid value: integer `-1`, expected u32"},
      {{}, "schemaVersion", R"("1")", "invalid type: string \"1\", expected u32"},
      {{}, "type", R"("Rest")", "unknown variant `Rest`, expected one of `rest`, `remote_mcp`, `builtin`"},
      {{}, "type", R"({"remote_mcp":null})", "ok"},
      {{}, "type", R"({"rest":1})", "invalid type: integer `1`, expected unit"},
      {{"publisher"}, "verified", R"("false")", "invalid type: string \"false\", expected a boolean"},
  };
  for (const EditCase& c : cases) {
    // Names the case in a failure message; an empty value would otherwise print as nothing, so it
    // is shown as removed.
    const std::string where = c.key + " = " + (c.value.empty() ? "(removed)" : c.value);
    EXPECT_EQ(outcome<PluginManifest>(edited(base, c.path, c.key, c.value)), c.expected) << where;
  }
}

TEST(PluginContracts, ReadValuesKeepTheirMeaning) {
  const json::Value base = parse(manifest_text());
  // The largest u64 would lose digits if it passed through a double, so comparing it with
  // UINT64_MAX shows that the reader keeps it exact.
  auto m = contracts::read_value<PluginManifest>(edited(base, {"runtime"}, "maxConcurrent", "18446744073709551615"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->runtime.max_concurrent, UINT64_MAX);
  EXPECT_EQ(m->runtime.timeout_ms, 1000u);
  EXPECT_EQ(m->credentials.at(0).prefix, "");
  EXPECT_EQ(m->actions.at(0).http->query.at("q"), "term");
  EXPECT_EQ(m->actions.at(0).resource_parameter, "id");
  EXPECT_EQ(m->actions.at(0).input_schema, parse(R"({"type":"object","additionalProperties":false})"));

  // The table above only shows that the one-member object form is accepted; this checks that it
  // selects the right enumerator.
  auto mcp_type = contracts::read_value<PluginManifest>(edited(base, {}, "type", R"({"remote_mcp":null})"));
  ASSERT_TRUE(mcp_type);
  EXPECT_EQ(mcp_type->type, PluginType::RemoteMcp);
}

// The manifest hash covers the written value, so both spellings of "no endpoint" must give the
// same keys and the same canonical text.
TEST(PluginContracts, AbsentAndNullMcpWriteTheSameManifest) {
  const json::Value base = parse(manifest_text());
  auto absent = contracts::read_value<PluginManifest>(base);
  auto null = contracts::read_value<PluginManifest>(edited(base, {}, "mcp", "null"));
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  const auto written = contracts::to_value(*null);
  ASSERT_TRUE(written);
  // All 15 fields except the absent "mcp" make 14 keys; a null written in its place would make 15.
  // With an endpoint present, the count below does become 15.
  EXPECT_EQ(written->size(), 14u);
  EXPECT_EQ(written->find("mcp"), nullptr);
  EXPECT_EQ(json::write_canonical(*written), json::write_canonical(*contracts::to_value(*absent)));

  auto with_mcp = contracts::read_value<PluginManifest>(
      edited(base, {}, "mcp", R"({"endpoint":"https://api.example.com/mcp","protocolVersion":"2025-03-26"})"));
  ASSERT_TRUE(with_mcp);
  EXPECT_EQ(contracts::to_value(*with_mcp)->size(), 15u);
}

// The first text has line breaks and the written one is compact, so the records are compared and
// not the texts.
TEST(PluginContracts, WrittenManifestReadsBackAsTheSameRecord) {
  auto m = contracts::read_text<PluginManifest>(manifest_text());
  ASSERT_TRUE(m) << m.error().to_string();
  const std::string written = contracts::write_text(*m);
  auto again = contracts::read_text<PluginManifest>(written);
  ASSERT_TRUE(again) << written;
  EXPECT_EQ(*again, *m);
  // Every key of every record is written, in field order, the empty list too.
  m->credentials.clear();
  // The neighbouring keys are part of the searched text, so this checks the order of the three
  // fields as well as the empty list.
  EXPECT_NE(contracts::write_text(*m).find(R"("network":{"allowedOrigins":["https://api.example.com"]},"credentials":[],"actions":[)"),
            std::string::npos);
  EXPECT_TRUE(contracts::write_text(*m).starts_with(R"({"schemaVersion":1,"id":"dev.example.items","name":"Items",)"));
}

// The input is already compact and in field order, so writing must give back the identical text.
// In "inputSchema", "b" stands before "a" to show that the keys of a free-form value keep their
// order and are not sorted.
TEST(PluginContracts, ActionWithoutOptionalsIsWrittenWithoutThem) {
  const std::string text =
      R"({"id":"a","name":"A","description":"d","effect":"delete","inputSchema":{"b":1.5,"a":[null]},"outputSchema":true,"maxResponseBytes":2})";
  auto a = contracts::read_text<PluginAction>(text);
  ASSERT_TRUE(a) << a.error().to_string();
  // Three absent optional members read as empty optionals, and the exact comparison that follows
  // proves that none of them comes back as null.
  EXPECT_FALSE(a->http || a->mcp_tool || a->resource_parameter);
  EXPECT_EQ(contracts::write_text(*a), text);
  EXPECT_EQ(*contracts::read_text<PluginAction>(contracts::write_text(*a)), *a);
}

TEST(PluginContracts, HttpOperationWritesEmptyMapsAndItsBody) {
  HttpOperation op;
  op.method = "POST";
  op.path = "/x";
  // Empty maps are still written as {}, since "query" and "headers" are required when read; only
  // the two unset optional members are left out.
  EXPECT_EQ(contracts::write_text(op), R"({"method":"POST","path":"/x","query":{},"headers":{}})");
  op.body = HttpBody(HttpBodyJson{"doc"});
  op.response_mode = HttpResponseMode::Http;
  // Inserted with "z" first, yet written with "a" first, because std::map iterates in key order.
  op.query = {{"z", "last"}, {"a", "first"}};
  EXPECT_EQ(contracts::write_text(op),
            R"({"method":"POST","path":"/x","query":{"a":"first","z":"last"},"headers":{},)"
            R"("body":{"mode":"json","parameter":"doc"},"responseMode":"http"})");
  op.body = HttpBody(HttpBodyNone{});
  EXPECT_NE(contracts::write_text(op).find(R"("body":{"mode":"none"})"), std::string::npos);
}

struct TextCase {
  std::string text;
  std::string expected;  // "ok" or the error text
};

// The same scheme for a single action. A required "inputSchema" may be null, because null is
// itself a JSON value, but it may not be missing. An action without "http" also reads as ok, since
// the reader does not relate it to the plugin type.
TEST(PluginContracts, ActionReaderTable) {
  const json::Value base = parse(kAction);
  // In the array form of a body, the first element is the mode and is not counted in length
  // errors: ["json"] reports length 0 and ["none","x"] reports length 1. The object form finds
  // "mode" at any position, so {"parameter":"x","mode":"json"} is ok.
  const std::vector<EditCase> cases = {
      {{}, "http", "", "ok"},
      {{}, "http", "null", "ok"},
      {{}, "mcpTool", R"("search")", "ok"},
      {{}, "mcpTool", "7", "invalid type: integer `7`, expected a string"},
      {{}, "resourceParameter", "null", "ok"},
      {{}, "effect", R"("READ")", "unknown variant `READ`, expected one of `read`, `write`, `delete`"},
      {{}, "effect", R"({"write":null})", "ok"},
      {{}, "effect", "", "missing field `effect`"},
      {{}, "inputSchema", "", "missing field `inputSchema`"},
      {{}, "inputSchema", "null", "ok"},
      {{}, "maxResponseBytes", "-1", "invalid value: integer `-1`, expected u64"},
      {{}, "maxResponseBytes", "1.5", "invalid type: floating point `1.5`, expected u64"},
      {{"http"}, "query", "", "missing field `query`"},
      {{"http"}, "headers", "", "missing field `headers`"},
      {{"http"}, "query", R"({"q":1})", "invalid type: integer `1`, expected a string"},
      {{"http"}, "responseMode", R"("HTTP")", "unknown variant `HTTP`, expected `json` or `http`"},
      {{"http"}, "responseMode", R"({"http":null})", "ok"},
      {{"http"}, "body", R"({"mode":"none","parameter":"x"})", "ok"},
      {{"http"}, "body", R"({"parameter":"x","mode":"json"})", "ok"},
      {{"http"}, "body", R"({"mode":"json","parameter":"x","extra":1})", "unknown field `extra`, expected `parameter`"},
      {{"http"}, "body", R"({"mode":"json"})", "missing field `parameter`"},
      {{"http"}, "body", R"({"parameter":"x"})", "missing field `mode`"},
      {{"http"}, "body", R"({"mode":"xml"})", "unknown variant `xml`, expected `none` or `json`"},
      {{"http"}, "body", R"(["json","p"])", "ok"},
      {{"http"}, "body", R"(["none"])", "ok"},
      {{"http"}, "body", R"(["json"])", "invalid length 0, expected struct variant HttpBody::Json with 1 element"},
      {{"http"}, "body", R"(["none","x"])", "invalid length 1, expected 0 elements in sequence"},
      {{"http"}, "body", R"([])", "missing field `mode`"},
      {{"http"}, "body", R"("none")", "invalid type: string \"none\", expected internally tagged enum HttpBody"},
  };
  for (const EditCase& c : cases) {
    const std::string where = c.key + " = " + (c.value.empty() ? "(removed)" : c.value);
    EXPECT_EQ(outcome<PluginAction>(edited(base, c.path, c.key, c.value)), c.expected) << where;
  }
}

// Looks at the alternative chosen, which the "ok" rows of the table do not show. The surplus
// "parameter" is dropped in mode "none", while in the array form "p" becomes the parameter of the
// JSON body.
TEST(PluginContracts, BodyFormsReadAsTheirMode) {
  auto none = contracts::read_value<HttpBody>(parse(R"({"mode":"none","parameter":"x"})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<HttpBodyNone>(none->base()));
  auto json_body = contracts::read_value<HttpBody>(parse(R"(["json","p"])"));
  ASSERT_TRUE(json_body);
  EXPECT_EQ(*json_body, HttpBody(HttpBodyJson{"p"}));
}

// An array has no keys to show which value is missing, so optional fields need a null to hold
// their place. HttpOperation fails with 4 values and passes with 6, the last two being null.
TEST(PluginContracts, ArrayFormsNeedEveryValue) {
  const std::vector<std::pair<std::string, std::string>> publisher = {
      {R"(["Example"])", "invalid length 1, expected struct Publisher with 2 elements"},
      {R"(["Example",false])", "ok"},
  };
  for (const auto& [text, expected] : publisher)
    EXPECT_EQ(outcome<quillmarsh_plugins::Publisher>(parse(text)), expected) << text;
  EXPECT_EQ(outcome<quillmarsh_plugins::Network>(parse("[]")), "invalid length 0, expected struct Network with 1 element");
  EXPECT_EQ(outcome<quillmarsh_plugins::CredentialSlot>(parse(R"(["k","bearer",true,"authorization"])")),
            "invalid length 4, expected struct CredentialSlot with 5 elements");
  EXPECT_EQ(outcome<quillmarsh_plugins::RuntimeLimits>(parse("[1,2,3]")),
            "invalid length 3, expected struct RuntimeLimits with 4 elements");
  EXPECT_EQ(outcome<quillmarsh_plugins::McpEndpoint>(parse(R"(["https://a.example.com"])")),
            "invalid length 1, expected struct McpEndpoint with 2 elements");
  EXPECT_EQ(outcome<HttpOperation>(parse(R"(["GET","/a",{},{}])")),
            "invalid length 4, expected struct HttpOperation with 6 elements");
  EXPECT_EQ(outcome<HttpOperation>(parse(R"(["GET","/a",{},{},null,null])")), "ok");
  EXPECT_EQ(outcome<PluginAction>(parse(R"(["a","A","d","read",null,null,{},{},2])")),
            "invalid length 9, expected struct PluginAction with 10 elements");
  EXPECT_EQ(outcome<PluginAction>(parse(R"(["a","A","d","read",null,null,{},{},2,null])")), "ok");

  // The manifest's array form: 14 values are too few even though "mcp" is optional.
  const json::Value object = parse(manifest_text());
  // Builds the array form from the object's values, which works only because manifest_text() lists
  // its members in field order.
  json::Value array = json::Value::array();
  for (const json::Member& m : object.as_object()) array.push_back(m.second);
  EXPECT_EQ(outcome<PluginManifest>(array), "invalid length 14, expected struct PluginManifest with 15 elements");
  // The null stands for "mcp" and brings the length from 14 to the required 15; the second null
  // further down makes 16, one too many.
  array.push_back(nullptr);
  EXPECT_EQ(outcome<PluginManifest>(array), "ok");
  // Both forms must give the same record, which would fail if a value had landed in the wrong
  // field.
  EXPECT_EQ(*contracts::read_value<PluginManifest>(array), *contracts::read_value<PluginManifest>(parse(manifest_text())));
  array.push_back(nullptr);
  EXPECT_EQ(outcome<PluginManifest>(array), "invalid length 16, expected 15 elements in sequence");
}

// Positions count from 1. A duplicate key is reported at its closing quote (column 35), a missing
// field at the closing brace (column 12), and a surplus array element where it starts (column 12).
TEST(PluginContracts, TextReaderGivesPositions) {
  const std::vector<TextCase> cases = {
      {R"({"name":"n","verified":false,"name":"m"})", "duplicate field `name` at line 1 column 35"},
      {R"({"name":"n","verified":false} x)", "trailing characters at line 1 column 31"},
      {R"({"name":"n"})", "missing field `verified` at line 1 column 12"},
      {R"(["n",false,1])", "trailing characters at line 1 column 12"},
      {R"({"name":"n","verified":0})", "invalid type: integer `0`, expected a boolean at line 1 column 24"},
  };
  for (const TextCase& c : cases) {
    auto r = contracts::read_text<quillmarsh_plugins::Publisher>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.expected) << c.text;
  }
  // Enumerations take a separate branch of read_text(), so they are tried here too: the object
  // form, whitespace around the value, and a refusal because case matters.
  EXPECT_EQ(contracts::read_text<PluginType>(R"({"builtin":null})").value(), PluginType::Builtin);
  EXPECT_EQ(contracts::read_text<Effect>(R"( "write" )").value(), Effect::Write);
  EXPECT_FALSE(contracts::read_text<Effect>(R"("Write")"));
}

TEST(PluginContracts, RecordWithTextThatIsNotUtf8CannotBeWritten) {
  auto m = contracts::read_text<PluginManifest>(manifest_text());
  ASSERT_TRUE(m);
  // The byte 0xFF never occurs in valid UTF-8. The space after it also ends the hex escape, which
  // would otherwise take in any hex digits that followed.
  m->name = "bad \xff byte";
  // The text is still written, but parsing it again fails, and to_value() passes that on as an
  // empty optional.
  EXPECT_FALSE(contracts::to_value(*m));
}

}  // namespace
