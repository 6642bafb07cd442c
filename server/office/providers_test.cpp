#include "server/office/providers.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"
#include "tests/support/scoped_variables.h"

namespace server::office::providers {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr const char* kCheckFailed =
    "CLI readiness/authentication check failed; login interactively before activation";

using qm_testing::ScopedVariables;

// The live (not zombie) processes whose command line holds `token` as one argument.
int live_processes_with(const std::string& token) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::stringstream parts(all);
    bool found = false;
    for (std::string arg; std::getline(parts, arg, '\0');) found = found || arg == token;
    if (!found) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') ++count;
  }
  return count;
}

// A sleep duration no other process on the machine uses, so the test counts only its own.
std::string unique_seconds(int whole) {
  return std::to_string(whole) + ".000" + std::to_string(::getpid());
}

TEST(Probe, OutputStatusAndSizeRules) {
  struct Case {
    std::vector<std::string> command;
    std::optional<std::string> output;  // none: refused with the check message
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "printf '\\n  v1.2.3 (Tool)  \\n\\n'"}, "v1.2.3 (Tool)"},
      {{"/usr/bin/head", "-c", "16384", "/dev/zero"}, std::string(16384, '\0')},
      {{"/usr/bin/head", "-c", "16385", "/dev/zero"}, std::nullopt},
      {{"/bin/sh", "-c", "echo v; exit 1"}, std::nullopt},
      {{"/bin/sh", "-c", "echo v; kill -9 $$"}, std::nullopt},
      {{"/bin/sh", "-c", "printf 'ok\\377\\n'"}, "ok\xEF\xBF\xBD"},  // ill-formed UTF-8 replaced
      {{"/bin/sh", "-c", "echo quiet >&2"}, ""},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    auto got = probe(c.command.front(), args, false);
    if (c.output) {
      ASSERT_TRUE(got) << c.command.back() << ": " << got.error();
      EXPECT_EQ(*got, *c.output) << c.command.back();
    } else {
      ASSERT_FALSE(got) << c.command.back();
      EXPECT_EQ(got.error(), kCheckFailed) << c.command.back();
    }
  }
}

TEST(Probe, MissingProgramIsUnavailable) {
  auto got = probe("/nonexistent/quillmarsh-provider", {"--version"}, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "CLI unavailable: No such file or directory");
}

TEST(Probe, EndlessOutputStopsAtTheCapWithoutWaitingForTheLimit) {
  // `yes` never ends by itself: only a reader that stops at 16385 bytes and closes the pipe makes
  // it die of SIGPIPE, before the time limit, whose end would be the time-out sentence instead.
  auto got = probe("/usr/bin/yes", {}, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kCheckFailed);
}

TEST(Probe, TimesOutAfterFiveSecondsAndLeavesNothingOfTheGroup) {
  // A sleeper that outlasts the test: only the time limit ends the probe.
  const std::string token = unique_seconds(3600);
  const auto start = steady_clock::now();
  auto got = probe("/bin/sleep", {token}, false);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "CLI readiness check timed out; interactive login was not attempted");
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  EXPECT_EQ(live_processes_with(token), 0);

  // A child that starts a grandchild and then waits for it: both go at the time-out.
  const std::string nested = unique_seconds(3600);
  auto waited = probe("/bin/sh", {"-c", "/bin/sleep " + nested + " & wait"}, false);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "CLI readiness check timed out; interactive login was not attempted");
  EXPECT_EQ(live_processes_with(nested), 0);
}

TEST(Probe, BackgroundDescendantHoldingThePipeDoesNotOutliveTheProbe) {
  // The sleeper inherits the output pipe; the probe still answers, before its time limit (which
  // would give the time-out sentence), and takes it down.
  const std::string token = unique_seconds(3600);
  auto got = probe("/bin/sh", {"-c", "(/bin/sleep " + token + " &); echo v"}, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "v");
  EXPECT_EQ(live_processes_with(token), 0);
}

