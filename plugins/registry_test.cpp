/*
 * Checks the plugin registry in two parts: reading and validating its JSON text, and the store
 * that reads the file from disk under a lock. The text tests start from one valid registry, apply
 * small edits to a copy, write the result out as JSON and compare the outcome, "ok" or an error's
 * JSON name, with the one expected. The store tests run in a temporary folder of their own and
 * look at file modes, links, owners, locking and size, with a check after each test that no
 * descriptor stayed open. When started as root, the program also runs the store and validation
 * tests again as an unprivileged user.
 */
#include "plugins/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#include <fmt/format.h>

#include "plugins/manifest.h"
#include "tests/support/shell_run.h"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace registry = quillmarsh_plugins::registry;
using quillmarsh_plugins::Error;

// Its presence in the environment marks the rerun as the unprivileged user; the last test looks
// for it and skips itself then.
constexpr const char* as_other_user_env = "QM_REGISTRY_AS_OTHER_USER";

// A text that fails to parse marks the test as failed and yields a default value, so the caller
// carries on instead of crashing on an empty result.
json::Value parse(std::string_view text) {
  // No depth limit here, so that the depth test can build a document deeper than the registry
  // reader accepts; the refusal then comes from the reader under test and not from this helper.
  auto v = json::parse(text, {.max_depth = json::kUnlimitedDepth});
  EXPECT_TRUE(v) << text.substr(0, 200);
  return v ? std::move(*v) : json::Value();
}

// The path is built on the source directory given at compile time, so the tests do not depend on
// the working directory. A file that cannot be opened fails the test and gives empty text.
std::string manifest_text() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/plugins/rest_manifest.json", std::ios::binary);
  EXPECT_TRUE(in);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The validation is only a check that the manifest is a good one; the digest is taken from the
// JSON value passed in, not from the validated result.
std::string hash_of(const json::Value& manifest) {
  auto exported = quillmarsh_plugins::manifest::validate_value(manifest);
  EXPECT_TRUE(exported);
  return quillmarsh_plugins::manifest::digest(manifest);
}

// A small registry on the tracker manifest: one installation, one connected connection, one grant
// of the resource-scoped action and one audit event.
json::Value base_registry() {
  json::Value manifest = parse(manifest_text());
  // Must be taken before the manifest is moved into the registry below, since the moved-from value
  // no longer holds its content.
  const std::string hash = hash_of(manifest);
  // The manifest hash is left blank in the text and filled in afterwards, so the base stays
  // consistent when the manifest file changes. The three records refer to each other by id
  // (grant-1 to conn-1 and inst-1, conn-1 to inst-1) and share owner and workspace; a test that
  // changes one of these must change the others or expect a refusal.
  json::Value r = parse(R"({"contractVersion":1,"revision":7,"definitions":[],
    "installations":[{"contractVersion":1,"id":"inst-1","pluginId":"dev.example.tracker","pluginVersion":"1.4.0",
      "manifestHash":"","ownerId":"local-owner","workspaceId":"local","enabled":true,"revision":1,
      "uninstalled":false}],
    "connections":[{"contractVersion":1,"id":"conn-1","installationId":"inst-1","ownerId":"local-owner",
      "workspaceId":"local","label":"Work account",
      "credentialRefs":{"token":"credential-0123456789abcdef0123456789abcdef"},"connected":true,"revision":3}],
    "grants":[{"contractVersion":1,"id":"grant-1","installationId":"inst-1","connectionId":"conn-1",
      "ownerId":"local-owner","workspaceId":"local","agentId":"agent-7","agentRevision":"r1",
      "actionIds":["issues.get"],"allowedResources":["PROJ-1"],"approvalPolicy":"ask_every_time",
      "enabled":true,"revision":1}],
    "audit":[{"contractVersion":1,"executionId":"run-1","pluginId":"dev.example.tracker",
      "pluginVersion":"1.4.0","actionId":"issues.get","outcome":"failed","errorCategory":"rate_limited"}]})");
  r.find("definitions")->push_back(std::move(manifest));
  *r.find("installations")->as_array()[0].find("manifestHash") = json::Value(hash);
  return r;
}

// One change to a JSON tree. Edits of a list apply in order and each path is resolved on the
// result of the ones before, so a case can append a definition and then edit it as {"definitions",
// "1"}.
struct Edit {
  std::vector<std::string> path;  // member names and array indexes down to the object edited
  std::string key;
  std::string value;  // JSON text; empty removes the member
};

