#include "client/backend/launch_gate.h"

#include <gtest/gtest.h>

namespace {

using client::backend::verify_platform_version;
using client::backend::verify_provider_version;

enum class Verdict { Supported, Unsupported, Unrecognised };

Verdict classify(std::string_view provider, std::string_view output) {
  const auto checked = verify_provider_version(provider, output);
  if (checked) return Verdict::Supported;
  if (checked.error().find("unrecognized version") != std::string::npos) return Verdict::Unrecognised;
  EXPECT_NE(checked.error().find("is not supported by this Quillmarsh build"), std::string::npos)
      << checked.error();
  return Verdict::Unsupported;
}

TEST(LaunchGate, ProviderVersionRange) {
  const struct {
    const char* provider;
    const char* output;
    Verdict verdict;
  } cases[] = {
      {"codex", "codex-cli 0.158.0", Verdict::Supported},
      {"codex", "codex-cli 0.200.3", Verdict::Supported},
      {"codex", "  codex-cli 0.162.1\n", Verdict::Supported},
      {"codex", "codex-cli 0.157.9", Verdict::Unsupported},
      {"codex", "codex-cli 1.0.0", Verdict::Unsupported},
      {"codex", "codex-cli 0.99.0", Verdict::Unsupported},
      {"codex", "codex-cli 0.99999999999.0", Verdict::Unsupported},
      {"codex", "codex-cli 0.0158.0", Verdict::Unrecognised},
      {"codex", "codex-cli 0.158", Verdict::Unrecognised},
      {"codex", "codex-cli 0.158.0-beta", Verdict::Unrecognised},
      {"codex", "codex 0.158.0", Verdict::Unrecognised},
      {"claude", "2.1.0 (Claude Code)", Verdict::Supported},
      {"claude", "2.1.309 (Claude Code)", Verdict::Supported},
      {"claude", "2.2.0 (Claude Code)", Verdict::Unsupported},
      {"claude", "2.01.3 (Claude Code)", Verdict::Unrecognised},
      {"claude", "v2.1.3 (Claude Code)", Verdict::Unrecognised},
      {"claude", " (Claude Code)", Verdict::Unrecognised},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.provider, c.output), c.verdict) << c.provider << " " << c.output;
  }
}

TEST(LaunchGate, VersionSentencesNameTheProvider) {
  EXPECT_EQ(verify_provider_version("codex", "codex-cli 0.1.0").error(),
            "Codex CLI 0.1.0 is not supported by this Quillmarsh build. Supported versions: 0.158.0 "
            "or a later 0.x release. Update Quillmarsh to a build supporting your CLI, then review "
            "again. No AI request was made.");
  EXPECT_EQ(verify_provider_version("claude", "nonsense").error(),
            "Claude Code returned an unrecognized version. Check the official CLI installation; no "
            "AI request was made.");
  EXPECT_EQ(verify_provider_version("gemini", "1.0.0").error(),
            "This provider has no verified tool-free drafting adapter");
}

TEST(LaunchGate, OnlyTheExactPinPassesThePlatformCheck) {
  EXPECT_TRUE(verify_platform_version("codex", "  codex-cli 0.162.1\n"));
  EXPECT_TRUE(verify_platform_version("claude", "2.1.309 (Claude Code)"));
  EXPECT_FALSE(verify_platform_version("codex", "codex-cli 0.163.0"));
  EXPECT_FALSE(verify_platform_version("claude", "codex-cli 0.162.1"));
  EXPECT_FALSE(verify_platform_version("other", "codex-cli 0.162.1"));
}

}  // namespace
