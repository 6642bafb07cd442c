/*
 * Checks how role templates and profile metadata are read, validated and turned into instruction
 * snapshots. Reading and rule checking are separate stages: from_toml and from_json reject wrong
 * shapes, types and integer ranges, while validate refuses readable values that break a rule. The
 * early tests feed text or JSON values to the readers, the middle ones change one valid record per
 * case, and the last ones read fixture profiles and compare snapshot texts and digests. The tests
 * share a sample template as their starting point, and the expected error strings are exact, so a
 * reworded message or a reordered check shows up here.
 */
#include "common/profile_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::profile_library::ProfileMetadata;
using common::profile_library::RoleTemplate;

// The 28 values of a small template in field order, as TOML array elements.
const std::string kTemplateValues =
    "\"t.id\", 1, 1, \"t\", \"Name\", \"role\", \"summary\", \"persona\", \"lens\", \"mission\", "
    "[\"r\"], [\"i\"], [], [\"a\"], \"contract\", [\"s\"], [\"q\"], [\"p\"], [\"h\"], [\"e\"], [], "
    "[\"tag\"], [\"alias\"], [\"task\"], [\"hint\"], [\"discuss\"], \"supervised_draft\", \"builtin\"";

TEST(RoleTemplateToml, ArrayFormNeedsTwentyEightValuesAndIgnoresMore) {
  auto exact = RoleTemplate::from_toml("t = [" + kTemplateValues + "]\n");
  // The document's top level is a table holding `t`, which is not a template key.
  ASSERT_FALSE(exact);

  // A 29th value follows the 28 known ones. The first and last fields are checked below to show
  // that the surplus is dropped from the end and shifts nothing.
  auto metadata = ProfileMetadata::from_toml(
      "schema_version = 1\nprofile_id = \"p\"\nrevision = 1\ngroup_id = \"g\"\nwork_mode = \"supervised_draft\"\n"
      "template_snapshot = [" + kTemplateValues + ", \"surplus\"]\n");
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_TRUE(metadata->template_snapshot);
  EXPECT_EQ(metadata->template_snapshot->id, "t.id");
  EXPECT_EQ(metadata->template_snapshot->origin, "builtin");
  EXPECT_TRUE(metadata->template_snapshot->optional_inputs.empty());

  auto short_form = ProfileMetadata::from_toml(
      "schema_version = 1\nprofile_id = \"p\"\nrevision = 1\ngroup_id = \"g\"\nwork_mode = \"x\"\n"
      "template_snapshot = [\"t.id\", 1]\n");
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error(),
            "invalid length 2, expected struct RoleTemplate with 28 elements for key `template_snapshot` at line 6 "
            "column 21");
}

// The reader enforces integer type and width only. A content_version of 0 reads here although
// validate refuses it later, and 4294967295 is the largest schema_version that fits in 32 bits, so
// one more is an error. Floats and strings are not converted, even when they hold a whole number.
TEST(RoleTemplateToml, VersionRanges) {
  struct Case {
    const char* content_version;
    const char* schema_version;
    const char* error;  // empty: reads
  } cases[] = {
      {"0", "4294967295", ""},
      {"-1", "1", "invalid value: integer `-1`, expected u64"},
      {"1", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"1.0", "1", "invalid type: floating point `1.0`, expected u64"},
      {"\"1\"", "1", "invalid type: string \"1\", expected u64"},
  };
  for (const auto& c : cases) {
    std::string values = kTemplateValues;
    // The first "1, 1" in the list is the pair content_version, schema_version directly after the
    // id, so the four characters replaced are exactly those two values. The case "-1" with "1"
    // gives `"t.id", -1, 1, "t"`. An id or an earlier value containing the same text would break
    // this search.
    values.replace(values.find("1, 1"), 4, std::string(c.content_version) + ", " + c.schema_version);
    // The work mode "x" is no valid mode, but the reader takes any string there, so only the two
    // version values decide the outcome.
    auto read = ProfileMetadata::from_toml(
        "schema_version = 1\nprofile_id = \"p\"\nrevision = 1\ngroup_id = \"g\"\nwork_mode = \"x\"\n"
        "template_snapshot = [" + values + "]\n");
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read) << c.content_version;
      // Only the start is compared because the reader appends the key and the position, and the
      // column depends on the values inserted.
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
  }
}