TEST(Probe, ChildSeesOnlyTheOfficeAllowlistNoInputAndNoTerminal) {
  ScopedVariables vars({{"QM_PROBE_CANARY", "leak"},
                        {"ANTHROPIC_API_KEY", "sk-ant-test"},
                        {"OPENAI_API_KEY", "sk-openai-test"},
                        {"CODEX_HOME", "/tmp/codex-home"},
                        {"HOME", "/tmp/probe-home"}});
  const std::set<std::string> allowed = {
      "PATH",         "PATHEXT",      "SYSTEMROOT",       "WINDIR",       "COMSPEC",  "SYSTEMDRIVE",
      "PROGRAMDATA",  "PROGRAMFILES", "PROGRAMFILES(X86)", "PROGRAMW6432", "USERPROFILE", "HOMEDRIVE",
      "HOMEPATH",     "HOME",         "APPDATA",          "LOCALAPPDATA", "TEMP",     "TMP",
      "OFFICE_FIXTURE_PROMPTS"};
  for (const bool claude : {true, false}) {
    auto got = probe("/usr/bin/env", {}, claude);
    ASSERT_TRUE(got) << got.error();
    std::map<std::string, std::string> seen;
    std::stringstream lines(*got);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const auto& [name, value] : seen) {
      const bool own = claude ? (name == "ANTHROPIC_API_KEY" || name == "CLAUDE_CODE_OAUTH_TOKEN" ||
                                 name == "CLAUDE_CONFIG_DIR" || name == "ENABLE_CLAUDEAI_MCP_SERVERS" ||
                                 name == "CLAUDE_CODE_MCP_ALLOWLIST_ENV")
                              : (name == "OPENAI_API_KEY" || name == "CODEX_HOME");
      EXPECT_TRUE(allowed.contains(name) || own) << name << " reached the probe (claude " << claude << ")";
    }
    EXPECT_EQ(seen["HOME"], "/tmp/probe-home");
    EXPECT_FALSE(seen.contains("QM_PROBE_CANARY"));
    if (claude) {
      EXPECT_EQ(seen["ANTHROPIC_API_KEY"], "sk-ant-test");
      EXPECT_EQ(seen["ENABLE_CLAUDEAI_MCP_SERVERS"], "false");
      EXPECT_EQ(seen["CLAUDE_CODE_MCP_ALLOWLIST_ENV"], "1");
      EXPECT_FALSE(seen.contains("OPENAI_API_KEY"));
    } else {
      EXPECT_EQ(seen["CODEX_HOME"], "/tmp/codex-home");
      EXPECT_FALSE(seen.contains("ANTHROPIC_API_KEY"));
      EXPECT_FALSE(seen.contains("ENABLE_CLAUDEAI_MCP_SERVERS"));
    }
  }

  // Standard input is the null device: a read meets its end at once. The child leads a session of
  // its own, so it has no controlling terminal either (field 7 of its stat is 0).
  auto input = probe("/bin/sh", {"-c", "if read line; then echo got; else echo end; fi; cut -d' ' -f7 /proc/$$/stat"},
                     false);
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(*input, "end\n0");
}

// A temporary HOME whose ~/.local/bin holds fake provider programs.
class ProviderHome : public qm_testing::TempFolderTest {
 protected:
  void SetUp() override {
    bin_ = dir_ / ".local/bin";
    fs::create_directories(bin_);
  }

  void install(const std::string& name, const std::string& script) {
    const fs::path file = bin_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }

  ScopedVariables variables() const {
    return ScopedVariables({{"HOME", dir_.path().string()}, {"PATH", "/usr/bin:/bin"}});
  }

  fs::path bin_;
};

