/*
 * Pins down how TOML text becomes an agent profile record, and which records may then be saved or
 * run. Reader tests feed from_toml with literals or fixture files and compare fields or exact
 * error text; reading and rule checking are separate steps, so a value that reads can still be
 * refused later. Rule tests go through run_cases, which parses a row and then checks validate and
 * validate_run on the same record. The remaining tests cover the derived capability, provider
 * recognition, server URL normalization and the library snapshot. Messages are compared whole, so
 * rewording one in the code means changing it here too.
 */
#include "common/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace {

using common::profile::AgentProfile;
using common::profile::Capability;
namespace fs = std::filesystem;

// Root of the TOML inputs. The bad/ folder pairs each input that must fail with a .error file, and
// roundtrip/ holds rewritten copies under the same file names as the originals.
const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "profiles";

using qm_testing::slurp;

// Parses text that is meant to be valid. A failure is recorded with EXPECT rather than ASSERT
// because ASSERT returns without a value and cannot be used in a function that returns one. The
// message is only streamed on failure, so error() is not touched when a profile was read.
AgentProfile read_ok(std::string_view text) {
  auto profile = AgentProfile::from_toml(text);
  EXPECT_TRUE(profile.has_value()) << profile.error();
  // After a failed read the caller gets a default record, so its own expectations still run
  // instead of dereferencing an empty result.
  return profile ? *profile : AgentProfile{};
}

TEST(ProfileReader, EmptyFileHasEveryFieldAbsent) {
  const AgentProfile p = read_ok("");
  EXPECT_EQ(p, AgentProfile{});
  // These are optionals, so the test is for presence, not content: a field that was present but
  // empty or false would also fail here.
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
  // Comparing the optional itself with false passes only if it holds a value; an empty optional
  // does not equal false. Writing EXPECT_FALSE(p.human) would accept the absent case instead.
  EXPECT_EQ(p.human, false);  // present and false, unlike absent
  EXPECT_EQ(p.capability, Capability::Implement);
  EXPECT_EQ(p.timeout_seconds, 600u);
  EXPECT_EQ(p.additional_writable_folders, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  // ASSERT stops the test here, since the lines below dereference permissions. The size checks
  // further down guard the indexing in the same way.
  ASSERT_TRUE(p.permissions);
  EXPECT_TRUE(p.permissions->web_search);
  EXPECT_EQ(p.permissions->desktop_apps, (std::vector<std::string>{"C:\\Program Files\\Editor\\editor.exe"}));
  ASSERT_EQ(p.permissions->plugins.size(), 2u);
  EXPECT_TRUE(p.permissions->plugins[1].actions.empty());
  ASSERT_EQ(p.permissions->connections.size(), 2u);
  // The two connections cover both transports. The order follows the fixture, so reordering its
  // entries breaks the indexes used here.
  const auto& http = p.permissions->connections[0];
  EXPECT_EQ(http.kind, common::permissions::ConnectionKind::Api);
  EXPECT_EQ(http.transport, common::permissions::Transport::Http);
  EXPECT_EQ(http.bearer_token_env_var, "TICKETS_TOKEN");
  const auto& local = p.permissions->connections[1];
  EXPECT_EQ(local.kind, common::permissions::ConnectionKind::Mcp);
  // The second connection is switched off in the record but still listed, so reading keeps
  // disabled entries rather than dropping them.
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
  // The vector comparison also fixes the order of the keys and their count. "Name" is in the list
  // although "name" was read as a field, which shows that key matching is case-sensitive.
  EXPECT_EQ(p.extra_keys,
            (std::vector<std::string>{"Name", "colour", "retries", "ratio", "tags", "when", "libary", "extra"}));
}

// Keeps apart a key written with an empty value and a key left out: the first gives an engaged
// optional holding nothing, the second an empty optional.
TEST(ProfileReader, EmptyArraysArePresentAndEmpty) {
  const AgentProfile with = read_ok(slurp(kFixtures / "arrays.toml"));
  ASSERT_TRUE(with.args);
  EXPECT_TRUE(with.args->empty());
  ASSERT_TRUE(with.permissions);
  // An engaged permissions value may equal the default record, so code that asks whether anything
  // is granted cannot rely on presence alone.
  EXPECT_EQ(*with.permissions, common::permissions::Permissions{});
  const AgentProfile without = read_ok("name = \"x\"");
  EXPECT_FALSE(without.args);
  EXPECT_FALSE(without.permissions);
}

TEST(ProfileReader, ValuesTheRulesRefuseStillRead) {
  // Each of these values is turned down by the rule checks or altered elsewhere, yet the reader
  // must hand it over unchanged. For example, max_turns = 0 reads as 0 here, while validate
  // answers that the budget must be between 1 and 1000.
  const AgentProfile p = read_ok("max_turns = 0\nbackend = \"Codex\"\nname = \"  padded  \"\n");
  EXPECT_EQ(p.max_turns, 0u);
  EXPECT_EQ(p.backend, "Codex");
  EXPECT_EQ(p.name, "  padded  ");  // texts are not trimmed
}

TEST(PermissionsReader, EmptyTablesReadAsTheDefaultRecord) {
  // The table header and the inline form are two TOML spellings of the same empty table and must
  // give the same record.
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
  // Counts the inputs actually tried, so that the test cannot pass with an emptied folder or a
  // wrong extension filter.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures / "bad")) {
    // The folder also holds the .error files, which are expected text and not input.
    if (entry.path().extension() != ".toml") continue;
    ++seen;
    // replace_extension changes the path in place, so it works on a copy; the entry's own path is
    // still needed for the read and the messages.
    const auto expected = slurp(fs::path(entry.path()).replace_extension(".error"));
    const auto result = AgentProfile::from_toml(slurp(entry.path()));
    // error() may only be read when there is no value, so an input that unexpectedly parses ends
    // the test here.
    ASSERT_FALSE(result.has_value()) << entry.path();
    EXPECT_EQ(result.error(), expected) << entry.path();
  }
  EXPECT_GE(seen, 30);
}