// The required keys are given in reverse order, so this also shows that the table form is matched
// by key and not by position, unlike the array form of a template.
TEST(ProfileMetadataToml, DefaultsForTheOptionalKeys) {
  auto m = ProfileMetadata::from_toml(
      "work_mode = \"interactive\"\ngroup_id = \"g\"\nrevision = 2\nprofile_id = \"p\"\nschema_version = 2\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->schema_version, 2u);  // the rules refuse it later
  EXPECT_TRUE(m->context_scope.empty());
  EXPECT_FALSE(m->archived);
  EXPECT_FALSE(m->deleted);
  // The three template fields are optionals and stay unset when their keys are absent, which is
  // different from being set to an empty or zero value.
  EXPECT_FALSE(m->template_id || m->template_version || m->template_snapshot);

  auto flags = ProfileMetadata::from_toml(
      "schema_version = 1\nprofile_id = \"p\"\nrevision = 1\ngroup_id = \"g\"\nwork_mode = \"legacy\"\n"
      "archived = true\ndeleted = \"yes\"\n");
  ASSERT_FALSE(flags);
  EXPECT_EQ(flags.error(), "invalid type: string \"yes\", expected a boolean for key `deleted` at line 7 column 11");
}

}  // namespace

namespace {

namespace json = common::json;

// A template as a JSON object with its 28 keys in field order.
json::Value template_object() {
  // These are raw strings, so \n, \t and \" reach the JSON parser as escapes and become a real
  // line feed, tab and quote in the persona. The typographic quote is there as a character outside
  // ASCII that needs no escape.
  auto v = json::parse(
      R"({"id":"t.id","content_version":1,"schema_version":1,"group_id":"t","name":"Name","role":"role",)"
      R"("summary":"summary","persona":"line\nbreak\ttab \"quoted\" ’","decision_lens":"lens","mission":"mission",)"
      R"("responsibilities":["r"],"required_inputs":["i"],"optional_inputs":[],"expected_artifacts":["a"],)"
      R"("output_contract":"contract","source_requirements":["s"],"quality_rubric":["q"],"prohibited_actions":["p"],)"
      R"("approval_requirements":["h"],"escalation_conditions":["e"],"suggested_collaborators":[],"tags":[],)"
      R"("search_aliases":["alias"],"example_tasks":["task"],"onboarding_hints":["hint"],)"
      R"("requested_capabilities":["discuss"],"default_work_mode":"supervised_draft","origin":"builtin"})");
  // The ASSERT macros return without a value and so cannot be used in a function that returns one;
  // this is why the helper uses EXPECT.
  EXPECT_TRUE(v.has_value());
  return *v;
}

