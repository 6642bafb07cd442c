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
