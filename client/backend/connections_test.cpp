/*
 * Checks the tool server list and its two written forms, then the redaction of secret values. The
 * list tests build Permissions by hand with the stdio and http helpers and compare names, order or
 * the exact text. The redaction tests set real environment variables through a fixture, because
 * redact reads the environment when it is called. Much of the expected text is byte for byte, so a
 * change in spacing or key order in either writer fails here.
 */
#include "client/backend/connections.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "client/desktop_apps/desktop_apps.h"

namespace {

namespace connections = client::backend::connections;
using common::permissions::McpConnection;
using common::permissions::Permissions;
using common::permissions::Transport;

// A complete command entry. MAIL_TOKEN is listed twice, so the expected texts show what each form
// does with a repeat: the document keeps one, the override keeps both.
McpConnection stdio(std::string name, std::vector<std::string> tools) {
  McpConnection c;
  c.name = std::move(name);
  c.enabled = true;
  c.command = "mail-server";
  c.args = {"--port", "9"};
  c.env_vars = {"MAIL_TOKEN", "MAIL_USER", "MAIL_TOKEN"};
  c.allowed_tools = std::move(tools);
  return c;
}

// Leaves url, token variable and tools unset, which makes it the case for missing values: null in
// the document, an empty string in the override.
McpConnection http(std::string name) {
  McpConnection c;
  c.name = std::move(name);
  c.enabled = true;
  c.transport = Transport::Http;
  return c;
}

std::vector<std::string> names_of(const std::vector<McpConnection>& list) {
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.name);
  return names;
}

// With no grants each form is still well formed and holds an empty container, not an empty text.
TEST(ToolServerLists, NothingGrantedIsEmptyInEveryForm) {
  const Permissions none;
  EXPECT_TRUE(connections::enabled_connections(none, false).empty());
  EXPECT_TRUE(connections::claude_tools(none, false).empty());
  EXPECT_EQ(connections::claude_config(none, false), R"({"mcpServers":{}})");
  EXPECT_EQ(connections::codex_config(none, false), "mcp_servers={}");
}

// The grants are set in another order than the expected names, so the result shows that the order
// comes from enabled_connections and not from the caller.
TEST(ToolServerLists, ProfileConnectionsFirstThenBuiltInsInTheirFixedOrder) {
  Permissions p;
  p.desktop_screenshot = true;
  p.plugins = {{"weather", {}}};
  p.visible_browser = true;
  p.desktop_app_inspect = true;  // alone it still brings the desktop entry
  McpConnection off = stdio("off", {"x"});
  // A switched-off connection between two enabled ones must vanish without disturbing the order of
  // its neighbours.
  off.enabled = false;
  p.connections = {stdio("mail", {"send"}), off, http("web")};
  EXPECT_EQ(names_of(connections::enabled_connections(p, true)),
            (std::vector<std::string>{"mail", "web", "quillmarsh_browser", "quillmarsh_desktop",
                                      "quillmarsh_screenshot", "quillmarsh_plugins", "quillmarsh_team"}));
  // Without the team the last tool belongs to the plugins entry; with it, further down, the last
  // one is a team tool. The web entry has no allowed tools and so adds nothing between mail and
  // browser.
  const auto tools = connections::claude_tools(p, false);
  ASSERT_GE(tools.size(), 2u);
  EXPECT_EQ(tools[0], "mcp__mail__send");
  EXPECT_EQ(tools[1], "mcp__quillmarsh_browser__browser_navigate");
  EXPECT_EQ(tools.back(), "mcp__quillmarsh_plugins__plugin_call_action");
  // Searches for the name of the disabled entry anywhere in the text, so a tool whose own name
  // contained "off" would fail this as well.
  for (const auto& tool : tools) EXPECT_EQ(tool.find("off"), std::string::npos) << tool;
  const auto with_team = connections::claude_tools(p, true);
  EXPECT_EQ(with_team.back(), "mcp__quillmarsh_team__team_delete_schedule");
}

