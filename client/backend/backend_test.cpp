/*
 * Drives Backend::start to its result on a private io_context and checks the order of its refusals
 * and what they leave on disk. The tests swap the launch check: require_launch_authority refuses,
 * while admit_launch lets the start go on. Comparing the two shows whether an error came from
 * before or after the gate.
 */
#include "client/backend/backend.h"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/admit_launch.h"
#include "tests/support/temp_folder.h"

namespace {

namespace asio = boost::asio;
using client::Config;
using client::backend::Backend;
using Started = std::expected<Backend, std::string>;

asio::awaitable<void> start_into(Config config, client::backend::LaunchCheck check, std::optional<Started>* out) {
  auto starting = Backend::start(std::move(config), std::move(check));
  *out = co_await std::move(starting);
}

Started start(Config config, client::backend::LaunchCheck check) {
  asio::io_context io;
  std::optional<Started> out;
  asio::co_spawn(io, start_into(std::move(config), std::move(check), &out), asio::detached);
  // Handlers run one at a time until the coroutine has stored its result, so the loop does not
  // wait for other work still queued on the context.
  while (!out && io.run_one() > 0) {
  }
  return std::move(*out);
}

TEST(BackendStart, ADraftThatFailsValidationGetsThatSentenceBeforeTheGate) {
  Config draft = Config::defaults();
  draft.library = common::profile_library::ProfileMetadata{};
  draft.library->work_mode = "supervised_draft";
  draft.name = "";
  const auto valid = draft.validate();
  ASSERT_FALSE(valid);
  // With this refusing gate the validation sentence can appear only if validation runs before the
  // check; the admitting gate below must then make no difference.
  EXPECT_EQ(start(draft, client::backend::require_launch_authority).error(), valid.error());
  EXPECT_EQ(start(draft, qm_testing::admit_launch).error(), valid.error());
}

TEST(BackendStart, EveryShippedStartEndsAtTheGateAndMakesNoRunFolder) {
  qm_testing::TempFolder tmp("qm-start");
  const char* old = std::getenv("TMPDIR");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  Config codex = Config::defaults();
  Config claude = Config::defaults();
  claude.backend = client::BackendKind::Cli;
  claude.command = "claude";
  Config other = claude;
  other.command = "mycli";
  other.capability = common::profile::Capability::Discuss;
  Config browsing = codex;
  browsing.permissions.visible_browser = true;
  // The two plain agents share one sentence, while an unlisted command and a browser permission
  // each get their own, so the gate's answer depends on the configuration.
  const std::pair<Config, std::string> cases[] = {
      {codex, "Local agent launch is not available on this Mac yet."},
      {claude, "Local agent launch is not available on this Mac yet."},
      {other, "Choose Claude CLI, Ollama, an OpenAI-compatible endpoint or the Anthropic API on this Mac."},
      {browsing, "Mac agents use native file and desktop tools. Provider shells, external MCP and browser automation "
                 "adapters are unavailable; review this agent's access on this Mac."},
  };
  for (const auto& [config, sentence] : cases) {
    EXPECT_EQ(start(config, client::backend::require_launch_authority).error(), sentence);
  }
  // The base folder itself must be absent, which shows that the refusals came before a run folder
  // was created.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "quillmarsh-role-runs"));
  // Past an admitting check the same exec agent starts in a run folder of its own.
  auto started = start(codex, qm_testing::admit_launch);
  ASSERT_TRUE(started) << started.error();
  ASSERT_NE(started->codex(), nullptr);
  // The folder exists while started is alive, since the agent owns it through its run_folder
  // member.
  EXPECT_TRUE(std::filesystem::is_directory(started->codex()->workdir));
  EXPECT_EQ(started->kind(), client::BackendKind::Codex);
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