// The round-trip fixtures were written by tests/oracle/toml_roundtrip.py from the hand-written
// ones through Python's tomllib, in other TOML spellings (inline tables, escaped strings). The
// script is run again here so the checked-in files cannot drift from what it writes.
TEST(ProfileReader, CapabilityTakesTheFourWordsOrASingleKeyTable) {
  // The positions in the expected text follow from the prefix "capability = ", which is 13
  // characters long: the value starts at column 14. In "{implement = 1}" the brace is column 14,
  // the key starts at 15 and the 1 stands at 27, so the column shows whether the whole value, the
  // key or the inner value is blamed.
  struct Case {
    const char* value;
    const char* outcome;  // "ok N" with the mode's position, or the error text
  } cases[] = {
      {"\"discuss\"", "ok 0"},
      {"\"external\"", "ok 3"},
      {"{implement = {}}", "ok 2"},
      {"{inspect = []}", "ok 1"},
      {"\"Implement\"",
       "unknown variant `Implement`, expected one of `discuss`, `inspect`, `implement`, `external` for key "
       "`capability` at line 1 column 14"},
      {"\"\"", "unknown variant ``, expected one of `discuss`, `inspect`, `implement`, `external` for key "
             "`capability` at line 1 column 14"},
      {"{Inspect = []}", "unknown variant `Inspect`, expected one of `discuss`, `inspect`, `implement`, `external` "
                         "for key `capability` at line 1 column 15"},
      {"3", "wanted string or table for key `capability` at line 1 column 14"},
      {"true", "wanted string or table for key `capability` at line 1 column 14"},
      {"[]", "wanted string or table for key `capability` at line 1 column 14"},
      {"{}", "wanted exactly 1 element, found 0 elements for key `capability` at line 1 column 14"},
      {"{discuss = {}, inspect = {}}",
       "wanted exactly 1 element, more than 1 element for key `capability` at line 1 column 14"},
      {"{implement = 1}", "invalid type: integer `1`, expected enum Capability for key `capability` at line 1 column 27"},
      {"{implement = [1]}",
       "invalid type: sequence, expected enum Capability for key `capability` at line 1 column 27"},
  };
  for (const auto& c : cases) {
    // The value is pasted in unquoted, so a row must bring its own TOML quotes or braces.
    auto p = AgentProfile::from_toml(std::string("capability = ") + c.value);
    // Folds success and failure into one string. The number is the enumerator's position, so
    // reordering Capability breaks the "ok" rows: discuss is 0, inspect 1, implement 2 and
    // external 3. value() throws if the key was read but left no capability, which fails the test.
    const std::string got = p ? "ok " + std::to_string(static_cast<int>(p->capability.value())) : p.error();
    EXPECT_EQ(got, c.outcome) << c.value;
  }
  // With no key the field stays empty; the default is worked out by effective_capability and is
  // not stored by the reader.
  auto none = AgentProfile::from_toml("name = \"a\"");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->capability.has_value());
}