// Entries go in as alpha, no-url, zeta, beta. The document sorts them by name along with the keys
// inside, while the override keeps the given order and its fixed key order.
TEST(ToolServerLists, ClaudeDocumentAndCodexOverrideByteForByte) {
  Permissions p;
  McpConnection bearer = http("zeta");
  bearer.url = "https://tools.example/mcp";
  bearer.bearer_token_env_var = "ZETA_TOKEN";
  McpConnection bare_command = stdio("beta", {});
  // An absent command next to arguments that are present: null in the document, an empty string in
  // the override, with the arguments kept in both.
  bare_command.command.reset();
  bare_command.env_vars = {};
  p.connections = {stdio("alpha", {"send", "read"}), http("no-url"), bearer, bare_command};
  EXPECT_EQ(connections::claude_config(p, false),
            R"({"mcpServers":{"alpha":{"args":["--port","9"],"command":"mail-server","env":{"MAIL_TOKEN":"${MAIL_TOKEN}","MAIL_USER":"${MAIL_USER}"},"type":"stdio"},)"
            R"("beta":{"args":["--port","9"],"command":null,"env":{},"type":"stdio"},)"
            R"("no-url":{"type":"http","url":null},)"
            R"("zeta":{"headers":{"Authorization":"Bearer ${ZETA_TOKEN}"},"type":"http","url":"https://tools.example/mcp"}}})");
  EXPECT_EQ(connections::codex_config(p, false),
            R"(mcp_servers={"alpha"={enabled_tools=["send","read"],required=true,default_tools_approval_mode="approve",command="mail-server",args=["--port","9"],env_vars=["MAIL_TOKEN","MAIL_USER","MAIL_TOKEN"]},)"
            R"("no-url"={enabled_tools=[],required=true,default_tools_approval_mode="approve",url=""},)"
            R"("zeta"={enabled_tools=[],required=true,default_tools_approval_mode="approve",url="https://tools.example/mcp",bearer_token_env_var="ZETA_TOKEN"},)"
            R"("beta"={enabled_tools=[],required=true,default_tools_approval_mode="approve",command="",args=["--port","9"],env_vars=[]}})");
}

// The first entry just borrows the team's name and still gets the timeout. The twins share a name
// but differ in url, which shows which of them survives in each form.
TEST(ToolServerLists, OnlyTheTeamNameGetsTheTimeoutAndDuplicatesFollowEachForm) {
  Permissions p;
  McpConnection fake_team = http("quillmarsh_team");
  McpConnection first = http("twin");
  first.url = "https://one";
  McpConnection second = http("twin");
  second.url = "https://two";
  p.connections = {fake_team, first, second};
  EXPECT_EQ(connections::codex_config(p, false),
            R"(mcp_servers={"quillmarsh_team"={enabled_tools=[],required=true,default_tools_approval_mode="approve",tool_timeout_sec=420,url=""},)"
            R"("twin"={enabled_tools=[],required=true,default_tools_approval_mode="approve",url="https://one"},)"
            R"("twin"={enabled_tools=[],required=true,default_tools_approval_mode="approve",url="https://two"}})");
  // One twin is left, with the second url, as the later entry took the place of the first.
  EXPECT_EQ(connections::claude_config(p, false),
            R"({"mcpServers":{"quillmarsh_team":{"type":"http","url":null},"twin":{"type":"http","url":"https://two"}}})");
  // The real team entry carries the timeout too, because its name is the same.
  const auto team = connections::codex_config(Permissions{}, true);
  // Checks fragments instead of the whole text, so the tools after the first may change. The
  // address and token appear as variable names and not as values.
  EXPECT_NE(team.find(R"("quillmarsh_team"={enabled_tools=["team_roster",)"), std::string::npos);
  EXPECT_NE(team.find(",tool_timeout_sec=420,command="), std::string::npos);
  EXPECT_NE(team.find(R"(args=["--team-tools"],env_vars=["QUILLMARSH_TEAM_ADDRESS","QUILLMARSH_TEAM_TOKEN"]})"),
            std::string::npos);
}

// Quotes, backslashes and a line break in a name, a tool and a command must be escaped so that
// they can't end a string early or split the text. The final check makes sure that the document
// has no raw line feed.
TEST(ToolServerLists, QuotesBackslashesAndLineBreaksStayOneJsonToken) {
  Permissions p;
  McpConnection odd = stdio("a\"b\\c\nd", {"t\"1"});
  odd.command = "C:\\tools\\\"mail\".exe";
  p.connections = {odd};
  EXPECT_EQ(connections::codex_config(p, false),
            R"(mcp_servers={"a\"b\\c\nd"={enabled_tools=["t\"1"],required=true,default_tools_approval_mode="approve",command="C:\\tools\\\"mail\".exe",args=["--port","9"],env_vars=["MAIL_TOKEN","MAIL_USER","MAIL_TOKEN"]}})");
  const auto document = connections::claude_config(p, false);
  EXPECT_NE(document.find(R"("a\"b\\c\nd":{"args")"), std::string::npos);
  EXPECT_EQ(document.find('\n'), std::string::npos);
}

// Sets variables in the test process and removes them after each test, since a value left behind
// would be redacted in the tests that follow.
class Redaction : public ::testing::Test {
 protected:
  void set(const char* name, const char* value) {
    ::setenv(name, value, 1);
    // Remembers the name so that TearDown can unset it, even when an expectation in the test has
    // failed.
    set_.push_back(name);
  }
  void TearDown() override {
    for (const auto& name : set_) ::unsetenv(name.c_str());
  }
  std::vector<std::string> set_;
};

TEST_F(Redaction, NamesValuesAndOrderDecideWhatIsReplaced) {
  set("db_password", "hunter2");
  set("GitHubToken", "ghp_abcdef");
  set("APIKEY", "plainvalue");
  set("QM_EMPTY_SECRET", "");
  set("MY_LISTED", "listedvalue");
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::string expected;
  };
  // In order: names match in lower or mixed case; APIKEY lacks the underscore and is left alone;
  // MY_LISTED is redacted because the caller names it; the same name in lower case is not, as
  // listed names must match exactly; and text without secrets comes back unchanged.
  const std::vector<Case> cases = {
      {"pw hunter2 gh ghp_abcdef", {}, "pw [redacted] gh [redacted]"},
      {"APIKEY is plainvalue", {}, "APIKEY is plainvalue"},
      {"listedvalue", {"MY_LISTED"}, "[redacted]"},
      {"listedvalue", {"my_listed"}, "listedvalue"},
      {"nothing secret here", {}, "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(connections::redact(c.text, c.names), c.expected) << c.text;
}

// The last check runs the values in the order abcdef, abc, d. "abcdef d" first becomes "[redacted]
// d", abc finds nothing, and d then replaces both letters d inside the marker as well as the one
// at the end.
TEST_F(Redaction, LongerValuesGoFirstAndAOneCharacterValueMangles) {
  set("QM_A_TOKEN", "abc");
  set("QM_B_TOKEN", "abcdef");
  // Had abc gone first, the result would be "[redacted]def [redacted]".
  EXPECT_EQ(connections::redact("abcdef abc", {}), "[redacted] [redacted]");
  set("QM_C_SECRET", "d");
  // "d" is found again inside the first marker: the values apply one after another.
  EXPECT_EQ(connections::redact("abcdef d", {}), "[re[redacted]acte[redacted]] [redacted]");
}

}  // namespace