// Pins the written text as well as the values: keys come out in field order, without spaces, and
// the persona keeps its short escapes while the non-ASCII quote stays as it is. The size rule in
// validate counts bytes of this text, so a change in escaping or spacing also moves that limit.
TEST(RoleTemplateJson, WrittenFormRoundTripsAndEscapesOnlyWhatItMust) {
  auto read = RoleTemplate::from_json(template_object());
  ASSERT_TRUE(read) << read.error();
  const std::string written = read->to_json();
  EXPECT_TRUE(written.starts_with(R"({"id":"t.id","content_version":1,"schema_version":1,)")) << written;
  EXPECT_TRUE(written.ends_with(R"("origin":"builtin"})")) << written;
  EXPECT_NE(written.find(R"("persona":"line\nbreak\ttab \"quoted\" ’")"), std::string::npos) << written;
  auto again = json::parse(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(RoleTemplate::from_json(*again), *read);
}

// Shows which fault wins when an object has more than one. An unknown or repeated key is reported
// while the members are walked, a missing one only after the walk, and of several missing keys the
// first in field order is named.
TEST(RoleTemplateJson, ReaderFaults) {
  // Returns a fresh sample object without the given keys. The remaining members keep their order,
  // so the position of a fault in the object stays predictable.
  auto without = [](std::vector<std::string> keys) {
    json::Value v = template_object();
    auto& members = v.as_object();
    std::erase_if(members, [&](const auto& m) { return std::find(keys.begin(), keys.end(), m.first) != keys.end(); });
    return v;
  };
  // Returns a fresh sample object with one value replaced in place. A key that is not in the
  // object changes nothing, so a misspelt key would make a fault case read successfully and fail
  // its assertion.
  auto with = [](std::string key, json::Value value) {
    json::Value v = template_object();
    for (auto& [k, member] : v.as_object()) {
      if (k == key) member = value;
    }
    return v;
  };
  auto extra = template_object();
  extra.add("notes", "x");
  auto extra_and_missing = without({"origin"});
  // The unknown key goes in at index 3, between schema_version and group_id, while origin is
  // absent. The expected error names `notes`, which shows that the missing field does not take
  // precedence.
  extra_and_missing.as_object().insert(extra_and_missing.as_object().begin() + 3, {"notes", json::Value("x")});
  auto duplicate = template_object();
  // add appends a second `id` member and leaves the first one alone, which is what lets the reader
  // see a duplicate.
  duplicate.add("id", "again");
  struct Case {
    std::string label;
    json::Value value;
    std::string error;
  } cases[] = {
      {"lacks origin", without({"origin"}), "missing field `origin`"},
      {"lacks optional_inputs", without({"optional_inputs"}), "missing field `optional_inputs`"},
      {"lacks id and origin", without({"id", "origin"}), "missing field `id`"},
      {"unknown key and missing origin", extra_and_missing, "unknown field `notes`, expected one of `id`, "},
      {"unknown key", extra, "unknown field `notes`, expected one of `id`, `content_version`, `schema_version`"},
      {"duplicate", duplicate, "duplicate field `id`"},
      {"schema too big", with("schema_version", json::Value(4294967296ull)),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative version", with("content_version", json::Value(-1)), "invalid value: integer `-1`, expected u64"},
      {"tags null", with("tags", json::Value(nullptr)), "invalid type: null, expected a sequence"},
      {"tags string", with("tags", json::Value("x")), "invalid type: string \"x\", expected a sequence"},
      {"array too short", json::Value(json::Array{json::Value("t.id")}),
       "invalid length 1, expected struct RoleTemplate with 28 elements"},
      {"not a record", json::Value(true), "invalid type: boolean `true`, expected struct RoleTemplate"},
  };
  for (const auto& c : cases) {
    auto read = RoleTemplate::from_json(c.value);
    ASSERT_FALSE(read) << c.label;
    // The unknown-field message goes on to list the accepted keys, so the cases give only its
    // beginning; comparing prefixes keeps the table short.
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.label << " -> " << read.error();
  }
  // The accepted ends of the ranges, next to the refused 4294967296 and -1 above: the largest
  // 32-bit schema_version, and 0 for content_version.
  auto v4294967295 = RoleTemplate::from_json(with("schema_version", json::Value(4294967295ull)));
  EXPECT_TRUE(v4294967295) << v4294967295.error();
  auto v0 = RoleTemplate::from_json(with("content_version", json::Value(0)));
  EXPECT_TRUE(v0) << v0.error();
}

TEST(RoleTemplateJson, ErrorsCarryThePositionWhenTheTextIsGiven) {
  const std::string text = "{\n  \"id\": 5\n}";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  auto read = RoleTemplate::from_json(*v, text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid type: integer `5`, expected a string at line 2 column 9");
}

TEST(RoleTemplateJson, TomlSnapshotReadsToTheSameRecordAsTheJsonObject) {
  auto from_json = RoleTemplate::from_json(template_object());
  ASSERT_TRUE(from_json);
  std::string toml;
  // The object is held in a local because the loop walks references to its members, which have to
  // outlive the loop.
  const json::Value object = template_object();
  // One `key = value` line per member is enough to turn the sample into TOML, since its strings,
  // integers and string arrays, written as compact JSON, are also valid TOML values. A null or a
  // nested object in the sample would not carry over like this.
  for (const auto& [key, value] : object.as_object()) toml += key + " = " + json::write_compact(value) + "\n";
  auto from_toml = RoleTemplate::from_toml(toml);
  ASSERT_TRUE(from_toml) << from_toml.error();
  EXPECT_EQ(*from_toml, *from_json);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Template rules, metadata rules, snapshots.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/profile.h"
#include "common/profile_library_catalog.h"
#include "tests/support/shell_run.h"
#include "tests/support/temp_folder.h"

namespace {

using common::profile::AgentProfile;
namespace fs = std::filesystem;
namespace pl = common::profile_library;

RoleTemplate valid_template() {
  auto t = RoleTemplate::from_json(template_object());
  EXPECT_TRUE(t);
  return *t;
}

// Folds the result of validate into one string, so a case table can hold "ok" or the exact error
// text in the same column.
std::string check(const RoleTemplate& t) {
  auto r = t.validate();
  return r ? "ok" : r.error();
}

// The rules run in a fixed order: identity, versions and work mode first, then total size, then
// blank content, then the required lists. Cases with two faults pin that order; for example,
// schema 3 with a persona of 40,000 bytes reports the identity error, and a blank summary with no
// responsibilities reports incomplete content.
TEST(RoleTemplateRules, StepsInOrder) {
  const std::string identity = "Invalid role template identity, version or requested work mode";
  const std::string size = "Role template exceeds the bounded instruction size";
  const std::string incomplete = "Role template content is incomplete";
  const std::string details = "Role template is missing required details";
  struct Case {
    std::string label;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(RoleTemplate&);
    std::string expected;
  };
  // Limits are tested on both sides: 128 and 129 for the id, 64 and 65 for the name, 8000 and 8001
  // for a hint. The name is counted in characters, not bytes: 32 times two Japanese characters
  // makes 64 characters but 192 bytes of UTF-8, and it passes. A dot is allowed in the id and the
  // group but not in the role, and tags have neither a blank check nor the 8000 limit.
  const Case cases[] = {
      {"valid", [](RoleTemplate&) {}, "ok"},
      {"schema 2", [](RoleTemplate& t) { t.schema_version = 2; }, identity},
      {"content 0", [](RoleTemplate& t) { t.content_version = 0; }, identity},
      {"mixed id", [](RoleTemplate& t) { t.id = "Ops.Lead_2-x"; }, "ok"},
      {"id with blank", [](RoleTemplate& t) { t.id = "ops lead"; }, identity},
      {"id with slash", [](RoleTemplate& t) { t.id = "ops/lead"; }, identity},
      {"id non-ASCII", [](RoleTemplate& t) { t.id = "opé"; }, identity},
      {"id 128", [](RoleTemplate& t) { t.id = std::string(128, 'i'); }, "ok"},
      {"id 129", [](RoleTemplate& t) { t.id = std::string(129, 'i'); }, identity},
      {"id empty", [](RoleTemplate& t) { t.id.clear(); }, identity},
      {"group with dot", [](RoleTemplate& t) { t.group_id = "a.b"; }, "ok"},
      {"role with dot", [](RoleTemplate& t) { t.role = "a.b"; }, identity},
      {"name 64 chars", [](RoleTemplate& t) { t.name.clear(); for (int i = 0; i < 32; ++i) t.name += "日本"; }, "ok"},
      {"name 65 chars", [](RoleTemplate& t) { t.name = std::string(65, 'n'); }, identity},
      {"name of blanks", [](RoleTemplate& t) { t.name = "   "; }, "ok"},
      {"interactive", [](RoleTemplate& t) { t.default_work_mode = "interactive"; }, identity},
      {"no capability", [](RoleTemplate& t) { t.requested_capabilities.clear(); }, identity},
      {"Discuss", [](RoleTemplate& t) { t.requested_capabilities = {"Discuss"}; }, identity},
      {"two capabilities", [](RoleTemplate& t) { t.requested_capabilities = {"discuss", "inspect"}; }, identity},
      {"identity before size", [](RoleTemplate& t) { t.schema_version = 3; t.persona = std::string(40000, 'p'); }, identity},
      {"too large even if blank summary", [](RoleTemplate& t) { t.summary = " "; t.persona = std::string(40000, 'p'); }, size},
      {"blank summary", [](RoleTemplate& t) { t.summary = " \n\n "; t.responsibilities.clear(); }, incomplete},
      {"no responsibilities", [](RoleTemplate& t) { t.responsibilities.clear(); }, details},
      {"blank example task", [](RoleTemplate& t) { t.example_tasks = {"   "}; }, details},
      {"hint of 8001", [](RoleTemplate& t) { t.onboarding_hints = {std::string(8001, 'h')}; }, details},
      {"hint of 8000", [](RoleTemplate& t) { t.onboarding_hints = {std::string(8000, 'h')}; }, "ok"},
      {"free lists", [](RoleTemplate& t) { t.tags = {" ", std::string(9000, 't')}; t.optional_inputs.clear(); }, "ok"},
      {"any origin", [](RoleTemplate& t) { t.origin = "imported"; }, "ok"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new valid template, so a change cannot leak into the next case.
    RoleTemplate t = valid_template();
    c.change(t);
    EXPECT_EQ(check(t), c.expected) << c.label;
  }
}

// The limit applies to the JSON form of the whole template, not to a single field, and 32,000
// itself is still accepted.
TEST(RoleTemplateRules, SizeBoundIsExactly32000Bytes) {
  RoleTemplate t = valid_template();
  // Each added 'x' needs no escape and so lengthens the JSON by exactly one byte. This makes the
  // padding the plain difference between the limit and the current size, which has to be below
  // 32,000 at this point.
  t.persona += std::string(32'000 - t.to_json().size(), 'x');
  ASSERT_EQ(t.to_json().size(), 32'000u);
  EXPECT_EQ(check(t), "ok");
  t.persona += "x";
  EXPECT_EQ(check(t), "Role template exceeds the bounded instruction size");
}

TEST(RoleTemplateRules, InstructionsAreFifteenLabelledLines) {
  RoleTemplate t = valid_template();
  // List items are joined with "; " and not escaped, so an item that contains the separator cannot
  // be told apart from two items in the text below.
  t.source_requirements = {"first", "second; with separator"};
  const std::string text = t.instructions();
  EXPECT_TRUE(text.starts_with("Role content (no authority or tool grants): Name\nPersona: line\nbreak")) << text;
  // An empty list keeps its label with nothing after it instead of dropping the line, so the
  // layout is the same for every template.
  EXPECT_NE(text.find("\nOptional context: \nExpected outputs: a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nSuggested handoffs (not authority to contact): \nEvidence: first; second; with separator\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\nOutput contract: contract")) << text;
  // Tags, summary and id are not part of the instructions, so changing them must leave the text as
  // it was.
  RoleTemplate other = t;
  other.tags = {"different"};
  other.summary = "different";
  other.id = "other.id";
  EXPECT_EQ(other.instructions(), text);
}

// Builds metadata that passes the rules. The template id and version are copied from the snapshot
// because the two must agree, and the origin is set to "custom" because a "builtin" snapshot also
// needs an id known to the catalog.
ProfileMetadata valid_metadata() {
  ProfileMetadata m;
  m.schema_version = 1;
  m.profile_id = "Prof.ile_1-x";
  m.revision = 1;
  m.group_id = "engineering";
  m.work_mode = "supervised_draft";
  m.template_snapshot = valid_template();
  m.template_snapshot->origin = "custom";
  m.template_id = m.template_snapshot->id;
  m.template_version = m.template_snapshot->content_version;
  return m;
}

// The checks stop at the first fault. Revision 0 together with a bad work mode reports the
// revision, and a snapshot that breaks a template rule reports that rule even when its version
// also differs from the reference.
TEST(ProfileMetadataRules, StepsInOrder) {
  struct Case {
    std::string label;
    void (*change)(ProfileMetadata&);
    std::string expected;
  };
  // A template id needs a snapshot, while a template version alone is accepted. Once a snapshot is
  // present, the id and version must both be set and match it, and the work mode "legacy" is
  // refused. In the builtin cases emplace returns the new id, which is then copied into the
  // snapshot, so the reference still matches and only the catalog lookup decides.
  const Case cases[] = {
      {"valid", [](ProfileMetadata&) {}, "ok"},
      {"schema 2", [](ProfileMetadata& m) { m.schema_version = 2; }, "Saved profile schema version is unsupported."},
      {"id with blank", [](ProfileMetadata& m) { m.profile_id = "a b"; }, "Saved profile identity is invalid."},
      {"id non-ASCII", [](ProfileMetadata& m) { m.profile_id = "prófile"; }, "Saved profile identity is invalid."},
      {"id empty", [](ProfileMetadata& m) { m.profile_id.clear(); }, "Saved profile identity is invalid."},
      {"id 129", [](ProfileMetadata& m) { m.profile_id = std::string(129, 'p'); }, "Saved profile identity is invalid."},
      {"id 128", [](ProfileMetadata& m) { m.profile_id = std::string(128, 'p'); }, "ok"},
      {"group", [](ProfileMetadata& m) { m.group_id = "a/b"; }, "Saved profile department identity is invalid."},
      {"revision 0", [](ProfileMetadata& m) { m.revision = 0; }, "Saved profile revision is invalid."},
      {"revision before mode", [](ProfileMetadata& m) { m.revision = 0; m.work_mode = "x"; }, "Saved profile revision is invalid."},
      {"Interactive", [](ProfileMetadata& m) { m.work_mode = "Interactive"; }, "Saved profile work mode is invalid."},
      {"supervised-draft", [](ProfileMetadata& m) { m.work_mode = "supervised-draft"; }, "Saved profile work mode is invalid."},
      {"32 refs of 1024", [](ProfileMetadata& m) { m.context_scope.assign(32, std::string(1024, 'c')); }, "ok"},
      {"33 refs", [](ProfileMetadata& m) { m.context_scope.assign(33, "c"); }, "Context references exceed the profile limit"},
      {"ref of 1025", [](ProfileMetadata& m) { m.context_scope = {std::string(1025, 'c')}; }, "Context references exceed the profile limit"},
      {"id without snapshot", [](ProfileMetadata& m) { m.template_snapshot.reset(); }, "A referenced template needs a frozen snapshot"},
      {"version alone", [](ProfileMetadata& m) { m.template_snapshot.reset(); m.template_id.reset(); }, "ok"},
      {"snapshot without id", [](ProfileMetadata& m) { m.template_id.reset(); }, "Template reference does not match its frozen version"},
      {"legacy with snapshot", [](ProfileMetadata& m) { m.work_mode = "legacy"; }, "Template reference does not match its frozen version"},
      {"version differs", [](ProfileMetadata& m) { m.template_version = 2; }, "Template reference does not match its frozen version"},
      {"no version", [](ProfileMetadata& m) { m.template_version.reset(); }, "Template reference does not match its frozen version"},
      {"template rule before reference", [](ProfileMetadata& m) { m.template_snapshot->schema_version = 2; m.template_version = 9; },
       "Invalid role template identity, version or requested work mode"},
      {"flags ignored", [](ProfileMetadata& m) { m.archived = m.deleted = true; }, "ok"},
      {"unknown builtin", [](ProfileMetadata& m) { m.template_snapshot->origin = "builtin"; m.template_snapshot->id = m.template_id.emplace("nowhere.role"); },
       "Unknown built-in template ID"},
      {"classic builtin", [](ProfileMetadata& m) { m.template_snapshot->origin = "builtin"; m.template_snapshot->id = m.template_id.emplace("classic.development.architect"); },
       "ok"},
  };
  for (const auto& c : cases) {
    ProfileMetadata m = valid_metadata();
    c.change(m);
    auto r = m.validate();
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.label;
  }
}

// A builtin snapshot only has to carry an id that the catalog knows. Its content may differ from
// the catalog entry, so a frozen copy stays valid after edits, here with a changed persona.
TEST(ProfileMetadataRules, BuiltinSnapshotIsLookedUpByIdOnly) {
  const auto& builtin = pl::catalog();
  ASSERT_FALSE(builtin.templates.empty());
  ProfileMetadata m = valid_metadata();
  m.template_snapshot = builtin.templates.front();
  m.template_snapshot->persona = "Edited after freezing.";
  m.template_id = m.template_snapshot->id;
  m.template_version = m.template_snapshot->content_version;
  auto r = m.validate();
  EXPECT_TRUE(r) << r.error();
  // Both ids change together. If only one did, the references would no longer match and the lookup
  // would not be the only fault.
  m.template_snapshot->id = "engineering.no-such-role";
  m.template_id = m.template_snapshot->id;
  EXPECT_EQ(m.validate().error(), "Unknown built-in template ID");
  // The same unknown id passes under another origin, so the lookup depends on the origin being
  // "builtin".
  m.template_snapshot->origin = "imported";
  EXPECT_TRUE(m.validate());
}

// ---- Snapshots ----

const fs::path kSnapshots = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "profiles" / "snapshot";

using qm_testing::slurp;

// Reads a profile that is expected to be valid. On a failed read it records the error and returns
// a default profile, so the caller carries on without touching a missing value.
AgentProfile profile_from(std::string_view text) {
  auto p = AgentProfile::from_toml(text);
  EXPECT_TRUE(p) << p.error();
  return p ? *p : AgentProfile{};
}

// The Python oracle reads the same files with tomllib, prints the authority document with
// json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False) and hashes with hashlib.
TEST(RoleSnapshot, DigestsAgreeWithAnIndependentComputation) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kSnapshots)) files.push_back(e.path());
  // Directory order is unspecified. Sorting makes the run repeatable, and this one list fixes both
  // the order of the script's arguments and the order in which its output lines are matched to
  // files.
  std::sort(files.begin(), files.end());
  // Without a minimum count, an empty fixture folder would pass with nothing compared.
  ASSERT_GE(files.size(), 5u);
  std::string command = "/usr/bin/python3 " + (fs::path(QM_SOURCE_DIR) / "tests/oracle/snapshot.py").string();
  // The quotes keep a path that contains spaces together as one shell argument.
  for (const auto& f : files) command += " '" + f.string() + "'";
  const qm_testing::ShellRun run = qm_testing::run_shell(command);
  ASSERT_TRUE(run.exited_zero()) << run.output;
  std::istringstream lines(run.output);
  std::string line;
  for (const auto& f : files) {
    // The script has to print one JSON line per file, in argument order. A missing line stops the
    // test here instead of pairing later files with the wrong results.
    ASSERT_TRUE(std::getline(lines, line)) << f;
    auto expected = common::json::parse(line);
    ASSERT_TRUE(expected) << line;
    const AgentProfile p = profile_from(slurp(f));
    auto snap = pl::snapshot(p);
    ASSERT_TRUE(snap) << f << ": " << snap.error();
    // The document is compared as well as its digest, because two differing digests alone would
    // not show which field is wrong.
    EXPECT_EQ(pl::authority_document(p), expected->find("authority_document")->as_string()) << f;
    EXPECT_EQ(snap->authority_digest, expected->find("authority_digest")->as_string()) << f;
    EXPECT_EQ(snap->instructions_digest, expected->find("instructions_digest")->as_string()) << f;
    EXPECT_EQ(snap->work_mode, expected->find("work_mode")->as_string()) << f;
  }
}

TEST(RoleSnapshot, LegacyProfileWithoutPersona) {
  auto snap = pl::snapshot(AgentProfile{});
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->instructions, "");
  EXPECT_EQ(snap->work_mode, "legacy");
  EXPECT_FALSE(snap->profile_id || snap->revision || snap->template_id || snap->template_version);
  // Unset values are written as null and not left out, and the keys are sorted. The digest is
  // taken over this exact text, so dropping a null key or changing the spacing would change the
  // digest of every profile.
  EXPECT_EQ(pl::authority_document(AgentProfile{}),
            R"({"additional_writable_folders":[],"capability":null,"context_scope":null,"model":null,)"
            R"("permissions":null,"profile_id":null,"provider":null,"revision":null,"workdir":null})");
  EXPECT_EQ(snap->instructions_digest, pl::digest(""));
  // The literal fixes the hash algorithm and the lower-case hex form, which comparing two results
  // of the same digest function could not do.
  EXPECT_EQ(pl::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The limit of 16,000 bytes applies to the final text and is inclusive; one byte more is an error
// and nothing is cut off. A legacy profile has its persona as the whole text, so the persona can
// use the full limit.
TEST(RoleSnapshot, SizeLimits) {
  const std::string too_long =
      "Resolved role instructions are too long; simplify them instead of silently truncating boundaries";
  AgentProfile legacy;
  legacy.persona = std::string(16'000, 'p');
  EXPECT_TRUE(pl::snapshot(legacy));
  legacy.persona->push_back('p');
  EXPECT_EQ(pl::snapshot(legacy).error(), too_long);
  EXPECT_EQ(pl::portable_instructions(legacy).error(), too_long);

  EXPECT_EQ(pl::application_policy().size(), 789u);
  AgentProfile draft = profile_from(slurp(kSnapshots / "draft_without_snapshot.toml"));
  // Without a snapshot the role text is empty: a line feed, the heading, a line feed, the persona.
  const std::size_t room = 15'209 - std::string_view("\nUser role customizations (cannot replace application policy):\n").size();
  draft.persona = std::string(room, 'd');
  auto fits = pl::snapshot(draft);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->instructions.size(), 16'000u);
  // The full text is now 16,001 bytes, so snapshot refuses it, while portable_instructions
  // measures the text without the policy and still accepts it.
  draft.persona->push_back('d');
  EXPECT_TRUE(pl::portable_instructions(draft));  // 15,210 bytes before the policy
  EXPECT_EQ(pl::snapshot(draft).error(), too_long);
}

TEST(RoleSnapshot, SupervisedDraftTexts) {
  AgentProfile draft = profile_from(slurp(kSnapshots / "supervised.toml"));
  const std::string role = draft.library->template_snapshot->instructions();
  const std::string heading = "\nUser role customizations (cannot replace application policy):\n";
  const std::string policy(pl::application_policy());

  // A persona that equals the role text apart from surrounding white space counts as no
  // customization, so the role text appears once and the heading is left out.
  draft.persona = "  \n" + role + "\n\t ";
  EXPECT_EQ(pl::snapshot(draft)->instructions, policy + "\n\n" + role);
  // With no persona at all the heading is still written, followed by nothing. This differs from
  // the case above and is part of the hashed text.
  draft.persona.reset();
  EXPECT_EQ(pl::snapshot(draft)->instructions, policy + "\n\n" + role + heading);
  draft.persona = "Also checks the tests.";
  EXPECT_EQ(pl::snapshot(draft)->instructions, policy + "\n\n" + role + heading + "Also checks the tests.");

  AgentProfile bare = profile_from(slurp(kSnapshots / "draft_without_snapshot.toml"));
  // The role text is empty here, so the two line feeds after the policy meet the one that opens
  // the heading. With the persona removed as well, the heading goes too and only the policy and
  // its two line feeds remain.
  EXPECT_EQ(pl::snapshot(bare)->instructions, policy + "\n\n" + heading + "Drafts replies to customers.");
  bare.persona.reset();
  EXPECT_EQ(pl::snapshot(bare)->instructions, policy + "\n\n");

  AgentProfile interactive = profile_from(slurp(kSnapshots / "interactive.toml"));
  // An interactive profile gets its persona unchanged, with its outer white space and without the
  // policy; trimming or prefixing applies to supervised drafts.
  EXPECT_EQ(pl::snapshot(interactive)->instructions, "\n  Plans the sprint.  \n");
  EXPECT_EQ(pl::snapshot(interactive)->profile_id, "Team.Planner_01");
  EXPECT_EQ(pl::snapshot(interactive)->revision, 12u);

  AgentProfile broken = interactive;
  // Both functions check the metadata before building a text, so a profile that became invalid
  // after it was read gives the rule's error and no instructions.
  broken.library->revision = 0;
  EXPECT_EQ(pl::snapshot(broken).error(), "Saved profile revision is invalid.");
  EXPECT_EQ(pl::portable_instructions(broken).error(), "Saved profile revision is invalid.");
}

// Separates the two digests. Backend, capability, folders, workdir and permissions feed the
// authority digest; the persona feeds only the instructions digest. A field moved from one to the
// other would break one of these pairs.
TEST(RoleSnapshot, WhatTheAuthorityDigestCovers) {
  const AgentProfile base = profile_from(slurp(kSnapshots / "legacy.toml"));
  const auto digest_of = [](const AgentProfile& p) { return pl::snapshot(p)->authority_digest; };
  const auto instructions_of = [](const AgentProfile& p) { return pl::snapshot(p)->instructions_digest; };
  AgentProfile no_backend = base;
  no_backend.backend.reset();
  EXPECT_NE(digest_of(no_backend), digest_of(base));
  AgentProfile no_capability = base;
  no_capability.capability.reset();
  EXPECT_NE(digest_of(no_capability), digest_of(base));
  AgentProfile reordered = base;
  // The order of the folders counts, as the list is written as it stands. The swap needs at least
  // two different folders in the fixture.
  std::swap(reordered.additional_writable_folders[0], reordered.additional_writable_folders[1]);
  EXPECT_NE(digest_of(reordered), digest_of(base));
  AgentProfile persona = base;
  persona.persona = "Something else.";
  EXPECT_EQ(digest_of(persona), digest_of(base));
  EXPECT_NE(instructions_of(persona), instructions_of(base));
  AgentProfile workdir = base;
  workdir.workdir = "/elsewhere";
  EXPECT_NE(digest_of(workdir), digest_of(base));
  EXPECT_EQ(instructions_of(workdir), instructions_of(base));
  // Key order in the file does not matter.
  const AgentProfile shuffled = profile_from(
      "[permissions]\ndesktop_apps = [\"/apps/tool.exe\"]\ncommand_network = true\n"
      "[[permissions.connections]]\nargs = [\"\\u0001raw\"]\nenv_vars = [\"CTL_KEY\"]\nenabled = false\nname = \"ctl\"\n");
  // Only the permissions are taken over into a copy of the base profile, so an equal digest can
  // only mean that both key orders give the same permissions text.
  AgentProfile same = base;
  same.permissions = shuffled.permissions;
  EXPECT_EQ(digest_of(same), digest_of(base));
}

}  // namespace