TEST_F(ProviderHome, VerifyVersionAsksTheDiscoveredProvider) {
  auto vars = variables();
  // Each fake records its arguments, so the test sees that exactly "--version" was asked.
  install("claude", "echo \"$@\" > \"$HOME/claude-args\"; echo '2.1.309 (Claude Code)'");
  install("codex", "echo \"$@\" > \"$HOME/codex-args\"; printf '\\ncodex-cli 0.162.1\\n'");

  client::Config claude = client::Config::defaults();
  claude.backend = client::BackendKind::Cli;
  claude.command = "claude";
  auto claude_version = verify_version(claude);
  ASSERT_TRUE(claude_version) << claude_version.error();
  EXPECT_EQ(*claude_version, "2.1.309 (Claude Code)");
  std::ifstream claude_args(dir_ / "claude-args");
  std::string asked;
  std::getline(claude_args, asked);
  EXPECT_EQ(asked, "--version");

  client::Config codex = client::Config::defaults();
  codex.backend = client::BackendKind::Codex;
  auto codex_version = verify_version(codex);
  ASSERT_TRUE(codex_version) << codex_version.error();
  EXPECT_EQ(*codex_version, "codex-cli 0.162.1");

  install("codex", "echo 'codex-cli 0.150.0'");
  auto old = verify_version(codex);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(),
            "Codex CLI 0.150.0 is not supported by this Quillmarsh build. Supported versions: "
            "0.158.0 or a later 0.x release. Update Quillmarsh to a build supporting your CLI, then review "
            "again. No AI request was made.");

  install("claude", "echo 'not a version'");
  auto garbled = verify_version(claude);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error(),
            "Claude Code returned an unrecognized version. Check the official CLI installation; no AI request "
            "was made.");

  install("claude", "echo '2.1.309 (Claude Code)'; exit 3");
  auto failing = verify_version(claude);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), kCheckFailed);
}

TEST_F(ProviderHome, VerifyVersionRefusesOtherCommandLinesBeforeStartingAnything) {
  auto vars = variables();
  install("my-agent", "touch \"$HOME/started\"; echo 1.0");
  client::Config other = client::Config::defaults();
  other.backend = client::BackendKind::Cli;
  other.command = (bin_ / "my-agent").string();
  auto got = verify_version(other);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Unsupported unattended provider");
  EXPECT_FALSE(fs::exists(dir_ / "started"));

  // No provider installed: discovery's own refusal passes through.
  ASSERT_FALSE(office_executable("codex")) << "a codex is installed on this machine";
  client::Config codex = client::Config::defaults();
  auto missing = verify_version(codex);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), office_executable("codex").error());
}

// A configuration with every setting that an unattended run must drop.
client::Config loaded(client::BackendKind backend, std::optional<std::string> command) {
  client::Config config = client::Config::defaults();
  config.backend = backend;
  config.command = std::move(command);
  config.args = {"--dangerously-skip-permissions"};
  config.model = "model-x";
  config.initial = "Hello";
  config.peer = "Reviewer";
  config.max_turns = 9;
  config.permissions.web_search = true;
  config.permissions.visible_browser = true;
  config.additional_writable_folders = {"/tmp"};
  config.capability = common::profile::Capability::Implement;
  return config;
}

