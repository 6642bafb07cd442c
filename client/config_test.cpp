/*
 * Runs command lines through `Config::from_values` and compares the resulting fields or the
 * refusal sentence. `parse` serves the cases that should succeed, while the refusal cases call
 * `from_values` directly to read the error. The profile cases load TOML files from the source
 * tree; the authority cases work on a temporary copy, because they rewrite and delete the file
 * after the configuration was built from it. Refusal sentences are compared word for word, so
 * rewording one in the client means changing it here too.
 */
#include "client/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using client::BackendKind;
using client::Config;

namespace {

// A refused command line is recorded as a failure without ending the test, and the defaults stand
// in for the result so that the caller's later expectations still have an object to read. The
// message calls `error()` only on failure, when there is an error to read.
Config parse(const std::vector<std::string>& args) {
  auto config = Config::from_values(args);
  EXPECT_TRUE(config) << config.error();
  return config ? *config : Config::defaults();
}

TEST(ConfigFromValues, EmptyArgumentsGiveTheDefaults) {
  // The defaults describe a Codex agent (inspect by default), which needs a working folder.
  auto none = Config::from_values({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Inspect and Implement require an explicit working directory.");
  // The working folder is the one thing missing above, so it is given here and the other fields
  // stay at their defaults.
  const Config c = parse({"--workdir", "/tmp"});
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

// Single-valued options overwrite and "--arg" accumulates. Numbers take a leading plus sign and
// leading zeros in base ten: "+5" is 5 and "010" is 10, not the octal 8.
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

  // The reverse order of the case above: a value given after "--no-initial" counts again, so
  // neither option wins by itself, only by standing later.
  EXPECT_EQ(parse({"--workdir", "/tmp", "--no-initial", "--initial", "again"}).initial, "again");
  // Values are copied unchanged, untrimmed, whatever they look like.
  const Config v = parse({"--workdir", "/tmp", "--name", "--human", "--persona", "  spaced  "});
  // "--human" stands where the value of "--name" is expected, so it is consumed as the name and
  // never acts as a switch.
  EXPECT_EQ(v.name, "--human");
  EXPECT_FALSE(v.human);
  EXPECT_EQ(v.persona, "  spaced  ");
}

TEST(ConfigFromValues, ServerAddressIsNormalised) {
  // Surrounding spaces go and a bare "/" path becomes "/ws". An empty address falls back to the
  // default, and one with its own path and query is kept as given. "--human" spares these cases
  // the working folder.
  EXPECT_EQ(parse({"--human", "--url", "  ws://127.0.0.1:3000/  "}).url, "ws://127.0.0.1:3000/ws");
  EXPECT_EQ(parse({"--human", "--url", ""}).url, "ws://127.0.0.1:3000/ws");
  EXPECT_EQ(parse({"--human", "--url", "wss://chat.example.test/room?t=1"}).url,
            "wss://chat.example.test/room?t=1");
}

// The first "--team-role" creates the companion before a team channel is known; "--companion-team"
// then fills in the channel of that same companion and keeps the role already collected. The roles
// end up in command-line order: writer, qa.
TEST(ConfigFromValues, CompanionIsCreatedByEitherOption) {
  const Config c = parse({"--workdir", "/tmp", "--team-role", "writer", "--companion-team", "team",
                          "--team-role", "qa"});
  ASSERT_TRUE(c.companion);
  EXPECT_EQ(c.companion->team_channel, "team");
  EXPECT_EQ(c.companion->team_roles, (std::vector<std::string>{"writer", "qa"}));
  EXPECT_FALSE(parse({"--human", "--name", "x"}).companion);
}

// Help travels as the error value, so a caller prints it the same way as a refusal. It is answered
// even though a valid option came first.
TEST(ConfigFromValues, HelpIsTheUsageText) {
  auto help = Config::from_values({"--name", "x", "-h"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error(), client::config::usage());
}

}  // namespace

namespace {

// `QM_SOURCE_DIR` has to be defined by the build as a string literal; the absolute prefix makes
// the tests independent of the folder they are started from.
std::string fixture(const std::string& name) {
  return std::string(QM_SOURCE_DIR) + "/tests/fixtures/client_profiles/" + name;
}

TEST(ConfigProfiles, ProfileIsAppliedBeforeTheOptions) {
  // The profile stands after "--name" and is still applied first, so the option wins.
  const Config c = parse({"--name", "Cli name", "--arg", "--extra", "--profile", fixture("plain.toml")});
  EXPECT_EQ(c.name, "Cli name");
  EXPECT_EQ(c.channel, "ops");
  EXPECT_EQ(c.persona, "Answers briefly.");
  EXPECT_EQ(c.max_turns, 7u);
  EXPECT_EQ(c.timeout_seconds, 60u);
  EXPECT_EQ(c.backend, BackendKind::Cli);
  EXPECT_EQ(c.command, "/usr/local/bin/Claude");
  // "--arg" appends to the list the profile left: "--verbose" comes from the file and "--extra"
  // from the command line, although "--arg" was typed before "--profile".
  EXPECT_EQ(c.args, (std::vector<std::string>{"--verbose", "--extra"}));
  EXPECT_EQ(c.capability, common::profile::Capability::Discuss);
  EXPECT_EQ(c.role, "helper");
  EXPECT_EQ(c.peer, "lead");
  EXPECT_EQ(c.profile_path, fixture("plain.toml"));
  ASSERT_TRUE(c.profile_digest);
  // A SHA-256 is 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(c.profile_digest->size(), 64u);
}

TEST(ConfigProfiles, LaterProfilesWinAndOwnThePathAndDigest) {
  const Config one = parse({"--profile", fixture("plain.toml")});
  const Config both = parse({"--profile", fixture("plain.toml"), "--profile", fixture("second.toml")});
  EXPECT_EQ(both.name, "Second");
  EXPECT_EQ(both.channel, "ops");  // the second profile does not set it
  EXPECT_EQ(both.args, (std::vector<std::string>{"--quiet"}));  // replaced, not appended
  // A plain profile without a persona keeps the one there.
  EXPECT_EQ(both.persona, "Answers briefly.");
  // The second profile sets no capability, which clears it.
  EXPECT_FALSE(both.capability);
  EXPECT_EQ(both.profile_path, fixture("second.toml"));
  // Path and digest must describe the same file, since the authority check re-reads that path and
  // compares its bytes with the digest.
  EXPECT_NE(both.profile_digest, one.profile_digest);
}

TEST(ConfigProfiles, AsProfileLeavesOutWhatTheRulesDoNotJudge) {
  Config c = parse({"--profile", fixture("plain.toml"), "--model", "m"});
  const auto p = c.as_profile();
  EXPECT_EQ(p.name, "Helper");
  EXPECT_EQ(p.backend, "cli");
  EXPECT_EQ(p.max_turns, 7u);
  EXPECT_EQ(p.human, false);
  EXPECT_FALSE(p.persona || p.peer || p.args || p.department);
  EXPECT_FALSE(p.model) << "only an HTTP provider agent carries its model";
  // With the backend still "cli", changing the command alone is enough for the model to be
  // carried, so `as_profile` decides by the command as well.
  c.command = "ollama";
  EXPECT_EQ(c.as_profile().model, "m");
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConfigProfiles, LibraryDraftLocksItsOptionsBeforeTheirValues) {
  const std::string draft = fixture("library.toml");
  for (const std::string option : {"--arg", "--model", "--human", "--persona", "--backend", "--command",
                                   "--workdir", "--team-role", "--capability", "--companion-team"}) {
    // The last argument: the lock answers before the missing value is noticed.
    auto refused = Config::from_values({"--profile", draft, option});
    ASSERT_FALSE(refused) << option;
    EXPECT_EQ(refused.error(), option + " cannot override a saved supervised profile. Edit and save a "
                                        "new profile revision first.");
  }
  // Name and channel are outside the lock, so a draft can still be renamed and moved to another
  // channel.
  const Config c = parse({"--profile", draft, "--name", "Renamed", "--channel", "drafts"});
  EXPECT_EQ(c.name, "Renamed");
  EXPECT_TRUE(c.is_library_draft());
  ASSERT_TRUE(c.library && c.snapshot);
  EXPECT_EQ(c.library->profile_id, "prof.reviewer-01");
  // A library profile takes its composed role instructions, even without a persona.
  EXPECT_EQ(c.persona, c.snapshot->instructions);
  EXPECT_NE(c.persona, Config::defaults().persona);
}

TEST(ConfigProfiles, LibraryProfileWithoutAPersonaEmptiesIt) {
  const Config c = parse({"--profile", fixture("interactive.toml")});
  EXPECT_EQ(c.persona, "");
  EXPECT_FALSE(c.is_library_draft());
  ASSERT_TRUE(c.snapshot);
  EXPECT_EQ(c.snapshot->profile_id, "prof.lib-02");
  // Options stay free for a library profile that is not a draft.
  EXPECT_EQ(parse({"--profile", fixture("interactive.toml"), "--persona", "Mine."}).persona, "Mine.");
}

// The lock of a draft covers options, not further profiles: the second "--profile" is accepted
// and, by clearing the metadata, also ends the draft state.
TEST(ConfigProfiles, PlainProfileAfterALibraryOneClearsTheMetadataButKeepsTheSnapshot) {
  const Config c = parse({"--profile", fixture("library.toml"), "--profile", fixture("second.toml")});
  EXPECT_FALSE(c.library);
  EXPECT_FALSE(c.is_library_draft());
  EXPECT_TRUE(c.snapshot);
  EXPECT_TRUE(c.check_profile_authority()) << "no library metadata: nothing to re-check";
}

// Gives each test its own folder with a copy of the library profile and a configuration built from
// that copy, so the file can be changed behind the configuration's back without touching the
// shared fixture.
class ProfileAuthority : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-authority-XXXXXX").string();
    // `mkdtemp` replaces the X characters in the buffer itself, which is why the template is a
    // modifiable string and `dir_` is read from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "agent.toml").string();
    original_ = read_all(fixture("library.toml"));
    write(original_);
    config_ = parse({"--profile", path_});
    ASSERT_TRUE(config_.library);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next check reads the complete text.
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string check() {
    auto result = config_.check_profile_authority();
    return result ? "passes" : result.error();
  }

  std::filesystem::path dir_;
  std::string path_;
  std::string original_;
  Config config_;
};

// Each step changes the file again and expects a different sentence. Broken TOML is reported as
// invalid although its bytes differ as well, so parsing is judged before the digest.
TEST_F(ProfileAuthority, RereadsTheSavedProfile) {
  EXPECT_EQ(check(), "passes");
  write(original_ + "\n# same identity and revision, other bytes\n");
  EXPECT_EQ(check(), "Profile source changed during execution; stop and restart after review");
  write("name = [");
  EXPECT_EQ(check(), "Profile configuration became invalid");
  std::string revised = original_;
  // 12 is the length of "revision = 3". If the fixture loses that text, `find` returns `npos` and
  // `replace` throws, so the test cannot go on with an unrevised profile.
  revised.replace(revised.find("revision = 3"), 12, "revision = 4");
  write(revised);
  // With the digest in place the changed bytes alone would give the "source changed" sentence, and
  // the comparison of revisions would not be reached.
  config_.profile_digest.reset();  // compare identity alone
  EXPECT_EQ(check(), "Profile changed or was revoked; stop and explicitly restart with the new configuration.");
  write("name = \"Plain now\"\nbackend = \"cli\"\ncommand = \"claude\"\n");
  EXPECT_EQ(check(), "Profile authority changed; restart the agent");
  std::filesystem::remove(path_);
  EXPECT_EQ(check(), "Profile no longer available; restart after reviewing configuration");
}

TEST_F(ProfileAuthority, ConfigurationWithoutAProfilePasses) {
  Config plain = parse({"--human"});
  EXPECT_TRUE(plain.check_profile_authority());
}

}  // namespace
