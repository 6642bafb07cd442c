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
    values.replace(values.find("1, 1"), 4, std::string(c.content_version) + ", " + c.schema_version);
    auto read = ProfileMetadata::from_toml(
        "schema_version = 1\nprofile_id = \"p\"\nrevision = 1\ngroup_id = \"g\"\nwork_mode = \"x\"\n"
        "template_snapshot = [" + values + "]\n");
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read) << c.content_version;
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
  }
}

TEST(ProfileMetadataToml, DefaultsForTheOptionalKeys) {
  auto m = ProfileMetadata::from_toml(
      "work_mode = \"interactive\"\ngroup_id = \"g\"\nrevision = 2\nprofile_id = \"p\"\nschema_version = 2\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->schema_version, 2u);  // the rules refuse it later
  EXPECT_TRUE(m->context_scope.empty());
  EXPECT_FALSE(m->archived);
  EXPECT_FALSE(m->deleted);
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
  auto v = json::parse(
      R"({"id":"t.id","content_version":1,"schema_version":1,"group_id":"t","name":"Name","role":"role",)"
      R"("summary":"summary","persona":"line\nbreak\ttab \"quoted\" ’","decision_lens":"lens","mission":"mission",)"
      R"("responsibilities":["r"],"required_inputs":["i"],"optional_inputs":[],"expected_artifacts":["a"],)"
      R"("output_contract":"contract","source_requirements":["s"],"quality_rubric":["q"],"prohibited_actions":["p"],)"
      R"("approval_requirements":["h"],"escalation_conditions":["e"],"suggested_collaborators":[],"tags":[],)"
      R"("search_aliases":["alias"],"example_tasks":["task"],"onboarding_hints":["hint"],)"
      R"("requested_capabilities":["discuss"],"default_work_mode":"supervised_draft","origin":"builtin"})");
  EXPECT_TRUE(v.has_value());
  return *v;
}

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

TEST(RoleTemplateJson, ReaderFaults) {
  auto without = [](std::vector<std::string> keys) {
    json::Value v = template_object();
    auto& members = v.as_object();
    std::erase_if(members, [&](const auto& m) { return std::find(keys.begin(), keys.end(), m.first) != keys.end(); });
    return v;
  };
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
  extra_and_missing.as_object().insert(extra_and_missing.as_object().begin() + 3, {"notes", json::Value("x")});
  auto duplicate = template_object();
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
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.label << " -> " << read.error();
  }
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
  const json::Value object = template_object();
  for (const auto& [key, value] : object.as_object()) toml += key + " = " + json::write_compact(value) + "\n";
  auto from_toml = RoleTemplate::from_toml(toml);
  ASSERT_TRUE(from_toml) << from_toml.error();
  EXPECT_EQ(*from_toml, *from_json);
}

}  // namespace
