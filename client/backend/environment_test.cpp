/*
 * Checks both ways of building a command's environment against one fixed list of variables, so
 * results don't depend on the machine running the tests. The office cases compare complete
 * results, which also catches a variable that should have been left out. The local cases look at
 * how the caller's own settings win over copied ones, and the last one reads the real process
 * environment.
 */
#include "client/backend/environment.h"

#include <gtest/gtest.h>

namespace {

using client::backend::EnvironmentPairs;
using client::backend::local_environment;
using client::backend::office_environment;
using client::backend::office_environment_values;
using common::process::Command;

// Mixed spellings such as "Path" and "tmp" test matching without regard to case, while SHELL and
// AWS_SECRET are on no allowlist and must vanish from office results.
const EnvironmentPairs kEnvironment = {
    {"Path", "/usr/bin"},       {"HOME", "/home/ada"},         {"SHELL", "/bin/sh"},
    {"CODEX_HOME", "/c"},       {"OPENAI_API_KEY", "sk-1"},    {"anthropic_api_key", "ak"},
    {"CLAUDE_CONFIG_DIR", "/d"}, {"OFFICE_FIXTURE_PROMPTS", "1"}, {"tmp", "/t"},
    {"AWS_SECRET", "x"},
};

TEST(OfficeEnvironment, KeepsAllowlistedSpellingsAndTheProvidersOwnNames) {
  const EnvironmentPairs claude = {{"Path", "/usr/bin"},
                                   {"HOME", "/home/ada"},
                                   {"anthropic_api_key", "ak"},
                                   {"CLAUDE_CONFIG_DIR", "/d"},
                                   {"OFFICE_FIXTURE_PROMPTS", "1"},
                                   {"tmp", "/t"},
                                   {"ENABLE_CLAUDEAI_MCP_SERVERS", "false"},
                                   {"CLAUDE_CODE_MCP_ALLOWLIST_ENV", "1"}};
  // Vectors compare element by element, so this also fixes the order: inherited pairs as listed,
  // then the two switches.
  EXPECT_EQ(office_environment_values(true, kEnvironment), claude);
  const EnvironmentPairs codex = {{"Path", "/usr/bin"},       {"HOME", "/home/ada"},
                                  {"CODEX_HOME", "/c"},       {"OPENAI_API_KEY", "sk-1"},
                                  {"OFFICE_FIXTURE_PROMPTS", "1"}, {"tmp", "/t"}};
  EXPECT_EQ(office_environment_values(false, kEnvironment), codex);
}

TEST(OfficeEnvironment, ReplacesWhateverTheCommandHadAndStartsFromNothing) {
  Command command("codex");
  // One setting and one removal are made beforehand. Afterwards SHELL must be gone and HOME must
  // carry the environment's value again.
  command.env("SHELL", "/bin/zsh").env_remove("HOME");
  office_environment(command, false, kEnvironment);
  EXPECT_TRUE(command.env_cleared());
  std::map<std::string, std::optional<std::string>> expected = {
      {"CODEX_HOME", "/c"}, {"HOME", "/home/ada"}, {"OFFICE_FIXTURE_PROMPTS", "1"},
      {"OPENAI_API_KEY", "sk-1"}, {"Path", "/usr/bin"}, {"tmp", "/t"}};
  EXPECT_EQ(command.env_changes(), expected);
}

TEST(LocalEnvironment, CopiesEverythingButWhatTheCallerSetOrRemovedInAnyCase) {
  Command command("mycli");
  // Lower-case names are used on purpose: they must block HOME and SHELL from the environment even
  // though the spelling differs.
  command.env("home", "/caller").env_remove("shell");
  EnvironmentPairs environment = kEnvironment;
  environment.emplace_back("", "empty name");
  environment.emplace_back("A=B", "odd");
  local_environment(command, environment);
  const auto& changes = command.env_changes();
  EXPECT_FALSE(command.env_cleared());
  EXPECT_EQ(changes.at("home"), std::optional<std::string>("/caller"));
  EXPECT_FALSE(changes.contains("HOME"));
  // An empty optional records a removal, so the entry is present but has no value.
  EXPECT_EQ(changes.at("shell"), std::nullopt);
  EXPECT_FALSE(changes.contains("SHELL"));
  EXPECT_FALSE(changes.contains(""));
  EXPECT_FALSE(changes.contains("A=B"));
  EXPECT_EQ(changes.at("AWS_SECRET"), std::optional<std::string>("x"));
  EXPECT_EQ(changes.at("Path"), std::optional<std::string>("/usr/bin"));
  EXPECT_EQ(changes.size(), kEnvironment.size());  // home, shell and the eight others copied
}

TEST(LocalEnvironment, ReadsTheProcessEnvironment) {
  ::setenv("QM_LOCAL_ENVIRONMENT_PROBE", "value 1", 1);
  Command command("mycli");
  local_environment(command);
  // The variable can only arrive through the overload that reads the process environment, as no
  // pairs are passed in.
  EXPECT_EQ(command.env_changes().at("QM_LOCAL_ENVIRONMENT_PROBE"), std::optional<std::string>("value 1"));
  ::unsetenv("QM_LOCAL_ENVIRONMENT_PROBE");
}

}  // namespace