TEST(ProfileReader, TomllibRoundTripReadsToTheSameRecord) {
  // The process id in the name keeps test processes running at the same time on one machine from
  // writing into each other's output.
  const fs::path out = fs::temp_directory_path() / ("qm_roundtrip_" + std::to_string(::getpid()));
  const std::vector<std::string> names{"full.toml", "arrays.toml", "unknown_keys.toml", "empty.toml"};
  std::string command = "/usr/bin/python3 " + (fs::path(QM_SOURCE_DIR) / "tests/oracle/toml_roundtrip.py").string() +
                        " " + out.string();
  // The script takes the output folder first and then the inputs. It must write each result under
  // the input's own file name, because the loop below looks it up that way.
  for (const auto& name : names) command += " " + (kFixtures / name).string();
  // A non-zero status means the shell or the script failed, and the output files could not be
  // relied on, so the test stops before reading them.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const auto& name : names) {
    const auto written = slurp(out / name);
    // Compares text, while the record comparison below compares meaning. If only this one fails,
    // the spelling written by the script has changed and the checked-in copy needs to be
    // regenerated.
    EXPECT_EQ(written, slurp(kFixtures / "roundtrip" / name)) << name << " differs from the checked-in copy";
    const auto original = AgentProfile::from_toml(slurp(kFixtures / name));
    const auto again = AgentProfile::from_toml(written);
    // Both results are dereferenced next, so both must hold a record.
    ASSERT_TRUE(original && again) << name;
    EXPECT_EQ(*original, *again) << name;
  }
  fs::remove_all(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Profile rules.

namespace {

// Turns a rule result into text, so that a single string comparison covers success and the exact
// refusal.
std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

// One profile and its two expected outcomes, each either "ok" or the full error text. The label
// appears only in failure messages. An empty validate_run cannot be confused with an expected
// outcome, because success is spelled "ok".
struct RuleCase {
  std::string label;
  std::string toml;
  std::string validate;
  std::string validate_run = "";  // empty: same as validate
};

// Checks each row against both rule methods. A row whose TOML does not parse ends this function
// and skips the rows after it, but the calling test carries on, so cleanup placed after the call
// still runs.
void run_cases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    auto p = AgentProfile::from_toml(c.toml);
    ASSERT_TRUE(p) << c.label << ": " << p.error();
    EXPECT_EQ(outcome(p->validate()), c.validate) << c.label;
    EXPECT_EQ(outcome(p->validate_run()), c.validate_run.empty() ? c.validate : c.validate_run) << c.label;
  }
}

// Opens the [library] table and ends with a newline. Keys appended after it belong to that table,
// so profile keys such as backend or capability must come before it in a row; placed after it,
// they would be read as library keys.
const std::string kLibrary =
    "[library]\nschema_version = 1\nprofile_id = \"p1\"\nrevision = 1\ngroup_id = \"ops\"\n";

