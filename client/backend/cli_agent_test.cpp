/*
 * Tests the argument builders first as plain functions and then CliAgent::start through a
 * coroutine run to its result. The builder tests compare whole lists, so a changed order fails as
 * well as a changed value. The start tests use an admitting launch check and point TMPDIR at a
 * folder of their own, which lets them look for run folders left behind. Expected claude lists are
 * put together from the kept arguments, kTail and whatever the permissions add.
 */
#include "client/backend/cli_agent.h"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/backend/instructions.h"
#include "tests/support/admit_launch.h"
#include "tests/support/temp_folder.h"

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

// The head is taken by value, so the shared kTail and the case tables stay unchanged.
Args plus(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(RenderArgs, PromptFirstThenNameThenModelOnlyWhenGiven) {
  const Args templates = {"--msg={prompt}", "{name}", "{model}", "-v"};
  // The "{name}" inside the prompt is filled because names are replaced after prompts, while
  // "{model}" survives for want of a model.
  EXPECT_EQ(render_args(templates, "hi {name}", "Ada", std::nullopt),
            (Args{"--msg=hi Ada", "Ada", "{model}", "-v"}));
  // Here the prompt brings in a "{model}" token, which the last replacement fills just like the
  // one in the templates.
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
  // The kept column holds what must stand before the fixed tail, including the "-p" that is
  // appended when neither "-p" nor "--print" survived. The last case also ends on a value flag
  // with nothing after it, so the skipping must stop at the end of the list.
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
    // With no web search and no team there are no MCP tools, so each expected list ends with the
    // wildcard and has no allowed list.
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
  // Index 2 is the value of "--tools", after "-p" and the flag itself. A change to the head or to
  // the start of kTail moves it.
  expected[2] = "WebSearch,WebFetch";
  // The web tools are allowed while MCP stays disallowed, and "/extra" is missing because Discuss
  // gets no writable folders.
  EXPECT_EQ(with_web, plus(expected, {"--disallowedTools", "mcp__*", "--allowedTools", "WebSearch,WebFetch"}));

  const auto team = claude_args_with_permissions({}, Capability::Implement, web, true, {"/extra", "/more"});
  const auto allowed = std::find(team.begin(), team.end(), "--allowedTools");
  ASSERT_NE(allowed, team.end());
  // The web tools come first in the joined value, followed directly by the team's tools.
  EXPECT_TRUE((allowed + 1)->starts_with("WebSearch,WebFetch,mcp__quillmarsh_team__team_roster,"));
  // The team's tools make the MCP list non-empty, so the wildcard that would block them must be
  // gone.
  EXPECT_EQ(std::find(team.begin(), team.end(), "--disallowedTools"), team.end());
  // Folders come last in the list, each with a flag of its own, so two folders make exactly the
  // final four arguments.
  EXPECT_EQ(Args(team.end() - 4, team.end()), (Args{"--add-dir", "/extra", "--add-dir", "/more"}));
  const auto config = std::find(team.begin(), team.end(), "--mcp-config");
  EXPECT_NE((config + 1)->find(R"("quillmarsh_team":{"args":["--team-tools"])"), std::string::npos);

  // Inspect, like Discuss, gets no folders; Implement is the one capability that adds them.
  const auto inspecting = claude_args_with_permissions({}, Capability::Inspect, web, false, {"/extra"});
  EXPECT_EQ(std::find(inspecting.begin(), inspecting.end(), "--add-dir"), inspecting.end());
}

TEST(StreamJson, RewritesFormatValuesButNotAFlagWithoutOne) {
  // The final flag has no value after it. It must stay as it is, and "--verbose" must be appended
  // after the rewriting and not be taken for its value.
  Args args = {"--input-format", "text", "--output-format", "text", "--output-format"};
  stream_json(args);
  EXPECT_EQ(args, (Args{"--input-format", "stream-json", "--output-format", "stream-json", "--output-format",
                        "--verbose"}));
}

}  // namespace

