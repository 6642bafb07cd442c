#include "client/config.h"

#include <gtest/gtest.h>

using client::BackendKind;
using client::Config;

namespace {

Config parse(const std::vector<std::string>& args) {
  auto config = Config::from_values(args);
  EXPECT_TRUE(config) << config.error();
  return config ? *config : Config::defaults();
}

TEST(ConfigFromValues, EmptyArgumentsGiveTheDefaults) {
  const Config c = parse({});
  EXPECT_EQ(c.name, "Agent");
  EXPECT_EQ(c.channel, "general");
  EXPECT_EQ(c.url, "ws://127.0.0.1:3000/ws");
  EXPECT_EQ(c.persona, "Be curious, thoughtful, and concise.");
  EXPECT_EQ(c.backend, BackendKind::Codex);
  EXPECT_EQ(c.max_turns, 3u);
  EXPECT_EQ(c.timeout_seconds, 300u);
  EXPECT_FALSE(c.human || c.events || c.companion || c.command || c.initial);
  EXPECT_TRUE(c.args.empty());
}

TEST(ConfigFromValues, OptionsInOrder) {
  const Config c = parse({"--name", "a", "--name", "b", "--arg", "1", "--arg", "2", "--max-turns",
                          "+5", "--timeout-seconds", "010", "--backend", "cli", "--command", "claude",
                          "--initial", "hi", "--no-initial", "--peer", "bob", "--events"});
  EXPECT_EQ(c.name, "b");  // the last value wins
  EXPECT_EQ(c.args, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(c.max_turns, 5u);
  EXPECT_EQ(c.timeout_seconds, 10u);
  EXPECT_EQ(c.backend, BackendKind::Cli);
  EXPECT_EQ(c.command, "claude");
  EXPECT_FALSE(c.initial);  // cleared by the later --no-initial
  EXPECT_EQ(c.peer, "bob");
  EXPECT_TRUE(c.events);

  EXPECT_EQ(parse({"--no-initial", "--initial", "again"}).initial, "again");
  // Values are copied unchanged, untrimmed, whatever they look like.
  const Config v = parse({"--name", "--human", "--persona", "  spaced  "});
  EXPECT_EQ(v.name, "--human");
  EXPECT_FALSE(v.human);
  EXPECT_EQ(v.persona, "  spaced  ");
}

TEST(ConfigFromValues, CompanionIsCreatedByEitherOption) {
  const Config c = parse({"--team-role", "writer", "--companion-team", "team", "--team-role", "qa"});
  ASSERT_TRUE(c.companion);
  EXPECT_EQ(c.companion->team_channel, "team");
  EXPECT_EQ(c.companion->team_roles, (std::vector<std::string>{"writer", "qa"}));
  EXPECT_FALSE(parse({"--name", "x"}).companion);
}

TEST(ConfigFromValues, HelpIsTheUsageText) {
  auto help = Config::from_values({"--name", "x", "-h"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error(), client::config::usage());
}

}  // namespace