// Walks from the root one step at a time: in an array the step is read as a decimal index,
// otherwise as a member name. An empty path gives the root itself and a missing member gives null.
// The result points into the tree passed in, so it must not be kept once the containing arrays or
// objects change.
json::Value* at(json::Value& root, const std::vector<std::string>& path) {
  json::Value* node = &root;
  for (const std::string& step : path) {
    node = node->is_array() ? &node->as_array().at(std::stoul(step)) : node->find(step);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Takes the tree by value, so a base shared by many cases stays as it was. A path that leads
// nowhere fails the test and skips only that edit.
json::Value edited(json::Value base, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    json::Value* node = at(base, e.path);
    EXPECT_TRUE(node != nullptr) << e.key;
    if (node == nullptr) continue;
    if (node->is_array()) {  // "key" is "append" or an index to replace
      if (e.key == "append") {
        node->push_back(parse(e.value));
      } else {
        node->as_array().at(std::stoul(e.key)) = parse(e.value);
      }
      continue;
    }
    // Removing the member first makes one piece of code serve three uses: add, replace and, with
    // an empty value, remove. A replaced member ends up last in its object, which is harmless to
    // readers that go by name.
    std::erase_if(node->as_object(), [&](const json::Member& m) { return m.first == e.key; });
    if (!e.value.empty()) node->as_object().emplace_back(e.key, parse(e.value));
  }
  return base;
}

// Validation runs only on a text that was read, and both steps report through the same names.
// "storage" therefore does not tell which of the two refused; tests that care about reading alone
// call read_text themselves.
std::string outcome_of_text(const std::string& text) {
  auto r = registry::read_text(text);
  if (!r) return std::string(quillmarsh_plugins::json_name(r.error()));
  auto v = r->validate();
  return v ? "ok" : std::string(quillmarsh_plugins::json_name(v.error()));
}

// Goes through text instead of handing over the tree, so each validation case passes the reader as
// well.
std::string outcome(const json::Value& v) { return outcome_of_text(json::write_compact(v)); }

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Makes a complete JSON string, quotes and escapes included, as the value of an Edit has to be
// JSON text.
std::string quoted(const std::string& s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

TEST(RegistryValidate, BaseRegistryPassesAndReadsEveryRecord) {
  auto r = registry::read_text(json::write_compact(base_registry()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->validate());
  EXPECT_EQ(r->revision, 7u);
  ASSERT_EQ(r->grants.size(), 1u);
  EXPECT_EQ(r->grants[0].approval_policy, quillmarsh_plugins::ApprovalPolicy::AskEveryTime);
  ASSERT_EQ(r->audit.size(), 1u);
  EXPECT_EQ(r->audit[0].error_category, Error::RateLimited);
  EXPECT_EQ(r->connections[0].credential_refs.at("token"), "credential-0123456789abcdef0123456789abcdef");
  auto d = r->definition("dev.example.tracker", "1.4.0");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->name, "Issue tracker");
  // The lookup needs an exact match on both parts: a version one patch higher and an id differing
  // only in letter case are both not found.
  EXPECT_EQ(r->definition("dev.example.tracker", "1.4.1").error(), Error::NotFound);
  EXPECT_EQ(r->definition("DEV.example.tracker", "1.4.0").error(), Error::NotFound);
}

// A row of a table test: the edits to make on the base registry and the outcome wanted, "ok" or
// the JSON name of an error. The name is printed on failure.
struct Case {
  const char* name;
  std::vector<Edit> edits;
  const char* expected;
};

// The correct digest of the manifest with its letters in upper case, to show that the hash
// comparison is sensitive to case. It is computed while the program initialises, before main runs.
// The cast to unsigned char is needed because toupper is undefined for negative char values.
const std::string hash_upper = [] {
  std::string h = hash_of(parse(manifest_text()));
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}();

// Paths to the first record of each list, for use in edits.
const std::vector<std::string> I0 = {"installations", "0"};
const std::vector<std::string> C0 = {"connections", "0"};
const std::vector<std::string> G0 = {"grants", "0"};
const std::vector<std::string> A0 = {"audit", "0"};

// Rows with two faults pin down which check comes first. A wrong registry version beats a zero
// revision; a blank installation id beats an unknown plugin version, which alone would give
// "not_found"; a bad grant beats a wrong audit version, which alone would give
// "unsupported_version". Reordering the checks in validate() changes these outcomes.
TEST(RegistryValidate, ConsistencyRulesInTheirOrder) {
  json::Value base = base_registry();
  // A copy of the installation as text. Appended as it is, it makes a duplicate id; appended and
  // renamed to inst-2, it makes a second installation, to which the grant is moved while conn-1
  // still belongs to inst-1.
  const std::string inst2 = json::write_compact(*at(base, I0));
  // Limits are tested on both sides and count bytes: 40 three-byte characters are 120 bytes and
  // break the label limit of 100. The 256-byte id and the owner with U+00A0 are changed in the
  // connection and grant too, otherwise the mismatch would cause the refusal. Literals such as
  // "\x85" "cal" are split because a hex escape takes every hex digit after it, and would swallow
  // the c and a.
  const std::vector<Case> cases = {
      {"registry contract version", {{{}, "contractVersion", "2"}}, "unsupported_version"},
      {"registry version 2 wins over a bad revision", {{{}, "contractVersion", "2"}, {{}, "revision", "0"}},
       "unsupported_version"},
      {"revision 0", {{{}, "revision", "0"}}, "storage"},
      {"revision 2^53 - 1", {{{}, "revision", "9007199254740991"}}, "ok"},
      {"revision 2^53", {{{}, "revision", "9007199254740992"}}, "storage"},
      {"definition fails validation", {{{"definitions", "0"}, "schemaVersion", "2"}}, "unsupported_version"},
      {"definition with an unsafe origin",
       {{{"definitions", "0", "network"}, "allowedOrigins", R"(["https://10.1.2.3"])"}}, "destination_denied"},
      {"same definition twice", {{{"definitions"}, "append", manifest_text()}}, "storage"},
      {"same id, another version",
       {{{"definitions"}, "append", manifest_text()}, {{"definitions", "1"}, "version", R"("1.5.0")"}}, "ok"},
      {"manifest hash in upper case", {{I0, "manifestHash", quoted(hash_upper)}}, "storage"},
      {"manifest hash of another manifest", {{I0, "manifestHash", quoted(std::string(64, 'a'))}}, "storage"},
      {"installation version not installed", {{I0, "pluginVersion", R"("9.9.9")"}}, "not_found"},
      {"installation contract version 2", {{I0, "contractVersion", "2"}}, "storage"},
      {"installation revision 0", {{I0, "revision", "0"}}, "storage"},
      {"installation id twice", {{{"installations"}, "append", inst2}}, "storage"},
      {"installation id of 256 bytes", {{I0, "id", quoted(std::string(256, 'i'))},
                                        {C0, "installationId", quoted(std::string(256, 'i'))},
                                        {G0, "installationId", quoted(std::string(256, 'i'))}}, "ok"},
      {"installation id of 257 bytes", {{I0, "id", quoted(std::string(257, 'i'))}}, "storage"},
      {"owner holding a tab", {{I0, "ownerId", R"("local\towner")"}}, "storage"},
      {"workspace holding U+0085", {{I0, "workspaceId", "\"lo\xc2\x85" "cal\""}}, "storage"},
      {"empty workspace", {{I0, "workspaceId", R"("")"}}, "storage"},
      {"identity texts checked before the definition", {{I0, "id", R"("")"}, {I0, "pluginVersion", R"("0")"}},
       "storage"},
      {"owner holding U+00A0",
       {{I0, "ownerId", "\"owner\xc2\xa0" "a\""}, {C0, "ownerId", "\"owner\xc2\xa0" "a\""},
        {G0, "ownerId", "\"owner\xc2\xa0" "a\""}},
       "ok"},
      {"connection of a missing installation", {{C0, "installationId", R"("inst-2")"}}, "storage"},
      {"connection contract version 2", {{C0, "contractVersion", "2"}}, "storage"},
      {"connection revision 2^53", {{C0, "revision", "9007199254740992"}}, "storage"},
      {"connection label of 100 bytes", {{C0, "label", quoted(std::string(100, 'l'))}}, "ok"},
      {"connection label of 101 bytes", {{C0, "label", quoted(std::string(101, 'l'))}}, "storage"},
      {"connection label of 40 three-byte characters", {{C0, "label", quoted(repeat("\xe2\x82\xac", 40))}},
       "storage"},
      {"empty connection label", {{C0, "label", R"("")"}}, "storage"},
      {"connection of another owner", {{C0, "ownerId", R"("someone")"}}, "storage"},
      {"connection of another workspace", {{C0, "workspaceId", R"("other")"}}, "storage"},
      {"credential reference in upper case",
       {{C0, "credentialRefs", R"({"token":"credential-0123456789ABCDEF0123456789ABCDEF"})"}}, "ok"},
      {"credential reference of 31 digits",
       {{C0, "credentialRefs", R"({"token":"credential-0123456789abcdef0123456789abcde"})"}}, "storage"},
      {"credential reference with a non-hex digit",
       {{C0, "credentialRefs", R"({"token":"credential-0123456789abcdef0123456789abcdeg"})"}}, "storage"},
      {"credential of an unknown slot",
       {{C0, "credentialRefs",
         R"({"token":"credential-0123456789abcdef0123456789abcdef","other":"credential-0123456789abcdef0123456789abcdef"})"}},
       "storage"},
      {"disconnected without the required slot", {{C0, "credentialRefs", "{}"}, {C0, "connected", "false"}}, "ok"},
      {"connected without the required slot", {{C0, "credentialRefs", "{}"}}, "storage"},
      {"grant through a missing connection", {{G0, "connectionId", R"("conn-2")"}}, "storage"},
      {"grant whose connection belongs to another installation",
       {{{"installations"}, "append", inst2}, {{"installations", "1"}, "id", R"("inst-2")"},
        {G0, "installationId", R"("inst-2")"}},
       "storage"},
      {"grant contract version 2", {{G0, "contractVersion", "2"}}, "storage"},
      {"grant of another owner than its connection", {{G0, "ownerId", R"("someone")"}}, "storage"},
      {"grant without agent", {{G0, "agentId", R"("")"}}, "storage"},
      {"grant without agent revision", {{G0, "agentRevision", R"("")"}}, "storage"},
      {"grant of no action", {{G0, "actionIds", "[]"}}, "storage"},
      {"grant of the same action twice", {{G0, "actionIds", R"(["issues.get","issues.get"])"}}, "storage"},
      {"grant of an unknown action", {{G0, "actionIds", R"(["issues.delete"])"}}, "storage"},
      {"resource-scoped grant without resources", {{G0, "allowedResources", "[]"}}, "storage"},
      {"unscoped grant without resources",
       {{G0, "actionIds", R"(["issues.comment"])"}, {G0, "allowedResources", "[]"}}, "ok"},
      {"resource with an asterisk", {{G0, "allowedResources", R"(["PROJ-*"])"}}, "storage"},
      {"resource of 512 bytes", {{G0, "allowedResources", fmt::format("[{}]", quoted(std::string(512, 'r')))}}, "ok"},
      {"resource of 513 bytes", {{G0, "allowedResources", fmt::format("[{}]", quoted(std::string(513, 'r')))}}, "storage"},
      {"resource holding DEL", {{G0, "allowedResources", "[\"a\x7f\"]"}}, "storage"},
      {"audit contract version 2", {{A0, "contractVersion", "2"}}, "unsupported_version"},
      {"audit version 2 after a bad grant", {{A0, "contractVersion", "2"}, {G0, "agentId", R"("")"}}, "storage"},
      {"audit without category", {{A0, "errorCategory", ""}}, "ok"},
      {"audit category null", {{A0, "errorCategory", "null"}}, "ok"},
  };
  // Non-fatal checks, so one wrong row does not hide the results of the rows after it.
  for (const Case& c : cases) EXPECT_EQ(outcome(edited(base, c.edits)), c.expected) << c.name;
}

// A registry large enough that its definitions are checked on several threads: the failure
// reported is still the first in definition order, and every definition is checked.
TEST(RegistryValidate, ManyDefinitionsReportTheFirstFailureInOrder) {
  const json::Value base = base_registry();
  const json::Value manifest = parse(manifest_text());
  // Definition 0 stays the base's own, which the installation's hash and version refer to, so the
  // loop starts at 1 and an edit given for index 0 would have no effect. Each added copy gets its
  // own version (2.0.1, 2.0.2 and so on), because the same id and version twice is refused as
  // "storage" and would mask the outcome under test.
  auto with_definitions = [&](std::size_t count, const std::vector<std::pair<std::size_t, Edit>>& edits) {
    json::Value r = base;
    for (std::size_t i = 1; i < count; ++i) {
      json::Value more = edited(manifest, {{{}, "version", fmt::format("\"2.0.{}\"", i)}});
      for (const auto& [at, edit] : edits)
        if (at == i) more = edited(std::move(more), {edit});
      r.find("definitions")->push_back(std::move(more));
    }
    return r;
  };
  // Two faults with different error names, so the outcome tells which definition was reported.
  const Edit later_format{{}, "schemaVersion", "2"};
  const Edit private_origin{{"network"}, "allowedOrigins", R"(["https://10.1.2.3"])"};
  struct Case {
    const char* name;
    std::size_t count;
    std::vector<std::pair<std::size_t, Edit>> edits;
    const char* expected;
  };
  // The two faults swap places at 90 and 150, so the result has to follow position and not the
  // kind of fault or the thread that finishes first. With 200 definitions the last index is 199,
  // and a fault there shows that the checking reaches the end.
  const std::vector<Case> cases = {
      {"200 good definitions", 200, {}, "ok"},
      {"a later format at 90 before a private origin at 150", 200, {{90, later_format}, {150, private_origin}},
       "unsupported_version"},
      {"a private origin at 90 before a later format at 150", 200, {{90, private_origin}, {150, later_format}},
       "destination_denied"},
      {"only the last definition bad", 200, {{199, later_format}}, "unsupported_version"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(with_definitions(c.count, c.edits)), c.expected) << c.name;
}

TEST(RegistryValidate, ListLimits) {
  // Enough audit events to pass the limit, built in code: 10,000 pass and 10,001 do not.
  json::Value base = base_registry();
  // A copy, not a reference: growing the array below may move its elements.
  json::Value event = base.find("audit")->as_array()[0];
  // Refers into the base tree, so the events added here are part of what outcome(base) writes out.
  json::Array& audit = base.find("audit")->as_array();
  while (audit.size() < 10000) audit.push_back(event);
  // All 10,000 events are copies with the same executionId, so this also shows that audit entries
  // need not be unique.
  EXPECT_EQ(outcome(base), "ok");
  audit.push_back(event);
  EXPECT_EQ(outcome(base), "storage");
}

TEST(RegistryRead, ReaderRefusalsAreStorage) {
  const std::string good = json::write_compact(base_registry());
  // Holds raw text because these cases cannot be made by editing a tree: edited() replaces a
  // member of the same name, and broken JSON has no tree.
  struct TextCase {
    const char* name;
    std::string text;
    const char* expected;
  };
  // The array form lists the seven values in field order, so six or eight are refused. 4294967297
  // is 2^32 + 1 and would become 1, a valid version, if it were cut to 32 bits; the row proves
  // that it is refused instead. A revision of 1.0 is refused although its value is whole.
  // Whitespace after the document is accepted, other text is not.
  const std::vector<TextCase> cases = {
      {"lists all empty", R"({"contractVersion":1,"revision":1,"definitions":[],"installations":[],)"
                          R"("connections":[],"grants":[],"audit":[]})", "ok"},
      {"audit missing", R"({"contractVersion":1,"revision":1,"definitions":[],"installations":[],)"
                        R"("connections":[],"grants":[]})", "storage"},
      {"an eighth key", R"({"contractVersion":1,"revision":1,"definitions":[],"installations":[],)"
                        R"("connections":[],"grants":[],"audit":[],"extra":1})", "storage"},
      {"a key twice", R"({"contractVersion":1,"revision":1,"revision":1,"definitions":[],"installations":[],)"
                      R"("connections":[],"grants":[],"audit":[]})", "storage"},
      {"array form", R"([1,1,[],[],[],[],[]])", "ok"},
      {"short array form", R"([1,1,[],[],[],[]])", "storage"},
      {"long array form", R"([1,1,[],[],[],[],[],[]])", "storage"},
      {"trailing text", good + " x", "storage"},
      {"trailing whitespace", good + " \n\t\r", "ok"},
      {"bad JSON", good.substr(0, good.size() - 1), "storage"},
      {"revision -1", R"({"contractVersion":1,"revision":-1,"definitions":[],"installations":[],)"
                      R"("connections":[],"grants":[],"audit":[]})", "storage"},
      {"revision as a float", R"({"contractVersion":1,"revision":1.0,"definitions":[],"installations":[],)"
                              R"("connections":[],"grants":[],"audit":[]})", "storage"},
      {"contract version above 32 bits", R"({"contractVersion":4294967297,"revision":1,"definitions":[],)"
                                         R"("installations":[],"connections":[],"grants":[],"audit":[]})",
       "storage"},
      {"revision 2^53 reads and is refused", R"({"contractVersion":1,"revision":9007199254740992,)"
                                             R"("definitions":[],"installations":[],"connections":[],"grants":[],"audit":[]})",
       "storage"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(outcome_of_text(c.text), c.expected) << c.name;

  // The depth limit itself: an action's input schema nested to the 127th level reads; one level
  // more does not.
  auto nested = [](std::size_t levels_below_schema) {
    json::Value r = base_registry();
    // The member x opens the first level below the schema, and the remaining levels are bare
    // arrays inside it. For 121 levels that is one bracket with x plus 120 more, closed by 121.
    // The argument must be at least 1, since the subtraction is unsigned.
    std::string schema = "{\"type\":\"object\"" + repeat(",\"x\":[", 1) + repeat("[", levels_below_schema - 1) +
                         repeat("]", levels_below_schema) + "}";
    json::Value* s = at(r, {"definitions", "0", "actions", "0"});
    *s->find("inputSchema") = parse(schema);
    return json::write_compact(r);
  };
  // Levels: registry 1, definitions 2, manifest 3, actions 4, action 5, inputSchema 6.
  auto read_nested = [&](std::size_t below) { return registry::read_text(nested(below)).has_value(); };
  // Only the reading is checked here, not validation, so the result depends on depth and not on
  // whether the schema makes sense.
  EXPECT_TRUE(read_nested(121));   // 6 + 121 = 127 levels
  EXPECT_FALSE(read_nested(122));  // 128 levels
}

TEST(RegistryRead, EnumerationsAndMaps) {
  const json::Value base = base_registry();
  // An enumeration is accepted as its exact JSON name or as an object with that name as its one
  // key and null as value. The name used in the C++ code, another letter case and a number are
  // refused.
  const std::vector<Case> cases = {
      {"category in its declared name", {{A0, "errorCategory", R"("RateLimited")"}}, "storage"},
      {"category object form", {{A0, "errorCategory", R"({"busy":null})"}}, "ok"},
      {"policy in another case", {{G0, "approvalPolicy", R"("Blocked")"}}, "storage"},
      {"policy unknown", {{G0, "approvalPolicy", R"("allowed")"}}, "storage"},
      {"policy object form", {{G0, "approvalPolicy", R"({"blocked":null})"}}, "ok"},
      {"policy as a number", {{G0, "approvalPolicy", "0"}}, "storage"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(edited(base, c.edits)), c.expected) << c.name;

  std::string text = json::write_compact(base);
  const std::string refs = R"("credentialRefs":{"token":"credential-0123456789abcdef0123456789abcdef"})";
  // The search relies on the compact writer adding no spaces; the assertion below stops the test
  // if the text is not found, before replace() is given a bad position.
  const auto at_refs = text.find(refs);
  ASSERT_NE(at_refs, std::string::npos);
  // Puts the same slot into the map twice, which has to be done on the text. In a map the later
  // value wins, unlike a record, where a repeated key is refused.
  text.replace(at_refs, refs.size(),
               R"("credentialRefs":{"token":"credential-0123456789abcdef0123456789abcdef",)"
               R"("token":"credential-ffffffffffffffffffffffffffffffff"})");
  auto r = registry::read_text(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->connections[0].credential_refs.at("token"), "credential-ffffffffffffffffffffffffffffffff");
  // Names of the categories line up with the library's own table.
  for (Error e : quillmarsh_plugins::all_errors)
    EXPECT_EQ(quillmarsh_plugins::kErrorJsonNames[static_cast<std::size_t>(e)], quillmarsh_plugins::json_name(e));
}

// The array form of each registry record: all its values in field order; one fewer is refused
// with the record's name and length, one more as trailing text.
TEST(RegistryRead, ArrayFormsOfTheRecords) {
  namespace contracts = quillmarsh_plugins::contracts;
  // The name is both the label of the case and the text the error message must contain. The full
  // form lacks its closing bracket, so the loop can close it as it is or add a value first.
  struct Form {
    const char* name;
    std::string full;
    std::string (*read)(const std::string&);
  };
  // These readers capture nothing, so the unary plus in the table below can turn them into plain
  // function pointers, the type that Form holds.
  static auto installation = [](const std::string& t) {
    auto r = contracts::read_text<quillmarsh_plugins::PluginInstallation>(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  static auto connection = [](const std::string& t) {
    auto r = contracts::read_text<quillmarsh_plugins::PluginConnection>(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  static auto grant = [](const std::string& t) {
    auto r = contracts::read_text<quillmarsh_plugins::PluginGrant>(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  static auto event = [](const std::string& t) {
    auto r = contracts::read_text<quillmarsh_plugins::PluginAuditEvent>(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  static auto whole = [](const std::string& t) {
    auto r = contracts::read_text<registry::Registry>(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  const std::vector<Form> forms = {
      {"struct PluginInstallation with 10 elements", R"([1,"i","p","1.0.0","h","o","w",true,1,false)",
       +installation},
      {"struct PluginConnection with 9 elements", R"([1,"c","i","o","w","label",{},false,1)", +connection},
      {"struct PluginGrant with 13 elements", R"([1,"g","i","c","o","w","a","r",["x"],[],"blocked",true,1)", +grant},
      {"struct PluginAuditEvent with 7 elements", R"([1,"e","p","1.0.0","x","ok",null)", +event},
      {"struct Registry with 7 elements", R"([1,1,[],[],[],[],[])", +whole},
  };
  for (const Form& f : forms) {
    EXPECT_EQ(f.read(f.full + "]"), "ok") << f.name;
    // Drops the last value by cutting at the last comma, which works because no last value in the
    // table contains one: "true,1,false" becomes "true,1]".
    const std::string shorter = f.full.substr(0, f.full.rfind(',')) + "]";
    EXPECT_NE(f.read(shorter).find(std::string("invalid length ")), std::string::npos) << f.name;
    EXPECT_NE(f.read(shorter).find(f.name), std::string::npos) << f.read(shorter);
    EXPECT_NE(f.read(f.full + ",1]"), "ok") << f.name;
  }
  // The readers keep what they read.
  auto g = contracts::read_text<quillmarsh_plugins::PluginGrant>(
      R"([1,"g","i","c","o","w","a","r",["x","y"],["res"],{"allowed_within_limits":null},false,9])");
  // The revision, the disabled flag and the policy in object form differ from the values in the
  // table above, so a reader that accepted the text but dropped a field would show here.
  ASSERT_TRUE(g);
  EXPECT_EQ(g->action_ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(g->approval_policy, quillmarsh_plugins::ApprovalPolicy::AllowedWithinLimits);
  EXPECT_EQ(g->revision, 9u);
  EXPECT_FALSE(g->enabled);
}

TEST(RegistryIdentity, BytesAndControls) {
  struct IdCase {
    std::string text;
    bool ok;
  };
  // The limit is 256 bytes, not characters: 85 three-byte characters and one x make 255 + 1 = 256,
  // and 86 make 258. U+0085 and U+009F are refused as control characters, while U+00A0, just above
  // that range, is accepted. The text with a NUL is given its length of 3, since a string built
  // from the bare literal would end at the NUL.
  const std::vector<IdCase> cases = {
      {"a", true},
      {"", false},
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {repeat("\xe2\x82\xac", 85) + "x", true},   // 256 bytes, 86 characters
      {repeat("\xe2\x82\xac", 86), false},        // 258 bytes
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85", false},   // U+0085
      {"a\xc2\x9f", false},   // U+009F
      {"a\xc2\xa0", true},    // U+00A0
      {"a\xff", false},       // not UTF-8
  };
  // Cases are named by index, because several texts hold control bytes or are not valid UTF-8 and
  // would print badly.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(registry::identity(cases[i].text), cases[i].ok) << "case " << i;
  EXPECT_EQ(registry::Scope::local(), (registry::Scope{"local-owner", "local"}));
}

// ---------------------------------------------------------------------------------------------
// The store on disk.

std::size_t open_fd_count() {
  // Counts the entries of the Linux folder that lists this process's descriptors. The descriptor
  // used for the listing is counted too, so the number is useful only for comparison with another
  // call.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be examined
// gives 0, which no test expects as a mode. The mask keeps the setuid, setgid and sticky bits, so
// an unexpected one shows up as well.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string category(const std::expected<registry::Registry, Error>& r) {
  return r ? "ok" : std::string(quillmarsh_plugins::json_name(r.error()));
}

// Gives each test a new temporary folder and a store whose plugins folder does not exist yet, so
// creating it is left to the store or to write_registry. Descriptors are counted at the end of
// SetUp and again in TearDown; a test that keeps one open past its body fails.
class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
    // finished path is then read back from that same string.
    std::string tmpl = (fs::temp_directory_path() / "qm-registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    plugins_ = dir_ / "plugins";
    store_ = registry::Store(plugins_ / "registry-v1.json");
    fds_ = open_fd_count();
  }
  void TearDown() override {
    // Locals of the test body, such as a held lock, are destroyed before this runs. The umask is
    // set back afterwards because it belongs to the whole process and one test leaves it at 077.
    EXPECT_EQ(open_fd_count(), fds_) << "a descriptor stayed open";
    ::umask(022);
    fs::remove_all(dir_);
  }
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the caller reads it. An earlier registry is overwritten.
  void write_registry(const std::string& text) {
    fs::create_directories(plugins_);
    std::ofstream(store_.path(), std::ios::binary) << text;
  }

  fs::path dir_;
  fs::path plugins_;
  // SetUp assigns the real path once the temporary folder exists.
  registry::Store store_{""};
  std::size_t fds_ = 0;
};

TEST_F(RegistryStore, MissingRegistryIsEmptyAndCreatesPrivateFolderAndLock) {
  // The modes must come out as exactly 0700 and 0600 under every mask. With mask 000 nothing is
  // taken away from the mode asked for, so a creation mode that is too open would show.
  for (mode_t mask : {000, 022, 077}) {
    SCOPED_TRACE(mask);
    fs::remove_all(plugins_);
    ::umask(mask);
    auto r = store_.read();
    ASSERT_TRUE(r) << category(r);
    EXPECT_EQ(*r, registry::Registry{});
    EXPECT_EQ(mode_of(plugins_), 0700u);
    EXPECT_EQ(mode_of(store_.lock_path()), 0600u);
    // Reading creates the folder and the lock, but a missing registry stays missing.
    EXPECT_FALSE(fs::exists(store_.path()));
  }
  // An existing folder open to others is tightened; a lock file with content keeps it.
  ::chmod(plugins_.c_str(), 0755);
  // The content shows whether opening the lock file truncates it; the mode is then loosened so
  // that the next read has something to tighten.
  std::ofstream(store_.lock_path()) << "kept";
  ::chmod(store_.lock_path().c_str(), 0644);
  ASSERT_TRUE(store_.read());
  EXPECT_EQ(mode_of(plugins_), 0700u);
  EXPECT_EQ(mode_of(store_.lock_path()), 0600u);
  std::ifstream in(store_.lock_path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "kept");
  EXPECT_EQ(store_.lock_path().filename(), "registry-v1.lock");
}

TEST_F(RegistryStore, LocalStoreLivesInTheDataDirectoryAndCreatesNothing) {
  ::setenv("TARNWELL_DATA_DIR", dir_.c_str(), 1);
  // The path is settled during this call: the variable is removed straight afterwards, so that
  // later tests do not see it, and the checks below still find the path under the temporary
  // folder.
  const registry::Store local = registry::Store::local();
  ::unsetenv("TARNWELL_DATA_DIR");
  EXPECT_EQ(local.path(), dir_ / "plugins" / "registry-v1.json");
  EXPECT_FALSE(fs::exists(plugins_));
  // A path without a folder has no place for the lock.
  EXPECT_EQ(category(registry::Store("registry-v1.json").read()), "storage");
}

TEST_F(RegistryStore, ReadsValidatesAndLeavesTheFileUnchanged) {
  // Written in the indented form, so a read that rewrote the file in the compact form would be
  // noticed by the byte comparison below.
  const std::string text = json::write_pretty(base_registry());
  write_registry(text);
  auto r = store_.read();
  ASSERT_TRUE(r) << category(r);
  EXPECT_EQ(r->installations.size(), 1u);
  std::ifstream in(store_.path(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), text);

  // No definition has version 0.0.1, so validation answers "not_found", and the store must pass
  // that name on instead of turning it into "storage".
  write_registry(json::write_compact(edited(base_registry(), {{I0, "pluginVersion", R"("0.0.1")"}})));
  EXPECT_EQ(category(store_.read()), "not_found");
  write_registry("{");
  EXPECT_EQ(category(store_.read()), "storage");
}

TEST_F(RegistryStore, RefusedPlacesAreStorage) {
  ASSERT_TRUE(store_.read());
  struct Setup {
    const char* name;
    std::function<void()> prepare;
    const char* expected;
  };
  const fs::path lock = store_.lock_path();
  const fs::path elsewhere = dir_ / "elsewhere";
  // The lock file must be a plain file with a single name, and the folder must not be a link. The
  // registry file itself may be reached through a link, and a dangling one counts as a missing
  // registry, which reads as empty. In the case where the folder is a link, the real folder is
  // moved with its lock intact, so the link is the only thing wrong.
  const std::vector<Setup> cases = {
      {"lock file is a link",
       [&] {
         std::ofstream(elsewhere) << "";
         fs::remove(lock);
         fs::create_symlink(elsewhere, lock);
       },
       "storage"},
      {"lock file is a link to a link",
       [&] {
         fs::create_symlink(elsewhere, dir_ / "hop");
         fs::remove(lock);
         fs::create_symlink(dir_ / "hop", lock);
       },
       "storage"},
      {"lock file is a dangling link (nothing is created through it)",
       [&] {
         fs::remove(lock);
         fs::create_symlink(dir_ / "nowhere", lock);
       },
       "storage"},
      {"lock file has a second name", [&] { fs::create_hard_link(lock, dir_ / "second"); }, "storage"},
      {"lock file is a folder",
       [&] {
         fs::remove(lock);
         fs::create_directory(lock);
       },
       "storage"},
      {"folder is a link",
       [&] {
         fs::rename(plugins_, dir_ / "real");
         fs::create_directory_symlink(dir_ / "real", plugins_);
       },
       "storage"},
      {"registry is a FIFO", [&] { ASSERT_EQ(::mkfifo(store_.path().c_str(), 0600), 0); }, "storage"},
      {"registry is a folder", [&] { fs::create_directory(store_.path()); }, "storage"},
      {"registry is a link loop", [&] { fs::create_symlink(store_.path(), store_.path()); }, "storage"},
      {"registry is a dangling link: missing", [&] { fs::create_symlink(dir_ / "nowhere", store_.path()); }, "ok"},
      {"registry reached through a link",
       [&] {
         std::ofstream(elsewhere, std::ios::binary) << json::write_compact(base_registry());
         fs::create_symlink(elsewhere, store_.path());
       },
       "ok"},
  };
  for (const Setup& c : cases) {
    SCOPED_TRACE(c.name);
    // If the last case left plugins as a link, this removes the link and not the folder behind it,
    // hence the separate removal of "real".
    fs::remove_all(plugins_);
    fs::remove_all(dir_ / "real");
    // Removes a link itself and not its target, and a name that does not exist is no error.
    for (const char* n : {"elsewhere", "hop", "second", "nowhere"}) fs::remove(dir_ / n);
    // Creates the folder and lock anew, so each case starts from a state that reads well and
    // prepare() adds the one thing to be refused.
    ASSERT_TRUE(store_.read());
    c.prepare();
    const std::size_t before = open_fd_count();
    EXPECT_EQ(category(store_.read()), c.expected);
    // Counted after prepare(), so a difference comes from the read. A refusal part of the way
    // through must also close what it had opened.
    EXPECT_EQ(open_fd_count(), before);
    // The existence check follows links, so this would catch a file made through a dangling lock
    // link as well as a dangling registry link.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << "created through a link";
  }
}

TEST_F(RegistryStore, AnotherOwnersFolderIsStorage) {
  // Changing a file's owner needs root, so the two kinds of user take different routes to a folder
  // that belongs to somebody else.
  if (::geteuid() != 0) {
    // An unprivileged user meets a folder of root's: refused before anything is made in it.
    const registry::Store system("/usr/registry-v1.json");
    EXPECT_EQ(category(system.read()), "storage");
    EXPECT_FALSE(fs::exists("/usr/registry-v1.lock"));
    return;
  }
  fs::create_directories(plugins_);
  // Root is not held back by file permissions, so a refusal here has to come from the store
  // comparing owners.
  ASSERT_EQ(::chown(plugins_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(category(store_.read()), "storage");
  // With the folder handed back, a read works again and creates the lock file; after that the
  // lock's owner is the only thing wrong.
  ASSERT_EQ(::chown(plugins_.c_str(), 0, 0), 0);
  ASSERT_TRUE(store_.read());
  ASSERT_EQ(::chown(store_.lock_path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(category(store_.read()), "storage");
}

TEST_F(RegistryStore, HeldLockIsBusyAndReleasedAfterEveryRead) {
  auto held = store_.lock();
  ASSERT_TRUE(held);
  // Another lookup of this process opens the lock file anew and is refused too.
  EXPECT_EQ(category(store_.read()), "busy");
  // Lets go of the lock before the next read, which would otherwise be "busy" and never reach the
  // bad text.
  held->reset();
  write_registry("not json");
  EXPECT_EQ(category(store_.read()), "storage");
  // A failed load released the lock: another process can take it at once.
  const pid_t child = ::fork();
  if (child == 0) {
    // Opens the lock file itself instead of using an inherited descriptor. A flock belongs to the
    // open file it was taken on, so if the parent had leaked its locked descriptor, this new one
    // would be refused.
    const int fd = ::open(store_.lock_path().c_str(), O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  // The child reports through its exit status: 0 if it got the lock, 1 if not. LOCK_NB makes it
  // fail at once instead of hanging the test, and _exit keeps it from running the parent's cleanup
  // code.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RegistryStore, SizeLimit) {
  const std::string text = json::write_compact(base_registry());
  // Spaces after the document are allowed, so padding sets the file size without affecting
  // validity. This one is exactly at the limit and passes; one more space gives "oversized" and
  // not "storage".
  write_registry(text + std::string(registry::kMaxFileBytes - text.size(), ' '));
  EXPECT_EQ(category(store_.read()), "ok");
  write_registry(text + std::string(registry::kMaxFileBytes - text.size() + 1, ' '));
  EXPECT_EQ(category(store_.read()), "oversized");
}

// Runs this file's store tests again as an unprivileged user, whom the kernel holds to the modes.
TEST(RegistryStoreAsOtherUser, PassesAsAnUnprivilegedUser) {
  // Keeps a run that is already the rerun from starting another one.
  if (std::getenv(as_other_user_env) != nullptr) GTEST_SKIP() << "already the other user";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to another user";
  // The pattern "RegistryStore.*" needs the dot right after the suite name, so it does not select
  // this test. In the rerun the owner test takes its unprivileged branch, which a run as root
  // never reaches.
  qm_testing::expect_all_passed(qm_testing::rerun_as_nobody("RegistryStore.*:RegistryValidate.*", as_other_user_env));
}

}  // namespace