// The rows show which capability is used when none is given, and what it then demands. An empty
// profile counts as Codex with Inspect and so lacks a workdir, whereas the command "claude"
// derives Discuss and passes without one. The workdir only has to be non-blank; the folder need
// not exist.
TEST(ProfileRules, BackendsAndCapabilities) {
  // This is also the answer when an Ollama profile gives no capability: External is derived for
  // it, which these agents cannot use, so they have to state "discuss" themselves.
  const std::string ollama_capability =
      "Ollama agents have no file access: choose Conversation only access. File access needs Claude or Codex.";
  // Rows with a fourth string may be saved but not run. Ollama with a model but no connection
  // passes validate, and validate_run then asks for the connection. Human profiles skip the
  // command and workdir demands, yet a monthly limit is still refused: a human profile with the
  // command "ollama" does not count as a provider.
  run_cases({
      {"empty profile is Codex Inspect", "", "Inspect and Implement require an explicit working directory."},
      {"with a workdir, existing or not", "workdir = \"/no/such/folder\"", "ok"},
      {"blank workdir", "workdir = \"  \"", "Inspect and Implement require an explicit working directory."},
      {"claude derives Discuss", "backend = \"cli\"\ncommand = \"claude\"", "ok"},
      {"Windows path to Claude.EXE", "backend = \"cli\"\ncommand = 'C:\\Tools\\Claude.EXE'", "ok"},
      {"POSIX path to claude", "backend = \"cli\"\ncommand = \"/opt/bin/claude\"", "ok"},
      {"claude with trailing blank is another CLI", "backend = \"cli\"\ncommand = \"claude \"\ncapability = \"discuss\"",
       "For a generic CLI, use External: permissions are managed by that CLI."},
      {"claude-code is another CLI", "backend = \"cli\"\ncommand = \"claude-code\"", "ok"},
      {"other CLI derives External", "backend = \"cli\"\ncommand = \"/usr/bin/aider\"", "ok"},
      {"other CLI with inspect", "backend = \"cli\"\ncommand = \"/usr/bin/aider\"\ncapability = \"inspect\"",
       "For a generic CLI, use External: permissions are managed by that CLI."},
      {"cli without command", "backend = \"cli\"", "An external CLI requires a command."},
      {"cli with blank command", "backend = \"cli\"\ncommand = \" \\t\"", "An external CLI requires a command."},
      {"ollama without capability", "backend = \"cli\"\ncommand = \"ollama\"", ollama_capability},
      {"ollama without model", "backend = \"cli\"\ncommand = \"ollama\"\ncapability = \"discuss\"",
       "Enter the model this Ollama agent uses, without surrounding spaces."},
      {"ollama with padded model", "backend = \"cli\"\ncommand = \"ollama\"\ncapability = \"discuss\"\nmodel = \" m\"",
       "Enter the model this Ollama agent uses, without surrounding spaces."},
      {"ollama with model", "backend = \"cli\"\ncommand = \"ollama\"\ncapability = \"discuss\"\nmodel = \"llama3\"", "ok",
       "Choose a model provider connection for this Ollama agent."},
      {"anthropic with uppercase connection id",
       "backend = \"cli\"\ncommand = \"anthropic\"\ncapability = \"discuss\"\nmodel = \"m\"\n"
       "provider_connection_id = \"3F2B8C1E-9D4A-4B6E-8F00-1A2B3C4D5E6F\"",
       "This agent's model provider connection is not valid. Choose it again."},
      {"openai-compatible ready",
       "backend = \"cli\"\ncommand = \"openai_compatible\"\ncapability = \"discuss\"\nmodel = \"m\"\n"
       "provider_connection_id = \"3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6f\"\nmonthly_limit_usd = 20",
       "ok"},
      {"Ollama with a capital is another CLI", "backend = \"cli\"\ncommand = \"Ollama\"", "ok"},
      {"codex discuss", "capability = \"discuss\"",
       "Codex supports Inspect and Implement. Use Claude for a tool-free Discuss session."},
      {"codex external", "backend = \"codex\"\ncapability = \"external\"",
       "Codex supports Inspect and Implement. Use Claude for a tool-free Discuss session."},
      {"codex discuss as a supervised draft", "capability = \"discuss\"\n" + kLibrary + "work_mode = \"supervised_draft\"",
       "ok"},
      {"Codex with a capital", "backend = \"Codex\"", "Backend must be codex or cli."},
      {"unconfigured without library", "backend = \"unconfigured\"", "Backend must be codex or cli."},
      {"unconfigured with library", "backend = \"unconfigured\"\ncapability = \"inspect\"\n" + kLibrary +
       "work_mode = \"interactive\"", "ok", "Profile saved unconfigured. Choose a provider before running."},
      {"limit on codex", "workdir = \"/w\"\nmonthly_limit_usd = 5",
       "A monthly limit applies only to agents on Ollama, an OpenAI-compatible endpoint or the Anthropic API."},
      {"limit out of range",
       "backend = \"cli\"\ncommand = \"ollama\"\ncapability = \"discuss\"\nmodel = \"m\"\nmonthly_limit_usd = 0",
       "A monthly limit is an amount in US dollars above 0 and at most 1000000."},
      {"human needs nothing", "human = true", "ok"},
      {"human false is like absent", "human = false", "Inspect and Implement require an explicit working directory."},
      {"human cli needs no command", "human = true\nbackend = \"cli\"", "ok"},
      {"human with initial", "human = true\ninitial = \"hello\"", "Human profiles cannot generate an initial topic."},
      {"human ollama is not a provider", "human = true\nbackend = \"cli\"\ncommand = \"ollama\"\nmonthly_limit_usd = 3",
       "A monthly limit applies only to agents on Ollama, an OpenAI-compatible endpoint or the Anthropic API."},
  });
}

