/*
 * Checks the manifest rules from outside, by damaging known good fixtures one change at a time and
 * comparing the refusal with the expected name. A table case copies a parsed fixture, applies its
 * edits through edited(), runs validate_value() and turns the result into text with outcome(). The
 * order of checks is tested with manifests that break two rules at once, where the name of the
 * earlier rule must come back. Later tests call the schema walk, the data check, the digest and
 * the hash directly. The compiled manifest schema is the state they share within one process, so
 * the last test can count its compilations whatever ran before it.
 */
#include "plugins/manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <fmt/format.h>

#include "common/digest.h"

namespace {

namespace json = common::json;
namespace manifest = quillmarsh_plugins::manifest;
using quillmarsh_plugins::Error;
using quillmarsh_plugins::PluginManifest;

// A parse failure is recorded but does not stop the test: the caller gets a default Value and
// carries on, so the text printed here is the first place to look when later expectations fail
// too.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Binary mode keeps the file's bytes as they are on every platform. QM_SOURCE_DIR must be a string
// macro set by the build. If the file cannot be opened, the failure names it and the result is an
// empty string.
std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/plugins/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

json::Value fixture(const std::string& name) { return parse(fixture_text(name)); }

// Reduces a result to a word, so the tables can hold plain strings and a mismatch prints both
// names. The message of a refusal is therefore its category alone, not the rule that failed.
std::string outcome(const std::expected<void, Error>& r) {
  return r ? "ok" : std::string(quillmarsh_plugins::json_name(r.error()));
}

// One change to a manifest: the member `key` of the node at `path` (member names and array
// indexes) set to the JSON `value`, or removed when `value` is empty.
struct Edit {
  // Steps from the root; an empty path means the root itself. A step into an array is its index in
  // decimal, as in {"actions", "0", "http"}.
  std::vector<std::string> path;
  std::string key;
  // JSON text, so a string needs its own quotes: R"("POST")" is a string, and "null" stores a null
  // member, which is not the same as the empty text that removes the key.
  std::string value;
};

// Returns a pointer into `root`, not a copy, so edits made through it change `root` itself. It
// stays good only until a container above the node is changed, which is why edited() looks the
// path up again for each edit.
json::Value* at(json::Value& root, const std::vector<std::string>& path) {
  json::Value* node = &root;
  for (const std::string& step : path) {
    // The node decides how a step is read: under an array it is converted to a number, elsewhere
    // it is a member name. A step that is not a number throws from std::stoul when the node is an
    // array.
    node = node->is_array() ? &node->as_array().at(std::stoul(step)) : node->find(step);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// `base` is taken by value, so cases can share one parsed fixture without seeing each other's
// changes. Edits run in order, and a later path is resolved in the already edited tree.
json::Value edited(json::Value base, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    json::Value* object = at(base, e.path);
    EXPECT_TRUE(object != nullptr && object->is_object()) << e.key;
    // Without this, a path that leads nowhere would dereference null below. The expectation above
    // has already failed the test, and the remaining edits still run.
    if (object == nullptr) continue;
    // The old member goes first so that the key is never there twice. The new one is appended,
    // which moves it to the end of the object; a key that was absent is simply added.
    std::erase_if(object->as_object(), [&](const json::Member& m) { return m.first == e.key; });
    if (!e.value.empty()) object->as_object().emplace_back(e.key, parse(e.value));
  }
  return base;
}

// Nodes nested `levels` "items" deep below an empty schema.
std::string nested_items(int levels) {
  // Built from the inside out: 2 levels give {"items":{"items":{}}}. The deepest node stands at
  // depth `levels` below the root, and there are `levels` + 1 nodes in all.
  std::string s = "{}";
  for (int i = 0; i < levels; ++i) s = R"({"items":)" + s + "}";
  return s;
}

// A closed object schema whose "properties" hold `count` empty schemas.
std::string wide_schema(int count) {
  std::string s = R"({"type":"object","additionalProperties":false,"properties":{)";
  // Only the first property goes without a comma, and the doubled braces are fmt's escape for
  // single ones: a count of 2 yields "p0":{},"p1":{}. With the root, the walk visits `count` + 1
  // nodes.
  for (int i = 0; i < count; ++i) s += fmt::format("{}\"p{}\":{{}}", i ? "," : "", i);
  return s + "}}";
}

struct Case {
  // Printed when the case fails; it is the only thing that tells one row of a table from another.
  std::string what;
  std::vector<Edit> edits;
  // A name as outcome() gives it: "ok" or the JSON name of the error.
  std::string expected;
};

// These paths go by position, so they depend on the order of the actions in rest_manifest.json:
// the GET action first, then the POST one, then the HEAD one. Reordering the fixture would aim the
// edits at the wrong action.
const std::vector<std::string> kGet = {"actions", "0"};
const std::vector<std::string> kGetHttp = {"actions", "0", "http"};
const std::vector<std::string> kPost = {"actions", "1"};
const std::vector<std::string> kPostHttp = {"actions", "1", "http"};
const std::vector<std::string> kHead = {"actions", "2"};
const std::vector<std::string> kHeadHttp = {"actions", "2", "http"};
// A bearer slot that satisfies check_credentials(): the header is "authorization" and the prefix
// is "Bearer " with its trailing space. Listed twice, it repeats both name and header.
const std::string kAuthorization =
    R"({"name":"b","type":"bearer","required":false,"header":"authorization","prefix":"Bearer "})";
// Differs from the bearer slot in name and header, so the two together are accepted. Cases that
// need a clash add a third slot text that repeats just one of the two.
const std::string kApiKey = R"({"name":"k","type":"api_key","required":false,"header":"x-api-key","prefix":""})";

// Many rules share "invalid_manifest", so such a case shows that the manifest is refused, not by
// which step. The step is only visible where the names differ: a bad version with a bad origin
// gives "invalid_manifest" because the version text is read first, while a bad origin with
// repeated credentials gives "destination_denied". A new case should break a single rule unless it
// is about order.
TEST(ManifestValidation, RestManifestCasesInCheckOrder) {
  const json::Value base = fixture("rest_manifest.json");
  const std::vector<Case> cases = {
      {"the fixture", {}, "ok"},
      // 1. The format version, first of all.
      {"version 2 with everything else wrong", {{{}, "schemaVersion", "2"}, {{}, "name", "7"}, {{}, "actions", ""}},
       "unsupported_version"},
      {"no version", {{{}, "schemaVersion", ""}}, "unsupported_version"},
      {"version 1.0", {{{}, "schemaVersion", "1.0"}}, "unsupported_version"},
      {"version \"1\"", {{{}, "schemaVersion", R"("1")"}}, "unsupported_version"},
      // 2. The schema.
      {"an unknown key", {{{}, "homepage", R"("https://example.com")"}}, "invalid_manifest"},
      {"a verified publisher", {{{"publisher"}, "verified", "true"}}, "invalid_manifest"},
      {"an http origin", {{{"network"}, "allowedOrigins", R"(["http://api.example.com"])"}}, "invalid_manifest"},
      {"two origins", {{{"network"}, "allowedOrigins", R"(["https://a.example.com","https://b.example.com"])"}},
       "invalid_manifest"},
      {"an MCP endpoint on a REST plugin",
       {{{}, "mcp", R"({"endpoint":"https://api.example.com/mcp","protocolVersion":"2025-03-26"})"}},
       "invalid_manifest"},
      {"timeout past its bound", {{{"runtime"}, "timeoutMs", "30001"}}, "invalid_manifest"},
      {"the array form of the publisher", {{{}, "publisher", R"(["Example Tools",false])"}}, "invalid_manifest"},
      // 4. The version text (the schema pattern passes it).
      {"a leading zero", {{{}, "version", R"("1.02.3")"}}, "invalid_manifest"},
      {"a number past 64 bits", {{{}, "version", R"("1.2.18446744073709551616")"}}, "invalid_manifest"},
      {"the largest number", {{{}, "version", R"("0.0.18446744073709551615")"}}, "ok"},
      {"a bad version before a bad origin",
       {{{}, "version", R"("01.0.0")"}, {{"network"}, "allowedOrigins", R"(["https://localhost"])"}},
       "invalid_manifest"},
      // 5. The allowed origin.
      {"a trailing slash", {{{"network"}, "allowedOrigins", R"(["https://api.example.com/"])"}}, "destination_denied"},
      {"a private address", {{{"network"}, "allowedOrigins", R"(["https://10.1.2.3"])"}}, "destination_denied"},
      {"a bad origin before bad credentials",
       {{{"network"}, "allowedOrigins", R"(["https://API.example.com"])"},
        {{}, "credentials", "[" + kAuthorization + "," + kAuthorization + "]"}},
       "destination_denied"},
      // 6. Credentials.
      {"two authorization headers",
       {{{}, "credentials",
         "[" + kAuthorization + R"(,{"name":"other","type":"api_key","required":true,"header":"authorization","prefix":""}])"}},
       "invalid_manifest"},
      {"two slots of one name",
       {{{}, "credentials",
         "[" + kApiKey + R"(,{"name":"k","type":"bearer","required":true,"header":"authorization","prefix":"Bearer "}])"}},
       "invalid_manifest"},
      {"a bearer in x-api-key",
       {{{}, "credentials", R"([{"name":"b","type":"bearer","required":true,"header":"x-api-key","prefix":"Bearer "}])"}},
       "invalid_manifest"},
      {"a bearer without prefix",
       {{{}, "credentials", R"([{"name":"b","type":"bearer","required":true,"header":"authorization","prefix":""}])"}},
       "invalid_manifest"},
      {"one slot of each header", {{{}, "credentials", "[" + kApiKey + "," + kAuthorization + "]"}}, "ok"},
      {"no credentials", {{{}, "credentials", "[]"}}, "ok"},
      // 7. Actions.
      {"two actions of one id", {{kPost, "id", R"("issues.get")"}}, "invalid_manifest"},
      {"an input schema with a pattern",
       {{kGet, "inputSchema", R"({"type":"object","additionalProperties":false,"properties":{"issue_key":{"type":"string","pattern":"^a"}}})"}},
       "invalid_manifest"},
      {"an input schema with a reference",
       {{kHead, "inputSchema", R"({"type":"object","additionalProperties":false,"properties":{"issue_key":{"$ref":"#"}}})"}},
       "invalid_manifest"},
      {"an output schema with a format", {{kHead, "outputSchema", R"({"type":"object","format":"email"})"}},
       "invalid_manifest"},
      {"an output schema whose minLength breaks the draft", {{kHead, "outputSchema", R"({"minLength":-1})"}},
       "invalid_manifest"},
      {"no additionalProperties", {{kHead, "inputSchema", R"({"type":"object","properties":{"issue_key":{"type":"string"}}})"}},
       "invalid_manifest"},
      {"additionalProperties true",
       {{kHead, "inputSchema", R"({"type":"object","additionalProperties":true,"properties":{"issue_key":{"type":"string"}}})"}},
       "invalid_manifest"},
      {"an input schema of another type",
       {{kHead, "inputSchema", R"({"type":"array","additionalProperties":false})"}}, "invalid_manifest"},
      {"a resource parameter that is no string",
       {{kGet, "inputSchema", R"({"type":"object","additionalProperties":false,"properties":{"issue_key":{"type":"integer"},"fields":{"type":"string"}}})"}},
       "invalid_manifest"},
      {"a read action with POST", {{kGetHttp, "method", R"("POST")"}}, "invalid_manifest"},
      {"a write action with GET", {{kPostHttp, "method", R"("GET")"}, {kPostHttp, "body", ""}}, "invalid_manifest"},
      {"a delete action with PATCH", {{kPost, "effect", R"("delete")"}, {kPostHttp, "method", R"("PATCH")"}},
       "invalid_manifest"},
      {"a delete action with DELETE", {{kPost, "effect", R"("delete")"}, {kPostHttp, "method", R"("DELETE")"}}, "ok"},
      {"HEAD answering json", {{kHeadHttp, "responseMode", R"("json")"}}, "invalid_manifest"},
      {"HEAD without a response mode", {{kHeadHttp, "responseMode", ""}}, "invalid_manifest"},
      {"a json body on GET", {{kGetHttp, "body", R"({"mode":"json","parameter":"fields"})"}}, "invalid_manifest"},
      {"a body parameter that is not required",
       {{kPost, "inputSchema", R"({"type":"object","additionalProperties":false,"required":["issue_key"],"properties":{"issue_key":{"type":"string"},"comment":{}}})"}},
       "invalid_manifest"},
      {"a body parameter that is no property", {{kPostHttp, "body", R"({"mode":"json","parameter":"note"})"}},
       "invalid_manifest"},
      {"no body on POST", {{kPostHttp, "body", ""}}, "ok"},
      {"a none body on POST", {{kPostHttp, "body", R"({"mode":"none"})"}}, "ok"},
      {"a dot-dot segment", {{kGetHttp, "path", R"("/v1/../{issue_key}")"}}, "invalid_manifest"},
      {"a placeholder that is no segment", {{kGetHttp, "path", R"("/v1/x{issue_key}")"}}, "invalid_manifest"},
      {"an integer path property",
       {{kHead, "inputSchema", R"({"type":"object","additionalProperties":false,"properties":{"issue_key":{"type":"integer"}}})"}},
       "invalid_manifest"},
      {"a path property that is missing", {{kHeadHttp, "path", R"("/v1/{other}")"}}, "invalid_manifest"},
      {"a query naming its key, not its property", {{kGetHttp, "query", R"({"issue_key":"term"})"}}, "invalid_manifest"},
      {"a query value naming a string property", {{kGetHttp, "query", R"({"term":"issue_key"})"}}, "ok"},
  };
  // Every case starts again from the untouched `base`, and a failure does not stop the loop, so
  // one run reports all the rows that are wrong.
  for (const Case& c : cases) EXPECT_EQ(outcome(manifest::validate_value(edited(base, c.edits))), c.expected) << c.what;
}

// Reaches the walk limits through a whole manifest, to show that check_actions() applies them to
// both the input and the output schema of an action.
TEST(ManifestValidation, ActionSchemasAtTheWalkLimits) {
  const json::Value base = fixture("rest_manifest.json");
  auto with_input = [&](const std::string& properties_a) {
    // The schema stays closed and keeps "issue_key" as a string because the HEAD action's path
    // needs that property. With everything else in order, only the depth below "a" can decide the
    // outcome.
    return edited(base, {{kHead, "inputSchema",
                          R"({"type":"object","additionalProperties":false,"properties":{"issue_key":{"type":"string"},"a":)" +
                              properties_a + "}}"}});
  };
  // "a" stands at depth 1, so 7 more levels reach depth 8 and 8 more reach 9.
  EXPECT_EQ(outcome(manifest::validate_value(with_input(nested_items(7)))), "ok");
  // The innermost node is at depth 1 + 8 = 9, past the limit of 8. Only 11 nodes are visited by
  // then, so the node limit plays no part.
  EXPECT_EQ(outcome(manifest::validate_value(with_input(nested_items(8)))), "invalid_manifest");
  // 256 schema nodes: the root and 255 properties; one more is too many.
  EXPECT_EQ(outcome(manifest::validate_value(edited(base, {{kHead, "outputSchema", wide_schema(255)}}))), "ok");
  // 256 properties and the root make 257 nodes. The output schema is used because no path, query
  // or body parameter is looked up in it, so the generated property names cannot cause another
  // refusal.
  EXPECT_EQ(outcome(manifest::validate_value(edited(base, {{kHead, "outputSchema", wide_schema(256)}}))),
            "invalid_manifest");
}

// The endpoint is compared by origin, as exact text, with the allowed origins: a path may follow,
// but another port, host or scheme is refused. The row with two faults relies on check_actions()
// running before check_mcp(), so the missing resource parameter is reported and the foreign
// endpoint is not.
TEST(ManifestValidation, McpManifestCases) {
  const json::Value base = fixture("mcp_manifest.json");
  const std::vector<Case> cases = {
      {"the fixture: an endpoint with a path on the origin", {}, "ok"},
      {"the endpoint is the origin itself", {{{"mcp"}, "endpoint", R"("https://notes.example.com")"}}, "ok"},
      {"another port", {{{"mcp"}, "endpoint", R"("https://notes.example.com:8443/mcp")"}}, "destination_denied"},
      {"another host", {{{"mcp"}, "endpoint", R"("https://api.example.com/mcp")"}}, "destination_denied"},
      {"another scheme", {{{"mcp"}, "endpoint", R"("http://notes.example.com/mcp")"}}, "destination_denied"},
      {"a query", {{{"mcp"}, "endpoint", R"("https://notes.example.com/mcp?x=1")"}}, "destination_denied"},
      {"a bad action before a bad endpoint",
       {{{"actions", "0"}, "resourceParameter", R"("missing")"}, {{"mcp"}, "endpoint", R"("https://other.example.com")"}},
       "invalid_manifest"},
      {"no endpoint record", {{{}, "mcp", ""}}, "invalid_manifest"},
      {"an action with http",
       {{{"actions", "0"}, "http", R"({"method":"GET","path":"/x","query":{},"headers":{}})"}}, "invalid_manifest"},
      {"an action without its tool", {{{"actions", "0"}, "mcpTool", ""}}, "invalid_manifest"},
      {"another protocol version", {{{"mcp"}, "protocolVersion", R"("2024-11-05")"}}, "invalid_manifest"},
      {"a builtin plugin keeps its endpoint", {{{}, "type", R"("builtin")"}}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(manifest::validate_value(edited(base, c.edits))), c.expected) << c.what;
}

// The version check also covers the shape of the value. An array is refused even when it holds an
// object with the right version, since only a member of the top value counts, and {} fails because
// the member is absent.
TEST(ManifestValidation, NonObjectsAreNoManifestOfThisVersion) {
  for (std::string_view text : {"null", "1", R"("x")", R"([{"schemaVersion":1}])", "{}"})
    EXPECT_EQ(outcome(manifest::validate_value(parse(text))), "unsupported_version") << text;
}

// A refusal may come from the walk or from the compiler behind it; both give the same result here.
// The walk is narrower than JSON Schema: a list of types and a boolean in place of a schema are
// legal there but refused here. An open "additionalProperties" is accepted, because it is
// check_actions() that demands closed objects, and only for inputs. What stands under "enum" or
// "const" is data and is not walked as schema nodes.
TEST(ManifestSchemaWalk, KeywordTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true},
      {R"({"type":"string","minLength":1,"maxLength":3,"title":"t","description":"d"})", true},
      {R"({"type":"object","properties":{"a":{"type":"integer","minimum":1,"maximum":2}},"required":["a"]})", true},
      {R"({"type":"array","items":{"enum":[1,"x",null]},"minItems":1,"maxItems":2})", true},
      {R"({"type":"object","minProperties":1,"maxProperties":2,"additionalProperties":true,"const":{}})", true},
      {R"({"type":["string","null"]})", false},
      {R"({"type":"text"})", false},
      {R"({"additionalProperties":{}})", false},
      {R"({"items":[]})", false},
      {R"({"items":true})", false},
      {R"({"properties":{"a":true}})", false},
      {R"({"properties":[]})", false},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema"})", false},
      {R"({"oneOf":[{}]})", false},
      {R"({"pattern":"(a*)*b"})", false},
      {R"({"format":"email"})", false},
      {R"({"$defs":{}})", false},
      {R"({"properties":{"a":{"properties":{"b":{"$ref":"#"}}}}})", false},
      // Values the walk passes on are judged by the compiler.
      {R"({"minLength":-1})", false},
      {R"({"required":[1]})", false},
      {R"({"enum":{}})", false},
      {R"({"maximum":"3"})", false},
      {"true", false},
      {"[]", false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(manifest::validate_schema(parse(text)).has_value(), accepted) << text;
}

// The root is depth 0 and counts as the first node.
TEST(ManifestSchemaWalk, DepthAndNodeCountAreCountedFromTheRoot) {
  // One level more than the manifest test allows under "a", because here the chain starts at the
  // root itself: its last node is at depth 8, the deepest accepted.
  EXPECT_TRUE(manifest::validate_schema(parse(nested_items(8))));
  EXPECT_FALSE(manifest::validate_schema(parse(nested_items(9))));
  EXPECT_TRUE(manifest::validate_schema(parse(wide_schema(255))));
  EXPECT_FALSE(manifest::validate_schema(parse(wide_schema(256))));
  // Nodes are counted across branches: 128 + 128 leaves under two subtrees, plus 3, is 259.
  std::string two = R"({"properties":{"x":)" + wide_schema(128) + R"(,"y":)" + wide_schema(128) + "}}";
  // Each half has 129 nodes and would pass alone, and the depth never exceeds 2. The refusal
  // therefore proves that the counter is not reset on the way back out of a branch.
  EXPECT_FALSE(manifest::validate_schema(parse(two)));
}

// validate_data() has two kinds of refusal: a schema outside the subset is always
// "invalid_manifest", while data that break a good schema get whatever category the caller passed
// in.
TEST(ManifestValidateData, GivesTheCallersCategory) {
  const json::Value schema =
      parse(R"({"type":"object","additionalProperties":false,"required":["q"],"properties":{"q":{"type":"string","maxLength":2}}})");
  EXPECT_EQ(outcome(manifest::validate_data(schema, parse(R"({"q":"ab"})"), Error::InvalidInput)), "ok");
  EXPECT_EQ(outcome(manifest::validate_data(schema, parse(R"({"q":"abc"})"), Error::InvalidInput)), "invalid_input");
  // "q" is fine here; the extra "r" breaks the closed schema. Passing the other category shows
  // that it is handed through and not chosen by the function.
  EXPECT_EQ(outcome(manifest::validate_data(schema, parse(R"({"q":"ab","r":1})"), Error::InvalidOutput)),
            "invalid_output");
  // Lengths count characters: two letters of two bytes each fit a maxLength of 2.
  EXPECT_EQ(outcome(manifest::validate_data(schema, parse(R"({"q":"\u00e9\u00e9"})"), Error::InvalidInput)), "ok");
  // The data are never looked at: the "pattern" key stops the walk first, so InvalidInput is not
  // used although it was passed.
  EXPECT_EQ(outcome(manifest::validate_data(parse(R"({"pattern":"a"})"), parse(R"("a")"), Error::InvalidInput)),
            "invalid_manifest");
}

// The digest is part of a contract with another program that computes it too, so the bytes matter,
// not just that equal values agree. The fixed hashes catch a change in the writer that a
// comparison of two results from this code would miss.
TEST(ManifestDigest, IsTheHashOfCanonicalCompactText) {
  EXPECT_EQ(manifest::digest(parse(R"({"b":1,"a":[true,null]})")),
            "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d");
  // Spells out the text behind the fixed hash: "a" comes before "b" whatever order was parsed, and
  // there is no whitespace.
  EXPECT_EQ(manifest::digest(parse(R"({"b":1,"a":[true,null]})")), common::digest::sha256_hex(R"({"a":[true,null],"b":1})"));
  // Float layout: plain between 1e-5 and 1e16 with a digit after the point, else an exponent
  // without "+"; zero keeps its point; integers and floats of one value differ.
  const json::Value numbers = parse("[2.0, 0.5, 1e-5, 1e16, 1.5e-7, 0.0, -0.0, 10, 10.0]");
  EXPECT_EQ(json::write_canonical(numbers), "[2.0,0.5,0.00001,1e16,1.5e-7,0.0,-0.0,10,10.0]");
  // Covers the bytes just compared, so if both lines fail the number layout has changed, and if
  // only this one fails the hashing has.
  EXPECT_EQ(manifest::digest(numbers), "07cb394886664a8aa101ddf1df3c103799d074ec5da1e236383ef51091236f48");
  // The hash follows the kind of number as well as its amount: 10 is written "10" and 10.0 is
  // written "10.0".
  EXPECT_NE(manifest::digest(parse("10")), manifest::digest(parse("10.0")));
  // Text that must be escaped: short escapes, \u00xx in lowercase, the solidus and non-ASCII as they are.
  EXPECT_EQ(json::write_canonical(parse(R"(["\"\\\b\f\n\r\t\u0001\u001f/\u00e9\u007f"])")),
            "[\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\xc3\xa9\x7f\"]");
}

TEST(ManifestHash, FollowsTheRecordNotTheText) {
  const std::string text = fixture_text("rest_manifest.json");
  auto record = quillmarsh_plugins::contracts::read_text<PluginManifest>(text);
  // The record is dereferenced from here on, so a failed read has to end the test at once.
  ASSERT_TRUE(record) << record.error().to_string();
  auto hash = manifest::manifest_hash(*record);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(common::digest::is_sha256_hex(*hash));
  auto exported = manifest::export_(*record);
  ASSERT_TRUE(exported);
  // manifest_hash() does not call export_() or digest(); it runs the checks itself to write the
  // record only once. This comparison keeps the two routes in step when either is changed.
  EXPECT_EQ(*hash, manifest::digest(*exported));
  // Counts the top-level members that the record writer puts out for this fixture. It has to be
  // updated when a written field is added or removed, and such a change alters the hash as well.
  EXPECT_EQ(exported->size(), 14u);

  // The same manifest with its keys in another order and no whitespace.
  json::Value reordered = parse(text);
  // Only the top level is reversed; objects further down keep their order.
  std::reverse(reordered.as_object().begin(), reordered.as_object().end());
  auto other = quillmarsh_plugins::contracts::read_text<PluginManifest>(json::write_compact(reordered));
  ASSERT_TRUE(other);
  // Comparing a std::expected with a string is true only when it holds a value and that value is
  // equal, so an error fails here without a separate check.
  EXPECT_EQ(manifest::manifest_hash(*other), *hash);

  // "mcp": null is the same manifest; a changed value is not.
  auto with_null = quillmarsh_plugins::contracts::read_value<PluginManifest>(edited(parse(text), {{{}, "mcp", "null"}}));
  ASSERT_TRUE(with_null);
  EXPECT_EQ(manifest::manifest_hash(*with_null), *hash);
  PluginManifest changed = *record;
  // The raised timeout must still be within the schema's bound, which 30001 exceeds. Past it
  // manifest_hash() would return an error, and an error is unequal to the hash too, so the next
  // line would pass without comparing two hashes.
  changed.runtime.timeout_ms += 1;
  EXPECT_NE(manifest::manifest_hash(changed), *hash);
  // An integer and a float of one value inside an action schema give different hashes.
  PluginManifest as_float = *record;
  // Placed in the output schema, which need not be closed or hold any particular property, so a
  // minimal schema is enough for the manifest to stay valid.
  as_float.actions[0].output_schema = parse(R"({"type":"object","properties":{"n":{"maximum":10.0}}})");
  PluginManifest as_integer = *record;
  as_integer.actions[0].output_schema = parse(R"({"type":"object","properties":{"n":{"maximum":10}}})");
  // Both must hold a hash, or the inequality below could be met by an error on one side.
  ASSERT_TRUE(manifest::manifest_hash(as_float) && manifest::manifest_hash(as_integer));
  EXPECT_NE(manifest::manifest_hash(as_float), manifest::manifest_hash(as_integer));
}

// Each copy breaks one rule at a different stage of manifest_hash(), and the error must come
// through unchanged in place of a hash.
TEST(ManifestHash, RefusedManifestsHaveNoHash) {
  auto record = quillmarsh_plugins::contracts::read_text<PluginManifest>(fixture_text("rest_manifest.json"));
  ASSERT_TRUE(record);
  PluginManifest later = *record;
  // Refused by check_value() before the embedded schema is consulted, hence the separate name.
  later.schema_version = 2;
  EXPECT_EQ(manifest::manifest_hash(later).error(), Error::UnsupportedVersion);
  PluginManifest far = *record;
  // Well formed as an https origin, so it gets past the schema; the refusal comes from the network
  // policy on loopback addresses.
  far.network.allowed_origins = {"https://127.0.0.1"};
  EXPECT_EQ(manifest::manifest_hash(far).error(), Error::DestinationDenied);
  PluginManifest not_utf8 = *record;
  // A lead byte with nothing after it is not UTF-8. The record cannot be written to a JSON value,
  // so the refusal comes before any manifest check runs.
  not_utf8.description = "\xc3";
  EXPECT_EQ(outcome(manifest::validate(not_utf8)), "invalid_manifest");
  // The unedited record passes, which shows that the refusals above come from the edits.
  EXPECT_EQ(outcome(manifest::validate(*record)), "ok");
}

TEST(ManifestSchema, EmbeddedTextNamesItsDraftAndIdentity) {
  const json::Value schema = parse(quillmarsh_plugins::manifest_validator::text());
  ASSERT_TRUE(schema.is_object());
  EXPECT_EQ(schema.find("$schema")->as_string(), "https://json-schema.org/draft/2020-12/schema");
  // Only the end of the identifier is fixed, so the host in front of it may differ.
  EXPECT_TRUE(schema.find("$id")->as_string().ends_with("/schemas/plugins/manifest-v1.schema.json"));
  // get() has to come before the count: when this test runs alone, it is this call that compiles
  // the schema, and the count would otherwise still be 0.
  ASSERT_NE(quillmarsh_plugins::manifest_validator::SCHEMA.get(), nullptr);
  // Exactly 1 even after all the validations of the other tests, since std::call_once lets the
  // compilation run a single time in the process.
  EXPECT_EQ(quillmarsh_plugins::manifest_validator::SCHEMA.compilations(), 1u);
}

}  // namespace
