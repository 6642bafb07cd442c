// Checks shared by the tests of the local tool servers that an agent command reaches through two
// environment variables: the loopback address and a bearer token.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"

namespace qm_testing {

/// The host listens on loopback with a fresh token of `token_prefix` and 32 characters, and
/// `configure` sets exactly its two variables on a command, replacing a stale value.
template <class Host>
void expect_configures_agent_command(Host& host, std::string_view token_prefix, const std::string& address_var,
                                     const std::string& token_var) {
  EXPECT_TRUE(host.address().starts_with("127.0.0.1:")) << host.address();
  EXPECT_TRUE(host.token().starts_with(token_prefix)) << host.token();
  EXPECT_EQ(host.token().size(), token_prefix.size() + 32);
  common::process::Command command("agent");
  command.env(address_var, "stale");
  command.env(token_var, "stale");
  host.configure(command);
  const std::map<std::string, std::optional<std::string>> expected = {{address_var, host.address()},
                                                                     {token_var, host.token()}};
  EXPECT_EQ(command.env_changes(), expected);
}

}  // namespace qm_testing