// Numeric limits are probed on both sides, for example turns 0 and 1001 refused, 1 and 1000
// accepted. For the address there are two messages: "mailto:a@b" parses but has the wrong scheme,
// while "not a url" does not parse at all.
TEST(ProfileRules, FieldChecks) {
  // Without a workdir these Codex profiles would be refused for that reason, and the "ok" rows
  // could not pass.
  const std::string ok_base = "workdir = \"/w\"\n";
  std::string name64;
  // This character takes three bytes in UTF-8, so 64 of them make 192 bytes. The accepted row
  // therefore proves that the limit counts characters; adding "x" makes 65 and is refused.
  for (int i = 0; i < 64; ++i) name64 += "名";
  // Channel text is trimmed before it is judged: tabs around "ops" pass, while a tab between "a"
  // and "b" is refused as not printable.
  run_cases({
      {"name of 64 characters", ok_base + "name = \"" + name64 + "\"", "ok"},
      {"name of 65 characters", ok_base + "name = \"" + name64 + "x\"", "Name must contain 1–64 characters."},
      {"name of blanks", ok_base + "name = \" \\t \"", "Name must contain 1–64 characters."},
      {"channel with a tab inside", ok_base + "channel = \"a\\tb\"", "Channel must contain 1–128 printable characters."},
      {"channel trimmed at both ends", ok_base + "channel = \" \\tops\\t \"", "ok"},
      {"channel of 129", ok_base + "channel = \"" + std::string(129, 'c') + "\"",
       "Channel must contain 1–128 printable characters."},
      {"role handle", ok_base + "role = \"re-view_2\"", "ok"},
      {"role with blank", ok_base + "role = \"re view\"", "Role must be a handle containing letters, numbers, '-' or '_'."},
      {"role accented", ok_base + "role = \"revisión\"", "Role must be a handle containing letters, numbers, '-' or '_'."},
      {"role of 65", ok_base + "role = \"" + std::string(65, 'r') + "\"",
       "Role must be a handle containing letters, numbers, '-' or '_'."},
      {"turns 1", ok_base + "max_turns = 1", "ok"},
      {"turns 1000", ok_base + "max_turns = 1000", "ok"},
      {"turns 0", ok_base + "max_turns = 0", "Conversation budget must be between 1 and 1000."},
      {"turns 1001", ok_base + "max_turns = 1001", "Conversation budget must be between 1 and 1000."},
      {"timeout 10", ok_base + "timeout_seconds = 10", "ok"},
      {"timeout 3600", ok_base + "timeout_seconds = 3600", "ok"},
      {"timeout 9", ok_base + "timeout_seconds = 9", "Turn timeout must be between 10 and 3600 seconds."},
      {"timeout 3601", ok_base + "timeout_seconds = 3601", "Turn timeout must be between 10 and 3600 seconds."},
      {"blank url", ok_base + "url = \"   \"", "ok"},
      {"http url", ok_base + "url = \"http://127.0.0.1:3000/ws\"",
       "Use a ws:// or wss:// server URL without a username, password, or fragment."},
      {"url with user", ok_base + "url = \"ws://me@host/ws\"",
       "Use a ws:// or wss:// server URL without a username, password, or fragment."},
      {"url with empty fragment", ok_base + "url = \"ws://host/ws#\"",
       "Use a ws:// or wss:// server URL without a username, password, or fragment."},
      {"mailto url", ok_base + "url = \"mailto:a@b\"",
       "Use a ws:// or wss:// server URL without a username, password, or fragment."},
      {"not a url", ok_base + "url = \"not a url\"", "Server URL must be a valid ws:// or wss:// address."},
      // Step order: the name is checked before the turn budget and the address.
      {"name before turns", ok_base + "name = \"\"\nmax_turns = 0\nurl = \"x\"", "Name must contain 1–64 characters."},
  });
}