TEST_F(ProviderHome, ConstrainRefusals) {
  auto vars = variables();
  install("claude", "echo '2.1.309 (Claude Code)'");
  const std::string fixture_message =
      "Fixture mode accepts only explicitly configured generic test CLIs; production Codex/Claude adapters "
      "and their accounts cannot be selected accidentally";
  const std::string model_message =
      "Choose an explicit model in this profile before unattended Office use; the host will not silently "
      "replace your model or use a fallback";
  const auto route = [](const std::string& name) {
    return name +
           " selects a custom provider/account/funding route without an Office contract. Use manual mode or "
           "an explicitly validated adapter; Office will not silently substitute the default route.";
  };
  const std::string no_contract =
      "This provider has no enforceable unattended Office contract. Use its existing manual mode or a "
      "supported tool-free provider.";
  using B = client::BackendKind;
  const std::vector<std::string> routes = {"ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                                           "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
                                           "OPENAI_BASE_URL",    "OPENAI_ORG_ID",
                                           "OPENAI_PROJECT_ID"};

  struct Case {
    const char* what;
    client::Config config;
    bool fixture;
    std::map<std::string, std::string> environment;  // of the server, for this case
    std::optional<std::string> refusal;
  };
  auto blank_model = loaded(B::Codex, std::nullopt);
  blank_model.model = " \t ";
  auto no_model = loaded(B::Cli, "claude");
  no_model.model.reset();
  std::vector<Case> cases = {
      {"fixture codex", loaded(B::Codex, std::nullopt), true, {}, fixture_message},
      {"fixture claude", loaded(B::Cli, "/opt/x/Claude.EXE"), true, {}, fixture_message},
      {"fixture cli without command", loaded(B::Cli, std::nullopt), true, {}, fixture_message},
      {"fixture generic", loaded(B::Cli, "/usr/bin/fake-agent"), true, {{"OPENAI_BASE_URL", "x"}}, std::nullopt},
      {"blank model", blank_model, false, {}, model_message},
      {"no model", no_model, false, {}, model_message},
      {"generic cli outside fixtures", loaded(B::Cli, "/usr/bin/fake-agent"), false, {}, no_contract},
      // Each route variable in order: with all set, the first one of the profile's table is named.
      {"claude, all routes", loaded(B::Cli, "claude"), false,
       {{"ANTHROPIC_BASE_URL", "u"}, {"CLAUDE_CODE_USE_BEDROCK", "1"}, {"OPENAI_BASE_URL", "u"}},
       route("ANTHROPIC_BASE_URL")},
      {"claude, bedrock", loaded(B::Cli, "claude"), false,
       {{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"CLAUDE_CODE_USE_VERTEX", "1"}}, route("CLAUDE_CODE_USE_BEDROCK")},
      {"claude, vertex", loaded(B::Cli, "claude"), false,
       {{"CLAUDE_CODE_USE_VERTEX", "1"}, {"CLAUDE_CODE_USE_FOUNDRY", "1"}}, route("CLAUDE_CODE_USE_VERTEX")},
      {"claude, foundry", loaded(B::Cli, "claude"), false, {{"CLAUDE_CODE_USE_FOUNDRY", "1"}},
       route("CLAUDE_CODE_USE_FOUNDRY")},
      {"claude ignores openai", loaded(B::Cli, "claude"), false, {{"OPENAI_BASE_URL", "u"}}, std::nullopt},
      {"claude, empty value passes", loaded(B::Cli, "claude"), false, {{"ANTHROPIC_BASE_URL", ""}}, std::nullopt},
      {"codex, base url", loaded(B::Codex, std::nullopt), false,
       {{"OPENAI_BASE_URL", "u"}, {"OPENAI_ORG_ID", "o"}}, route("OPENAI_BASE_URL")},
      {"codex, org", loaded(B::Codex, std::nullopt), false, {{"OPENAI_ORG_ID", "o"}, {"OPENAI_PROJECT_ID", "p"}},
       route("OPENAI_ORG_ID")},
      {"codex, project", loaded(B::Codex, std::nullopt), false, {{"OPENAI_PROJECT_ID", "p"}},
       route("OPENAI_PROJECT_ID")},
      {"codex ignores anthropic", loaded(B::Codex, std::nullopt), false, {{"ANTHROPIC_BASE_URL", "u"}},
       std::nullopt},
      {"codex, empty value passes", loaded(B::Codex, std::nullopt), false, {{"OPENAI_BASE_URL", ""}},
       std::nullopt},
  };
  for (auto& c : cases) {
    std::map<std::string, std::optional<std::string>> server_env;
    for (const auto& name : routes) server_env[name] = std::nullopt;
    for (const auto& [name, value] : c.environment) server_env[name] = value;
    ScopedVariables env(server_env);
    const client::Config before = c.config;
    auto got = constrain(c.config, c.fixture);
    if (c.refusal) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.refusal) << c.what;
      // Checks that refuse change nothing (the contract refusal comes after the changes).
      if (*c.refusal != no_contract) {
        EXPECT_EQ(c.config.args, before.args) << c.what;
        EXPECT_EQ(c.config.max_turns, before.max_turns) << c.what;
        EXPECT_FALSE(c.config.unattended) << c.what;
      }
    } else {
      EXPECT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_TRUE(c.config.unattended) << c.what;
    }
  }
}

