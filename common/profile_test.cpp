#include "common/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using common::profile::AgentProfile;
using common::profile::Capability;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "profiles";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AgentProfile read_ok(std::string_view text) {
  auto profile = AgentProfile::from_toml(text);
  EXPECT_TRUE(profile.has_value()) << profile.error();
  return profile ? *profile : AgentProfile{};
}

TEST(ProfileReader, EmptyFileHasEveryFieldAbsent) {
  const AgentProfile p = read_ok("");
  EXPECT_EQ(p, AgentProfile{});
  EXPECT_FALSE(p.url || p.name || p.args || p.human || p.capability || p.permissions || p.library);
  EXPECT_TRUE(p.additional_writable_folders.empty());
  EXPECT_TRUE(p.extra_keys.empty());
}

TEST(ProfileReader, FullFixtureReadsEveryField) {
  const AgentProfile p = read_ok(slurp(kFixtures / "full.toml"));
  EXPECT_EQ(p.url, "wss://chat.example.test/ws?room=1");
  EXPECT_EQ(p.persona, "Reviews changes carefully.\nSays what it checked.");
  EXPECT_EQ(p.max_turns, 40u);
  EXPECT_EQ(p.monthly_limit_usd, 25.0);  // a TOML integer read as a float
  EXPECT_EQ(p.args, (std::vector<std::string>{"--verbose", "--model=x"}));
  EXPECT_EQ(p.human, false);  // present and false, unlike absent
  EXPECT_EQ(p.capability, Capability::Implement);
  EXPECT_EQ(p.timeout_seconds, 600u);
  EXPECT_EQ(p.additional_writable_folders, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  ASSERT_TRUE(p.permissions);
  EXPECT_TRUE(p.permissions->web_search);
  EXPECT_EQ(p.permissions->desktop_apps, (std::vector<std::string>{"C:\\Program Files\\Editor\\editor.exe"}));
  ASSERT_EQ(p.permissions->plugins.size(), 2u);
  EXPECT_TRUE(p.permissions->plugins[1].actions.empty());
  ASSERT_EQ(p.permissions->connections.size(), 2u);
  const auto& http = p.permissions->connections[0];
  EXPECT_EQ(http.kind, common::permissions::ConnectionKind::Api);
  EXPECT_EQ(http.transport, common::permissions::Transport::Http);
  EXPECT_EQ(http.bearer_token_env_var, "TICKETS_TOKEN");
  const auto& local = p.permissions->connections[1];
  EXPECT_EQ(local.kind, common::permissions::ConnectionKind::Mcp);
  EXPECT_FALSE(local.enabled);
  EXPECT_EQ(local.transport, common::permissions::Transport::Stdio);
  EXPECT_FALSE(local.url);
  ASSERT_TRUE(p.library);
  EXPECT_EQ(p.library->revision, 3u);
  EXPECT_EQ(p.library->template_version, 1u);
  ASSERT_TRUE(p.library->template_snapshot);
  EXPECT_EQ(p.library->template_snapshot->tags.size(), 4u);
  EXPECT_TRUE(p.library->template_snapshot->optional_inputs.empty());
  EXPECT_EQ(p.extra_keys, (std::vector<std::string>{"notes"}));
}

TEST(ProfileReader, UnknownKeysAreSetAsideWhateverTheirValue) {
  const AgentProfile p = read_ok(slurp(kFixtures / "unknown_keys.toml"));
  EXPECT_EQ(p.name, "Scout");
  EXPECT_FALSE(p.library);  // "libary" is just another unknown key
  EXPECT_EQ(p.extra_keys,
            (std::vector<std::string>{"Name", "colour", "retries", "ratio", "tags", "when", "libary", "extra"}));
}

TEST(ProfileReader, EmptyArraysArePresentAndEmpty) {
  const AgentProfile with = read_ok(slurp(kFixtures / "arrays.toml"));
  ASSERT_TRUE(with.args);
  EXPECT_TRUE(with.args->empty());
  ASSERT_TRUE(with.permissions);
  EXPECT_EQ(*with.permissions, common::permissions::Permissions{});
  const AgentProfile without = read_ok("name = \"x\"");
  EXPECT_FALSE(without.args);
  EXPECT_FALSE(without.permissions);
}

TEST(ProfileReader, ValuesTheRulesRefuseStillRead) {
  const AgentProfile p = read_ok("max_turns = 0\nbackend = \"Codex\"\nname = \"  padded  \"\n");
  EXPECT_EQ(p.max_turns, 0u);
  EXPECT_EQ(p.backend, "Codex");
  EXPECT_EQ(p.name, "  padded  ");  // texts are not trimmed
}

TEST(PermissionsReader, EmptyTablesReadAsTheDefaultRecord) {
  for (const char* text : {"[permissions]\n", "permissions = {}\n"}) {
    auto profile = AgentProfile::from_toml(text);
    ASSERT_TRUE(profile) << profile.error();
    ASSERT_TRUE(profile->permissions) << text;
    EXPECT_EQ(*profile->permissions, common::permissions::Permissions{}) << text;
  }
}

// Every fixture under bad/ fails with the text of its .error file: the reader's wording, the key
// path and the position of the first fault in the document.
TEST(ProfileReader, BadFixturesFailWithTheirErrorText) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures / "bad")) {
    if (entry.path().extension() != ".toml") continue;
    ++seen;
    const auto expected = slurp(fs::path(entry.path()).replace_extension(".error"));
    const auto result = AgentProfile::from_toml(slurp(entry.path()));
    ASSERT_FALSE(result.has_value()) << entry.path();
    EXPECT_EQ(result.error(), expected) << entry.path();
  }
  EXPECT_GE(seen, 30);
}

// The round-trip fixtures were written by tests/oracle/toml_roundtrip.py from the hand-written
// ones through Python's tomllib, in other TOML spellings (inline tables, escaped strings). The
// script is run again here so the checked-in files cannot drift from what it writes.
TEST(ProfileReader, TomllibRoundTripReadsToTheSameRecord) {
  const fs::path out = fs::temp_directory_path() / ("qm_roundtrip_" + std::to_string(::getpid()));
  const std::vector<std::string> names{"full.toml", "arrays.toml", "unknown_keys.toml", "empty.toml"};
  std::string command = "/usr/bin/python3 " + (fs::path(QM_SOURCE_DIR) / "tests/oracle/toml_roundtrip.py").string() +
                        " " + out.string();
  for (const auto& name : names) command += " " + (kFixtures / name).string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const auto& name : names) {
    const auto written = slurp(out / name);
    EXPECT_EQ(written, slurp(kFixtures / "roundtrip" / name)) << name << " differs from the checked-in copy";
    const auto original = AgentProfile::from_toml(slurp(kFixtures / name));
    const auto again = AgentProfile::from_toml(written);
    ASSERT_TRUE(original && again) << name;
    EXPECT_EQ(*original, *again) << name;
  }
  fs::remove_all(out);
}

}  // namespace