// Many rows break more than one rule, and the expected text shows which check comes first.
// Enabling desktop_app_control without a workdir reports the missing application, so permissions
// are checked before the workdir. A human draft with a bad work mode reports the metadata, so that
// comes before the drafting grants.
TEST(ProfileRules, PermissionsAndLibrarySteps) {
  // Has to end a row, or be followed only by library keys, because it leaves the [library] table
  // open.
  const std::string draft = kLibrary + "work_mode = \"supervised_draft\"\n";
  // Covers more than explicit grants: a draft that asks for Inspect, or one marked human, gets the
  // same answer.
  const std::string draft_grants =
      "Library drafting profiles cannot inherit file, shell, web or connector grants. Use an explicitly authorized "
      "existing workflow for those actions.";
  // Shared by three kinds of profile that cannot hold extra grants: human, another CLI, and Claude
  // left at its derived Discuss.
  const std::string extra =
      "Extra permissions require a Codex or Claude profile with file access; Human, Discuss and Other CLI cannot use "
      "these settings.";
  // Provider agents follow their own path: Ollama with Discuss and visible_browser passes,
  // although Claude with Discuss and the same grant is refused. Command network is the narrowest
  // grant: Codex with Implement gets it, while Codex with the derived Inspect and Claude with
  // Implement do not. Archived and deleted profiles can still be saved, and only the run check
  // turns them down.
  run_cases({
      {"draft with active grants", "backend = \"cli\"\ncommand = \"claude\"\npermissions = { visible_browser = true }\n" + draft,
       draft_grants},
      {"draft with inspect", "backend = \"cli\"\ncommand = \"claude\"\ncapability = \"inspect\"\n" + draft, draft_grants},
      {"draft human", "human = true\n" + draft, draft_grants},
      {"draft with bad metadata before grants", "human = true\n" + kLibrary + "work_mode = \"drafting\"\n",
       "Saved profile work mode is invalid."},
      {"claude draft", "backend = \"cli\"\ncommand = \"claude\"\n" + draft, "ok"},
      {"other CLI draft", "backend = \"cli\"\ncommand = \"/bin/aider\"\n" + draft, "ok",
       "This external CLI has no supported tool-free drafting contract. Save the profile or choose a supported provider."},
      {"archived", "backend = \"cli\"\ncommand = \"claude\"\n" + kLibrary + "work_mode = \"interactive\"\narchived = true\n",
       "ok", "This profile is archived or retired; its execution authority is revoked."},
      {"deleted", "backend = \"cli\"\ncommand = \"claude\"\n" + kLibrary + "work_mode = \"interactive\"\ndeleted = true\n",
       "ok", "This profile is archived or retired; its execution authority is revoked."},
      {"bad permissions first", "permissions = { desktop_app_control = true }",
       "Choose at least one approved desktop application before enabling desktop access."},
      {"provider with web search",
       "backend = \"cli\"\ncommand = \"anthropic\"\npermissions = { web_search = true }",
       "Anthropic API agents can use browser control, approved Windows apps, desktop screenshots and plugins. Web "
       "search, command network and custom tool connections need Claude or Codex."},
      {"provider with browser skips the other checks",
       "backend = \"cli\"\ncommand = \"ollama\"\ncapability = \"discuss\"\nmodel = \"m\"\n"
       "provider_connection_id = \"3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6f\"\npermissions = { visible_browser = true }",
       "ok"},
      {"human with grant", "human = true\npermissions = { visible_browser = true }", extra},
      {"other CLI with grant", "backend = \"cli\"\ncommand = \"aider\"\npermissions = { visible_browser = true }", extra},
      {"claude discuss with grant", "backend = \"cli\"\ncommand = \"claude\"\npermissions = { visible_browser = true }",
       extra},
      {"claude inspect with grant",
       "backend = \"cli\"\ncommand = \"claude\"\ncapability = \"inspect\"\nworkdir = \"/w\"\n"
       "permissions = { visible_browser = true }",
       "ok"},
      {"command network on derived inspect", "workdir = \"/w\"\npermissions = { command_network = true }",
       "Command network access requires Codex with Read & write access."},
      {"command network on claude",
       "backend = \"cli\"\ncommand = \"claude\"\ncapability = \"implement\"\nworkdir = \"/w\"\n"
       "permissions = { command_network = true }",
       "Command network access requires Codex with Read & write access."},
      {"command network on codex implement",
       "capability = \"implement\"\nworkdir = \"/w\"\npermissions = { command_network = true }", "ok"},
  });
}