TEST_F(ProviderHome, ConstrainShapesTheUnattendedRun) {
  auto vars = variables();
  install("claude", "echo '2.1.309 (Claude Code)'");
  ScopedVariables clean({{"ANTHROPIC_BASE_URL", std::nullopt},
                         {"CLAUDE_CODE_USE_BEDROCK", std::nullopt},
                         {"CLAUDE_CODE_USE_VERTEX", std::nullopt},
                         {"CLAUDE_CODE_USE_FOUNDRY", std::nullopt},
                         {"OPENAI_BASE_URL", std::nullopt},
                         {"OPENAI_ORG_ID", std::nullopt},
                         {"OPENAI_PROJECT_ID", std::nullopt}});

  auto claude = loaded(client::BackendKind::Cli, "claude");
  ASSERT_TRUE(constrain(claude, false));
  EXPECT_EQ(claude.command, fs::canonical(bin_ / "claude").string());
  EXPECT_EQ(claude.args, (std::vector<std::string>{"-p", "--model", "model-x"}));
  EXPECT_EQ(claude.max_turns, 1u);
  EXPECT_EQ(claude.capability, common::profile::Capability::Discuss);
  EXPECT_EQ(claude.permissions, common::permissions::Permissions{});
  EXPECT_TRUE(claude.additional_writable_folders.empty());
  EXPECT_FALSE(claude.initial.has_value());
  EXPECT_FALSE(claude.peer.has_value());
  EXPECT_TRUE(claude.unattended);
  EXPECT_FALSE(claude.fixture);

  auto codex = loaded(client::BackendKind::Codex, std::nullopt);
  ASSERT_TRUE(constrain(codex, false));
  EXPECT_EQ(codex.capability, common::profile::Capability::Inspect);
  EXPECT_EQ(codex.args, (std::vector<std::string>{"--dangerously-skip-permissions"}));  // codex keeps its own
  EXPECT_EQ(codex.max_turns, 1u);

  auto draft = loaded(client::BackendKind::Codex, std::nullopt);
  draft.library.emplace();
  draft.library->work_mode = "supervised_draft";
  ASSERT_TRUE(constrain(draft, false));
  EXPECT_EQ(draft.capability, common::profile::Capability::Discuss);

  auto fixture = loaded(client::BackendKind::Cli, "/usr/bin/fake-agent");
  fixture.model.reset();
  ASSERT_TRUE(constrain(fixture, true));
  EXPECT_EQ(fixture.command, "/usr/bin/fake-agent");
  EXPECT_EQ(fixture.args, (std::vector<std::string>{"--dangerously-skip-permissions"}));
  EXPECT_TRUE(fixture.fixture);
  EXPECT_EQ(fixture.max_turns, 1u);

  // Claude that cannot be found: the changes of the first step stay, the command does not.
  fs::remove(bin_ / "claude");
  ASSERT_FALSE(office_executable("claude")) << "a claude is installed on this machine";
  auto lost = loaded(client::BackendKind::Cli, "claude");
  auto refused = constrain(lost, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), office_executable("claude").error());
  EXPECT_EQ(lost.command, "claude");
  EXPECT_EQ(lost.max_turns, 1u);
}

}  // namespace
}  // namespace server::office::providers
