/*
 * Pins the exec agent's argument list down to the exact order and spelling of its elements. The
 * first test compares the whole list for a default configuration, the second looks up single
 * settings once grants, a model and a team server are present, and the third checks the refusal of
 * line breaks. The last test works on a hand-filled CodexAgent and needs no exec_args. Expected
 * values are built by small local helpers instead of the JSON code under test, so a change in
 * escaping shows up here.
 */
#include "client/backend/codex_exec.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "client/backend/instructions.h"

namespace {

namespace codex_exec = client::backend::codex_exec;
using client::Config;
using Args = std::vector<std::string>;

// A second, handwritten copy of the closing block with its 32 entries in order. A setting added,
// removed or moved in the implementation has to be changed here too, along with the count checked
// in the first test.
const Args kClosing = {
    "features.shell_tool=false", "features.unified_exec=false", "features.view_image=false",
    "features.browser_use=false", "features.browser_use_external=false",
    "features.browser_use_full_cdp_access=false", "features.computer_use=false", "features.in_app_browser=false",
    "features.in_app_local_automation=false", "features.in_app_chat=false", "features.image_generation=false",
    R"(features.code_mode={enabled=false,direct_only_tool_namespaces=["mcp__quillmarsh_artifacts"]})",
    "features.multi_agent_v2=false", "features.code_mode_only=false", "features.code_mode_interrupt=false",
    "features.code_mode_prewarm=false", "features.code_mode_host=false", "features.plugins=false",
    "features.remote_plugin=false", "features.plugin_sharing=false", "features.skill_search=false",
    "features.skip_host_skill_discovery=true", "suppress_unstable_features_warning=true", "features.goals=false",
    "features.sleep_tool=false", "features.realtime_conversation=false", "features.shell_snapshot=false",
    "features.skill_mcp_dependency_install=false", "features.hooks=false", "hooks={}", R"(web_search="disabled")",
    "mcp_servers={}"};

// Puts "-c" before each setting, as the implementation does, so the expected lists can be written
// as bare settings.
Args settings(const Args& list) {
  Args out;
  for (const auto& s : list) {
    out.emplace_back("-c");
    out.push_back(s);
  }
  return out;
}

// Escapes quotes, backslashes and line feeds, and nothing else. Other control characters would go
// through raw, so the helper fits just those instruction texts that have none.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Compares the complete list, so an extra argument fails the test as surely as a lost or misplaced
// one.
TEST(ExecArgs, TheWholeListForAnAgentWithNoGrants) {
  Config config = Config::defaults();
  const auto args = codex_exec::exec_args(config, "/runs/draft-1");
  ASSERT_TRUE(args) << args.error();
  Args expected = {"exec", "--json", "--cd", "/runs/draft-1", "--skip-git-repo-check", "--sandbox", "read-only"};
  // Without grants the tool server and web search settings already carry their empty or disabled
  // values here, and the closing block repeats them.
  const Args head_settings = {R"(sandbox_mode="read-only")",
                              "sandbox_workspace_write.network_access=false",
                              "sandbox_workspace_write.writable_roots=[]",
                              R"(approval_policy="never")",
                              "mcp_servers={}",
                              R"(web_search="disabled")",
                              "plugins={}",
                              "features.plugins=false",
                              "features.remote_plugin=false",
                              "features.browser_use=false",
                              "features.browser_use_external=false",
                              "features.computer_use=false",
                              "features.apps=false",
                              "features.multi_agent=false",
                              "developer_instructions=" + json_text(client::backend::build_instructions(config))};
  for (const auto& s : settings(head_settings)) expected.push_back(s);
  for (const char* flag : {"--ignore-user-config", "--ignore-rules", "--ephemeral", "--strict-config"}) {
    expected.emplace_back(flag);
  }
  for (const auto& s : settings(kClosing)) expected.push_back(s);
  EXPECT_EQ(*args, expected);
  const auto strict = std::find(args->begin(), args->end(), "--strict-config");
  // Counting from --strict-config leaves out the 15 head settings, so 32 is the size of the
  // closing block alone.
  EXPECT_EQ(std::count(strict, args->end(), "-c"), 32);
}

// The quotes, backslashes and line break in these values must come out escaped inside one
// argument. Since exec_args succeeds, the line breaks in the model and the persona did not count
// as literal ones.
TEST(ExecArgs, GrantsModelFoldersAndTeamLandInTheirSettings) {
  Config config = Config::defaults();
  config.permissions.web_search = true;
  config.permissions.command_network = true;
  config.additional_writable_folders = {"/a \"quoted\"", "C:\\x"};
  config.model = "gpt-\"5\"\nmini";
  config.persona = "Line one.\nLine \"two\" with \\ backslash.";
  config.companion = client::Companion{};
  // Address and token are both set because the team entry needs the two together.
  config.companion->tools_address = "127.0.0.1:5";
  config.companion->tools_token = "tools-1";
  const auto args = codex_exec::exec_args(config, "/w");
  ASSERT_TRUE(args) << args.error();
  auto has = [&](const std::string& s) { return std::find(args->begin(), args->end(), s) != args->end(); };
  EXPECT_TRUE(has("sandbox_workspace_write.network_access=true"));
  EXPECT_TRUE(has(R"(sandbox_workspace_write.writable_roots=["/a \"quoted\"","C:\\x"])"));
  EXPECT_TRUE(has(R"(web_search="live")"));
  EXPECT_TRUE(has(R"(model="gpt-\"5\"\nmini")"));
  // Matches the beginning of the argument alone, so the team server's tool list can change without
  // touching this test. With no profile connections and no other built-in entry granted, the team
  // entry comes first.
  const auto team = std::find_if(args->begin(), args->end(),
                                 [](const std::string& s) { return s.starts_with("mcp_servers={\"quillmarsh_team\"="); });
  EXPECT_NE(team, args->end());
  // The closing block still ends the list with the locked-down values.
  EXPECT_EQ(Args(args->end() - 4, args->end()), (Args{"-c", R"(web_search="disabled")", "-c", "mcp_servers={}"}));
  // Fixes the model's place: one step back is its "-c", two steps back the value of
  // developer_instructions, and one step forward the first of the plain flags.
  const auto model = std::find(args->begin(), args->end(), R"(model="gpt-\"5\"\nmini")");
  EXPECT_TRUE((model - 2)->starts_with("developer_instructions=\""));
  EXPECT_EQ(*(model + 1), "--ignore-user-config");
}

// Tries a line feed and a carriage return separately, as either one alone must be enough for the
// refusal.
TEST(ExecArgs, ALineBreakInTheWorkingFolderIsRefused) {
  for (const char* dir : {"/tmp/a\nb", "/tmp/a\rb"}) {
    const auto args = codex_exec::exec_args(Config::defaults(), dir);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), "Codex command configuration cannot contain literal newlines");
  }
}

TEST(CodexAgent, FirstTurnReadsThePromptFromStandardInputAndLaterOnesResume) {
  client::backend::CodexAgent agent;
  agent.args = {"exec", "--json"};
  EXPECT_EQ(agent.turn_arguments(std::nullopt), (Args{"exec", "--json", "-"}));
  agent.session_id = "thread-9";
  EXPECT_EQ(agent.turn_arguments(std::string("/p.png")),
            (Args{"exec", "--json", "resume", "thread-9", "--image", "/p.png", "-"}));
  // guarded is still false, so this gives the bare name without a search for an installed
  // provider. Setting verified_program afterwards overrides it on the same agent.
  EXPECT_EQ(agent.program().value_or("?"), "codex");
  agent.verified_program = "/images/abc.provider";
  EXPECT_EQ(agent.program().value_or("?"), "/images/abc.provider");
}

}  // namespace