TEST(ProfileRules, AdditionalFolders) {
  const fs::path root = fs::temp_directory_path() / ("qm_folders_" + std::to_string(::getpid()));
  fs::create_directories(root / "real");
  // Also needed for the dot-dot row: the system resolves "other/../real" only if "other" exists.
  fs::create_directories(root / "other");
  // A second name for the same directory, used to show that duplicates are found by the folder
  // reached and not by comparing text.
  fs::create_symlink(root / "real", root / "link");
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // rules look at it.
  std::ofstream(root / "file.txt") << "x";
  const std::string real = (root / "real").string();
  // Codex with Implement and a workdir, the simplest profile allowed to have additional folders.
  // It ends with a newline so the folder list can follow as another top-level key.
  const std::string writer = "capability = \"implement\"\nworkdir = \"/w\"\n";
  // Builds the TOML array, for example additional_writable_folders = ['a', 'b']. Single quotes
  // make literal strings in which backslashes stay as they are; a path containing a single quote
  // would end the string early.
  auto folders = [](std::vector<std::string> list) {
    std::string out = "additional_writable_folders = [";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", '" : "'") + list[i] + "'";
    return out + "]\n";
  };
  // One more than the limit of 16. The entries are also relative and identical, so getting the
  // count message proves that the count is checked before any single folder.
  std::vector<std::string> seventeen(17, "not even absolute");
  const std::string needs_writer =
      "Additional project folders require an interactive Codex or Claude profile with Read & write access.";
  // Refusals quote the folder as the profile wrote it, not the resolved path. For [real, link] the
  // message names link, the later entry. A trailing blank is kept as part of the name, so the
  // padded path points to a folder that does not exist.
  run_cases({
      {"two real folders", writer + folders({real, (root / "other").string()}), "ok"},
      {"seventeen before any folder is looked at", writer + folders(seventeen),
       "Choose at most 16 additional project folders."},
      {"derived inspect never qualifies", "workdir = \"/w\"\n" + folders({real}), needs_writer},
      {"claude implement qualifies",
       "backend = \"cli\"\ncommand = \"claude\"\ncapability = \"implement\"\nworkdir = \"/w\"\n" + folders({real}), "ok"},
      {"other CLI does not", "backend = \"cli\"\ncommand = \"aider\"\ncapability = \"implement\"\n" + folders({real}),
       needs_writer},
      {"human does not", "human = true\ncapability = \"implement\"\n" + folders({real}), needs_writer},
      {"relative", writer + folders({"real"}), "Additional project folder 'real' must be an existing absolute directory."},
      {"padded", writer + folders({real + " "}),
       "Additional project folder '" + real + " ' must be an existing absolute directory."},
      {"a file", writer + folders({(root / "file.txt").string()}),
       "Additional project folder '" + (root / "file.txt").string() + "' must be an existing absolute directory."},
      {"missing", writer + folders({(root / "gone").string()}),
       "Additional project folder '" + (root / "gone").string() + "' must be an existing absolute directory."},
      {"same directory through a link", writer + folders({real, (root / "link").string()}),
       "Additional project folder '" + (root / "link").string() + "' is listed more than once."},
      {"same directory through dot-dot", writer + folders({real, (root / "other" / ".." / "real").string()}),
       "Additional project folder '" + (root / "other" / ".." / "real").string() + "' is listed more than once."},
  });
  // remove_all deletes the symlink itself and does not follow it.
  fs::remove_all(root);
}

