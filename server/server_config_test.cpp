/*
 * Pins down the option parser from outside: its defaults, the exact refusal sentences, the pairing
 * of options with values, and the address rules. Most checks are tables of inputs run in a loop,
 * and the last test compares token_positions with what parse really took as the token.
 */
#include "server/server_config.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// Takes a vector so that tests can pass a braced list; the span made from it is needed only during
// the call, as the result owns its strings.
std::expected<ServerConfig, std::string> parse(std::vector<std::string> args) {
  return ServerConfig::parse(args);
}

// The port holds only while local_server_port() returns 3000, since parse asks it for the default.
TEST(ServerConfig, DefaultsToLoopbackPort3000) {
  auto config = parse({});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->bind.to_string(), "127.0.0.1:3000");
  EXPECT_FALSE(config->token);
  EXPECT_FALSE(config->data_dir);
  EXPECT_FALSE(config->test_fixtures);
}

// Several cases depend on order: "--runtime-info" swallows "--bind" as its value before being
// refused as unknown, and an empty "--data-dir" is refused even though a good one follows.
TEST(ServerConfig, RefusalsNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bind"}, "--bind requires a value"},
      {{"--verbose"}, "--verbose requires a value"},
      {{"--verbose", "x"}, "Unknown option: --verbose"},
      {{"--runtime-info", "--bind", "127.0.0.1:1"}, "Unknown option: --runtime-info"},
      {{"--bind", "localhost:3000"}, "'localhost:3000' is not a valid address:port"},
      {{"--bind", "::1:3000"}, "'::1:3000' is not a valid address:port"},
      {{"--bind", "[::1]"}, "'[::1]' is not a valid address:port"},
      {{"--bind", "1.2.3:80"}, "'1.2.3:80' is not a valid address:port"},
      {{"--bind", "1.2.3.4:-1"}, "'1.2.3.4:-1' is not a valid address:port"},
      {{"--token", ""}, "Token cannot be empty"},
      {{"--office-test-fixtures", "--data-dir"}, "--data-dir requires a value"},
      {{"--data-dir", ""}, "Data directory cannot be an empty path"},
      {{"--data-dir", "", "--data-dir", "/d"}, "Data directory cannot be an empty path"},
      {{"--office-restore", "", "--data-dir", "/d"}, "Backup folder cannot be an empty path"},
  };
  for (const auto& c : cases) {
    auto config = parse(c.args);
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(ServerConfig, ValuesAreTakenRawAndTheLastOneWins) {
  // Read in pairs: "--token" takes "--bind", the two real binds follow, and "--data-dir" takes
  // "--token". The flag stands alone at the end.
  auto config = parse({"--token", "--bind", "--bind", "10.0.0.1:80", "--bind", "[::1]:8080", "--data-dir", "--token",
                       "--office-test-fixtures"});
  ASSERT_TRUE(config);
  EXPECT_EQ(*config->token, "--bind");
  EXPECT_EQ(config->bind.to_string(), "[::1]:8080");
  EXPECT_EQ(*config->data_dir, std::filesystem::path("--token"));
  EXPECT_TRUE(config->test_fixtures);
}

TEST(ServerConfig, LoopbackRule) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:1", true},  {"127.1.2.3:1", true},   {"[::1]:1", true},      {"0.0.0.0:1", false},
      {"[::]:1", false},      {"10.0.0.1:1", false},   {"[::ffff:127.0.0.1]:1", false},
      {"128.0.0.1:1", false},
  };
  for (const auto& [text, loopback] : cases) {
    auto address = parse_bind_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->is_loopback(), loopback) << text;
  }
}

// Zero asks the system to choose a port, so it has to survive parsing.
TEST(ServerConfig, PortZeroIsKept) {
  auto address = parse_bind_address("127.0.0.1:0");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->to_string(), "127.0.0.1:0");
}

// The positions to hide are the ones whose value parse takes as the token.
TEST(ServerConfig, TokenPositionsFollowTheParsersPairing) {
  // In the "--data-dir" case the fixtures flag is a value, not a flag; stepping over it alone
  // would shift every later pair by one.
  const struct {
    std::vector<std::string> args;
    std::vector<std::size_t> positions;
  } cases[] = {
      {{"--token", "s3cret"}, {1}},
      {{"--office-test-fixtures", "--token", "s3cret"}, {2}},
      {{"--token", "--bind"}, {1}},
      {{"--bind", "--token", "--token", "s3cret"}, {3}},
      {{"--token", "one", "--data-dir", "d", "--token", "two"}, {1, 5}},
      {{"--data-dir", "--office-test-fixtures", "--token", "s"}, {3}},
      {{"--token"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerConfig::token_positions(c.args), c.positions);
    // Argument lists that parse refuses are skipped here. Where two tokens are given, positions
    // {1, 5}, the last one is compared because the later value wins.
    if (auto config = ServerConfig::parse(c.args); config && config->token && !c.positions.empty()) {
      EXPECT_EQ(*config->token, c.args[c.positions.back()]);
    }
  }
}

}  // namespace
}  // namespace server
