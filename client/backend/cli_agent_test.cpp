#include "client/backend/cli_agent.h"

#include <gtest/gtest.h>

namespace {

using client::backend::args_contain_prompt_token;
using client::backend::claude_args_with_permissions;
using client::backend::render_args;
using client::backend::stream_json;
using common::permissions::Permissions;
using common::profile::Capability;
using Args = std::vector<std::string>;

// The fixed tail of every claude turn, with no web search and no tool connections.
const Args kTail = {"--tools", "", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
                    "--setting-sources", "", "--settings", R"({"disableAllHooks":true})",
                    "--permission-mode", "dontAsk", "--output-format", "text", "--input-format", "text",
                    "--no-session-persistence", "--no-chrome", "--disable-slash-commands"};

Args plus(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(RenderArgs, PromptFirstThenNameThenModelOnlyWhenGiven) {
  const Args templates = {"--msg={prompt}", "{name}", "{model}", "-v"};
  EXPECT_EQ(render_args(templates, "hi {name}", "Ada", std::nullopt),
            (Args{"--msg=hi Ada", "Ada", "{model}", "-v"}));
  EXPECT_EQ(render_args(templates, "use {model}", "Ada", std::string("m1")),
            (Args{"--msg=use m1", "Ada", "m1", "-v"}));
  EXPECT_TRUE(args_contain_prompt_token(templates));
  EXPECT_FALSE(args_contain_prompt_token({"-p", "{name}"}));
}

TEST(ClaudeArgs, UserFlagsThatTheClientDecidesAreRemoved) {
  const Permissions none;
  struct Case {
    const char* what;
    Args rendered;
    Args kept;
  };
  const std::vector<Case> cases = {
      {"a value flag takes the following non-flags", {"--allowedTools", "Bash", "Read", "-v", "the prompt"},
       {"-v", "the prompt", "-p"}},
      {"an empty value goes with them", {"--permission-mode", "plan", "extra", "", "-v"}, {"-v", "-p"}},
      {"a joined value goes alone", {"--output-format=json", "after"}, {"after", "-p"}},
      {"a lone flag goes alone", {"--chrome", "after"}, {"after", "-p"}},
      {"--print stands for -p", {"--print"}, {"--print"}},
      {"-p twice stays twice", {"-p", "-p"}, {"-p", "-p"}},
      {"flags are matched by name up to =", {"--settings=x", "--dangerously-skip-permissions", "--tools"}, {"-p"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_args_with_permissions(c.rendered, Capability::Discuss, none, false, {}),
              plus(plus(c.kept, kTail), {"--disallowedTools", "mcp__*"}))
        << c.what;
  }
}

TEST(ClaudeArgs, WebSearchToolsTeamAndWritableFolders) {
  Permissions web;
  web.web_search = true;
  const auto with_web = claude_args_with_permissions({}, Capability::Discuss, web, false, {"/extra"});
  Args expected = plus({"-p"}, kTail);
  expected[2] = "WebSearch,WebFetch";
  EXPECT_EQ(with_web, plus(expected, {"--disallowedTools", "mcp__*", "--allowedTools", "WebSearch,WebFetch"}));

  const auto team = claude_args_with_permissions({}, Capability::Implement, web, true, {"/extra", "/more"});
  const auto allowed = std::find(team.begin(), team.end(), "--allowedTools");
  ASSERT_NE(allowed, team.end());
  EXPECT_TRUE((allowed + 1)->starts_with("WebSearch,WebFetch,mcp__quillmarsh_team__team_roster,"));
  EXPECT_EQ(std::find(team.begin(), team.end(), "--disallowedTools"), team.end());
  EXPECT_EQ(Args(team.end() - 4, team.end()), (Args{"--add-dir", "/extra", "--add-dir", "/more"}));
  const auto config = std::find(team.begin(), team.end(), "--mcp-config");
  EXPECT_NE((config + 1)->find(R"("quillmarsh_team":{"args":["--team-tools"])"), std::string::npos);

  const auto inspecting = claude_args_with_permissions({}, Capability::Inspect, web, false, {"/extra"});
  EXPECT_EQ(std::find(inspecting.begin(), inspecting.end(), "--add-dir"), inspecting.end());
}

TEST(StreamJson, RewritesFormatValuesButNotAFlagWithoutOne) {
  Args args = {"--input-format", "text", "--output-format", "text", "--output-format"};
  stream_json(args);
  EXPECT_EQ(args, (Args{"--input-format", "stream-json", "--output-format", "stream-json", "--output-format",
                        "--verbose"}));
}

}  // namespace