namespace {

namespace asio = boost::asio;
using Started = std::expected<client::backend::CliAgent, std::string>;

asio::awaitable<void> start_into(const client::Config* config, std::optional<Started>* out) {
  auto starting = client::backend::CliAgent::start(*config, qm_testing::admit_launch);
  *out = co_await std::move(starting);
}

// The coroutine holds pointers to config and out, which is sound because this function does not
// return before the result is stored.
Started start(const client::Config& config) {
  asio::io_context io;
  std::optional<Started> out;
  asio::co_spawn(io, start_into(&config, &out), asio::detached);
  while (!out && io.run_one() > 0) {
  }
  return std::move(*out);
}

class CliAgentStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copying into saved_ keeps the old value usable after setenv; an unset variable stays nullopt
    // and is unset again in TearDown.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // An empty base folder counts as well as a missing one, since the base may outlive the single
  // run folders in it.
  bool no_run_folders() const {
    const auto base = tmp_.path() / "quillmarsh-role-runs";
    return !std::filesystem::exists(base) || std::filesystem::is_empty(base);
  }
  // The folder is made with the fixture, before SetUp reads its path.
  qm_testing::TempFolder tmp_{"qm-cli"};
  std::optional<std::string> saved_;
};

TEST_F(CliAgentStart, FieldsOfAStartedAgentAndItsRunFolder) {
  client::Config config = client::Config::defaults();
  config.backend = client::BackendKind::Cli;
  config.command = "/usr/local/bin/claude";
  config.model = "opus";
  config.args = {"--model=sonnet", "{prompt}"};
  config.capability = Capability::Implement;
  config.additional_writable_folders = {"/extra"};
  config.companion = client::Companion{};
  config.companion->tools_address = "127.0.0.1:7";
  config.companion->tools_token = "tools-x";
  auto agent = start(config);
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(agent->program, "/usr/local/bin/claude");
  EXPECT_EQ(agent->args, (Args{"--model=sonnet", "{prompt}"}));  // no second --model
  EXPECT_TRUE(agent->is_claude);
  EXPECT_FALSE(agent->guarded);
  EXPECT_EQ(agent->capability, Capability::Implement);
  ASSERT_TRUE(agent->team_endpoint);
  EXPECT_EQ(agent->team_endpoint->token, "tools-x");
  EXPECT_EQ(agent->workdir, agent->draft_workdir.path().string());
  EXPECT_TRUE(std::filesystem::is_directory(agent->workdir));
  EXPECT_EQ(agent->instructions, client::backend::build_instructions(config));
  // Neither template is a flag the client removes, so both keep their places and the missing "-p"
  // follows at index 2. The history is empty, so the prompt goes from the instructions straight to
  // the request.
  const auto args = agent->turn_arguments("hi");
  EXPECT_EQ(args[0], "--model=sonnet");
  EXPECT_EQ(args[1], agent->instructions + "\n\nRespond to:\nhi");
  EXPECT_EQ(args[2], "-p");
  // Implement and one extra folder put this pair at the very end.
  EXPECT_EQ(Args(args.end() - 2, args.end()), (Args{"--add-dir", "/extra"}));
  // The path is copied first because the next line destroys the agent, and with it the
  // draft_workdir that owns the folder.
  const std::string folder = agent->workdir;
  agent = std::unexpected(std::string("dropped"));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(CliAgentStart, RefusalsLeaveNoRunFolder) {
  client::Config config = client::Config::defaults();
  config.backend = client::BackendKind::Cli;
  // No command is set and this is neither a draft nor an HTTP agent, so the start stops before it
  // creates a folder.
  EXPECT_EQ(start(config).error(), "Cli backend requires --command (or a profile 'command' value)");
  config.command = "mycli";
  // A command is now present, so the start gets past the missing-command error and the permission
  // is what stops it.
  config.permissions.desktop_screenshot = true;
  EXPECT_EQ(start(config).error(), "Desktop screenshots are currently available on Windows only.");
  EXPECT_TRUE(no_run_folders());
}

}  // namespace