TEST(ProfileQuestions, EffectiveCapabilityAndProvider) {
  // value() throws if the text does not parse, so a typing mistake in a literal fails the test
  // instead of giving a default profile.
  auto read = [](std::string_view text) { return AgentProfile::from_toml(text).value(); };
  EXPECT_EQ(read("").effective_capability(), Capability::Inspect);
  EXPECT_EQ(read("backend = \"codex\"").effective_capability(), Capability::Inspect);
  EXPECT_EQ(read("backend = \"cli\"\ncommand = \"claude.cmd\"").effective_capability(), Capability::Discuss);
  EXPECT_EQ(read("backend = \"cli\"\ncommand = \"ollama\"").effective_capability(), Capability::External);
  // A human profile is not special here: a cli backend without a command derives External like
  // another CLI would.
  EXPECT_EQ(read("human = true\nbackend = \"cli\"").effective_capability(), Capability::External);
  // A stated capability is returned as it is; backend and command matter only when it is absent.
  EXPECT_EQ(read("capability = \"implement\"\nbackend = \"cli\"").effective_capability(), Capability::Implement);
  EXPECT_TRUE(read("command = \"claude\"").is_claude());  // the backend is not consulted
  EXPECT_FALSE(read("command = \"claude \"").is_claude());
  // The program name is taken after the last backslash, compared without regard to case and
  // accepted with a script extension. Blanks are not trimmed, which is why "claude " fails above.
  EXPECT_TRUE(read("command = 'D:\\x\\CLAUDE.BAT'").is_claude());
  // Unlike is_claude, this question needs the cli backend to be stated, and the human flag rules
  // it out as well.
  EXPECT_FALSE(read("command = \"ollama\"").is_http_provider());  // backend absent
  EXPECT_FALSE(read("backend = \"cli\"\ncommand = \"ollama\"\nhuman = true").is_http_provider());
  EXPECT_EQ(read("backend = \"cli\"\ncommand = \"openai_compatible\"").http_provider(),
            common::model_provider::ProviderKind::OpenaiCompatible);
}

TEST(ServerUrl, NormalizeAndDefault) {
  EXPECT_EQ(common::profile::default_url(), "ws://127.0.0.1:3000/ws");
  // Compares addresses, not text: both calls must return a reference to the same stored string, so
  // callers may hold on to it.
  EXPECT_EQ(&common::profile::default_url(), &common::profile::default_url());
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "ws://127.0.0.1:3000/ws"},
      {" \t ", "ws://127.0.0.1:3000/ws"},
      {"ws://localhost:3000", "ws://localhost:3000/ws"},
      {"ws://localhost:3000/", "ws://localhost:3000/ws"},
      {" ws://LOCALHOST:80 ", "ws://localhost/ws"},
      {"WSS://Chat.Example.Test:443/room/?a=1", "wss://chat.example.test/room/?a=1"},
      {"wss://chat.example.test/custom?x", "wss://chat.example.test/custom?x"},
      {"ws://[::1]:3000", "ws://[::1]:3000/ws"},
      {"ws://h/?q", "ws://h/ws?q"},
      {"ws://u:p@h/", "Use a ws:// or wss:// server URL without a username, password, or fragment."},
      {"ws://:p@h/", "Use a ws:// or wss:// server URL without a username, password, or fragment."},
      {"https://h/", "Use a ws:// or wss:// server URL without a username, password, or fragment."},
      {"ws://h:99999/", "Server URL must be a valid ws:// or wss:// address."},
      {"ws//missing-colon", "Server URL must be a valid ws:// or wss:// address."},
  };
  for (const auto& c : cases) {
    auto r = common::profile::normalize_url(c.in);
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
}

}  // namespace

namespace {

// Only library profiles build their snapshot while they are validated, so an oversized legacy
// persona passes `validate` and is refused when the snapshot is built for a run.
TEST(ProfileRules, LegacyPersonaSizeIsCheckedByTheSnapshotOnly) {
  AgentProfile p;
  // An empty backend derives Inspect, which needs a workdir; with it set, the long persona is the
  // only thing left to object to.
  p.workdir = "/w";
  p.persona = std::string(16'001, 'p');
  EXPECT_TRUE(p.validate());
  // The size is refused rather than cut, so a run cannot start with part of its instructions
  // missing.
  EXPECT_EQ(common::profile_library::snapshot(p).error(),
            "Resolved role instructions are too long; simplify them instead of silently truncating boundaries");
}

}  // namespace
