#include "common/permissions.h"

#include <gtest/gtest.h>

#include "common/profile.h"

namespace {

using common::permissions::ConnectionKind;
using common::permissions::McpConnection;
using common::permissions::Permissions;
using common::permissions::Transport;

TEST(PermissionsReader, EmptyTablesReadAsTheDefaultRecord) {
  for (const char* text : {"[permissions]\n", "permissions = {}\n"}) {
    auto profile = common::profile::AgentProfile::from_toml(text);
    ASSERT_TRUE(profile) << profile.error();
    ASSERT_TRUE(profile->permissions) << text;
    EXPECT_EQ(*profile->permissions, Permissions{}) << text;
  }
}

TEST(PermissionsReader, ConnectionWithOnlyANameIsADisabledLocalMcpConnection) {
  auto p = Permissions::from_toml("[[connections]]\nname = \"only\"\n");
  ASSERT_TRUE(p) << p.error();
  McpConnection expected;
  expected.name = "only";
  ASSERT_EQ(p->connections.size(), 1u);
  EXPECT_EQ(p->connections[0], expected);
  EXPECT_EQ(expected.kind, ConnectionKind::Mcp);
  EXPECT_EQ(expected.transport, Transport::Stdio);
}

TEST(PermissionsReader, ArrayFormIsReadPositionallyWithDefaultsAtTheEnd) {
  auto p = Permissions::from_toml(
      "connections = [[\"pos\", \"email\", true, \"http\"]]\nplugins = [[\"notes\", [\"read\"]]]\n");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->connections.size(), 1u);
  EXPECT_EQ(p->connections[0].name, "pos");
  EXPECT_EQ(p->connections[0].kind, ConnectionKind::Email);
  EXPECT_TRUE(p->connections[0].enabled);
  EXPECT_EQ(p->connections[0].transport, Transport::Http);
  EXPECT_TRUE(p->connections[0].allowed_tools.empty());
  ASSERT_EQ(p->plugins.size(), 1u);
  EXPECT_EQ(p->plugins[0].actions, std::vector<std::string>{"read"});

  auto too_long = Permissions::from_toml("connections = [[\"a\", \"mcp\", false, \"stdio\", \"c\", [], [], \"u\", \"t\", [], 1]]");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(),
            "invalid length 11, expected struct McpConnection with 10 elements for key `connections` at line 1 column 16");
}

TEST(PermissionsReader, EnumValuesAsSingleKeyTables) {
  auto ok = Permissions::from_toml("[[connections]]\nname = \"t\"\ntransport = { http = {} }\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->connections[0].transport, Transport::Http);
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"{}", "wanted exactly 1 element, found 0 elements"},
      {"{ http = {}, stdio = {} }", "wanted exactly 1 element, more than 1 element"},
      {"{ https = {} }", "unknown variant `https`, expected `stdio` or `http`"},
      {"{ http = 1 }", "invalid type: integer `1`, expected enum Transport"},
      {"true", "wanted string or table"},
  };
  for (const auto& c : cases) {
    auto p = Permissions::from_toml(std::string("[[connections]]\ntransport = ") + c.value + "\n");
    ASSERT_FALSE(p) << c.value;
    EXPECT_TRUE(p.error().starts_with(c.error)) << c.value << " -> " << p.error();
  }
}

TEST(PermissionsReader, UnknownKeyListsTheTenKeysInFieldOrder) {
  auto p = Permissions::from_toml("browser = true\n");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "unknown field `browser`, expected one of `web_search`, `command_network`, `visible_browser`, "
            "`desktop_app_launch`, `desktop_app_inspect`, `desktop_app_control`, `desktop_apps`, "
            "`desktop_screenshot`, `plugins`, `connections` at line 1 column 1");
}

TEST(PermissionsReader, PathsAreReadUnchanged) {
  auto p = Permissions::from_toml("desktop_apps = [\"relative.exe\", \"/x/app.exe --flag\"]\n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->desktop_apps, (std::vector<std::string>{"relative.exe", "/x/app.exe --flag"}));
}

}  // namespace
