/*
 * Pins down the permissions record in three groups: reading it from TOML, the validation rules
 * with the questions asked of a record, and the JSON form. Rule tests mostly take a record that
 * passes, change one thing and compare the exact sentence, so the wording and the precedence
 * between faults are part of the contract. The helpers `with_connections`, `local`, `http` and
 * `validate_text` serve those tests, while the reader tests go through `from_toml` and leave
 * `validate` out. One test changes the process environment, which all tests in the same run share.
 */
#include "common/permissions.h"

#include <gtest/gtest.h>
#include <fmt/format.h>


namespace {

using common::permissions::ConnectionKind;
using common::permissions::McpConnection;
using common::permissions::Permissions;
using common::permissions::Transport;

// The expected record comes from the struct's own default member initialisers, so the comparison
// covers all fields at once. The two checks at the end fix the defaults for kind and transport
// themselves; without them a changed default would alter both sides alike and pass unnoticed.
TEST(PermissionsReader, ConnectionWithOnlyANameIsADisabledLocalMcpConnection) {
  auto p = Permissions::from_toml("[[connections]]\nname = \"only\"\n");
  // The message after `<<` is evaluated only when the assertion fails, so `error()` is not read
  // from a result that holds a value. ASSERT also leaves the test before `p->` could reach into a
  // failed result.
  ASSERT_TRUE(p) << p.error();
  McpConnection expected;
  expected.name = "only";
  ASSERT_EQ(p->connections.size(), 1u);
  EXPECT_EQ(p->connections[0], expected);
  EXPECT_EQ(expected.kind, ConnectionKind::Mcp);
  EXPECT_EQ(expected.transport, Transport::Stdio);
}

// Elements fill the fields in declaration order: `pos` goes to name, `email` to kind, `true` to
// enabled and `http` to transport. The remaining six fields keep their defaults; `allowed_tools`,
// the last of them, is checked as a sample.
TEST(PermissionsReader, ArrayFormIsReadPositionallyWithDefaultsAtTheEnd) {
  auto p = Permissions::from_toml(
      "connections = [[\"pos\", \"email\", true, \"http\"]]\nplugins = [[\"notes\", [\"read\"]]]\n");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->connections.size(), 1u);
  EXPECT_EQ(p->connections[0].name, "pos");
  EXPECT_EQ(p->connections[0].kind, ConnectionKind::Email);
  EXPECT_TRUE(p->connections[0].enabled);
  EXPECT_EQ(p->connections[0].transport, Transport::Http);
  EXPECT_TRUE(p->connections[0].allowed_tools.empty());
  ASSERT_EQ(p->plugins.size(), 1u);
  EXPECT_EQ(p->plugins[0].actions, std::vector<std::string>{"read"});

  // Eleven elements meet ten fields, and the surplus `1` must be an error rather than be dropped.
  // Column 16 is the inner `[`, because `connections = [` takes up the first 15 columns.
  auto too_long = Permissions::from_toml("connections = [[\"a\", \"mcp\", false, \"stdio\", \"c\", [], [], \"u\", \"t\", [], 1]]");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(),
            "invalid length 11, expected struct McpConnection with 10 elements for key `connections` at line 1 column 16");
}

// An enum value may also be written as a table whose single key is the word and whose content is
// an empty table.
TEST(PermissionsReader, EnumValuesAsSingleKeyTables) {
  auto ok = Permissions::from_toml("[[connections]]\nname = \"t\"\ntransport = { http = {} }\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->connections[0].transport, Transport::Http);
  // The rows fail at different levels: the number of keys, an unknown word, content that is not an
  // empty table, and a value that is neither string nor table.
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"{}", "wanted exactly 1 element, found 0 elements"},
      {"{ http = {}, stdio = {} }", "wanted exactly 1 element, more than 1 element"},
      {"{ https = {} }", "unknown variant `https`, expected `stdio` or `http`"},
      {"{ http = 1 }", "invalid type: integer `1`, expected enum Transport"},
      {"true", "wanted string or table"},
  };
  for (const auto& c : cases) {
    // The connection has no name here, yet the expected texts are about `transport`, so the bad
    // value must be reported ahead of the missing field.
    auto p = Permissions::from_toml(std::string("[[connections]]\ntransport = ") + c.value + "\n");
    ASSERT_FALSE(p) << c.value;
    // Only the start is compared, because the reader's errors go on to give the line and column.
    EXPECT_TRUE(p.error().starts_with(c.error)) << c.value << " -> " << p.error();
  }
}

// The list follows the declaration order of the struct, not the alphabet, so reordering or adding
// a field changes this text.
TEST(PermissionsReader, UnknownKeyListsTheTenKeysInFieldOrder) {
  auto p = Permissions::from_toml("browser = true\n");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "unknown field `browser`, expected one of `web_search`, `command_network`, `visible_browser`, "
            "`desktop_app_launch`, `desktop_app_inspect`, `desktop_app_control`, `desktop_apps`, "
            "`desktop_screenshot`, `plugins`, `connections` at line 1 column 1");
}

// Reading and judging are separate steps. Both paths would fail `validate`, one for being relative
// and the other for carrying an argument, but `from_toml` hands them on as written.
TEST(PermissionsReader, PathsAreReadUnchanged) {
  auto p = Permissions::from_toml("desktop_apps = [\"relative.exe\", \"/x/app.exe --flag\"]\n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->desktop_apps, (std::vector<std::string>{"relative.exe", "/x/app.exe --flag"}));
}

}  // namespace

namespace {

Permissions with_connections(std::vector<McpConnection> connections) {
  Permissions p;
  p.connections = std::move(connections);
  return p;
}

// Makes a local connection that passes the rules as long as its name does: it has a command and
// one listed tool, both needed once it is enabled. A test then spoils a single field, so the
// sentence it gets comes from that field.
McpConnection local(std::string name, bool enabled = true) {
  McpConnection c;
  c.name = std::move(name);
  c.enabled = enabled;
  c.command = "/usr/bin/tool";
  c.allowed_tools = {"search"};
  return c;
}

// Counterpart of `local` for an HTTP endpoint. The address is optional so that a test can leave it
// out, and `command` stays unset because the rules refuse local fields on an HTTP connection.
McpConnection http(std::string name, std::optional<std::string> url, bool enabled = true) {
  McpConnection c;
  c.name = std::move(name);
  c.enabled = enabled;
  c.transport = Transport::Http;
  c.url = std::move(url);
  c.allowed_tools = {"search"};
  return c;
}

// Folds success and failure into one string, so a table row can hold either `ok` or the exact
// sentence in the same column.
std::string validate_text(const Permissions& p) {
  auto result = p.validate();
  return result ? std::string("ok") : result.error();
}

TEST(PermissionRules, DefaultRecordGrantsNothing) {
  const Permissions p;
  EXPECT_EQ(validate_text(p), "ok");
  EXPECT_FALSE(p.active());
  EXPECT_FALSE(p.cli_only());
  EXPECT_TRUE(p.reserved_names().empty());
  EXPECT_TRUE(p.credential_variables().empty());
  EXPECT_TRUE(p.runtime_errors().empty());
}

TEST(PermissionRules, DesktopApplications) {
  const std::string bad = "Approved desktop applications must be unique absolute .exe paths, without arguments.";
  // With inspect on, an empty list is refused, but a screenshot alone needs no application. The
  // extension may be in capitals, and two paths that differ only in case, or in slash against
  // backslash, are refused together. The last two rows sit at the length limit: 1 + 2044 + 4 =
  // 2049 bytes fails, 1 + 2043 + 4 = 2048 bytes passes.
  struct Case {
    std::vector<std::string> apps;
    bool inspect;
    bool screenshot;
    std::string expected;
  } cases[] = {
      {{}, true, false, "Choose at least one approved desktop application before enabling desktop access."},
      {{}, false, true, "ok"},
      {{"/apps/Editor.EXE"}, true, false, "ok"},
      {{"/apps/editor.exe", "/APPS/EDITOR.exe"}, true, false, bad},
      {{"/apps/editor.exe", "/apps\\editor.exe"}, true, false, bad},
      {{"/apps/editor.exe "}, true, false, bad},
      {{"/apps/editor.exe --safe"}, true, false, bad},
      {{"apps/editor.exe"}, true, false, bad},
      {{"/apps/.exe"}, true, false, bad},
      {{"/apps/editor.exex"}, true, false, bad},
      {{"/apps/ed\titor.exe"}, true, false, bad},
      {{"/APPS/ÉDIT.exe", "/apps/édit.exe"}, true, false, bad},  // full Unicode lowercasing
      {{"/" + std::string(2044, 'a') + ".exe"}, true, false, bad},
      {{"/" + std::string(2043, 'a') + ".exe"}, true, false, "ok"},
  };
  for (const auto& c : cases) {
    Permissions p;
    p.desktop_apps = c.apps;
    p.desktop_app_inspect = c.inspect;
    p.desktop_screenshot = c.screenshot;
    EXPECT_EQ(validate_text(p), c.expected) << (c.apps.empty() ? "(none)" : c.apps[0]);
  }
  Permissions seventeen;
  // These paths are neither absolute nor `.exe`, so getting the count sentence shows that the
  // number is checked before the paths themselves.
  for (int i = 0; i < 17; ++i) seventeen.desktop_apps.push_back("bad path " + std::to_string(i));
  EXPECT_EQ(validate_text(seventeen), "Approve at most 16 desktop applications per profile.");
  Permissions sixteen;
  for (int i = 0; i < 16; ++i) sixteen.desktop_apps.push_back("/apps/app" + std::to_string(i) + ".exe");
  EXPECT_EQ(validate_text(sixteen), "ok");
}

TEST(PermissionRules, PluginGrants) {
  const std::string bad = "Plugins must be unique installed plugin ids, each with at most 64 action ids.";
  auto grant = [](std::string id, std::vector<std::string> actions = {}) {
    return common::permissions::PluginAccess{std::move(id), std::move(actions)};
  };
  // One byte decides the first two rows: `p` plus 159 makes 160 and passes, one more fails. Plugin
  // ids must be unique, but a repeated action such as `read` is allowed. An empty action list is a
  // valid grant, whereas an empty action id is not.
  struct Case {
    std::vector<common::permissions::PluginAccess> plugins;
    std::string expected;
  } cases[] = {
      {{grant("p" + std::string(159, 'x'))}, "ok"},
      {{grant("p" + std::string(160, 'x'))}, bad},
      {{grant("Notes")}, bad},
      {{grant("1notes")}, bad},
      {{grant("notes.v2_beta-1", {"read", "read"})}, "ok"},
      {{grant("notes"), grant("notes")}, bad},
      {{grant("notes", {"Read"})}, bad},
      {{grant("notes", {""})}, bad},
      {{grant("notes", std::vector<std::string>(65, "read"))}, bad},
      {{grant("notes", std::vector<std::string>(64, "read"))}, "ok"},
  };
  for (const auto& c : cases) {
    Permissions p;
    p.plugins = c.plugins;
    EXPECT_EQ(validate_text(p), c.expected) << c.plugins[0].plugin;
  }
  Permissions seventeen;
  // The ids p0 to p16 are valid and distinct, which leaves the count as the sole fault.
  for (int i = 0; i < 17; ++i) seventeen.plugins.push_back(grant("p" + std::to_string(i)));
  EXPECT_EQ(validate_text(seventeen), "A profile can use at most 16 plugins.");

  // Without entries the grant covers any action. With entries the match is exact, so neither
  // another case (`Read`) nor a prefix (`rea`) gets through.
  EXPECT_TRUE(grant("notes").allows("anything"));
  EXPECT_TRUE(grant("notes", {"read"}).allows("read"));
  EXPECT_FALSE(grant("notes", {"read"}).allows("Read"));
  EXPECT_FALSE(grant("notes", {"read"}).allows("rea"));
}

TEST(PermissionRules, ConnectionCountsComeBeforeAnyConnection) {
  // All 101 copies share an empty name, which would be a fault of its own, so the total is judged
  // first. They are disabled, so this limit counts disabled connections too.
  std::vector<McpConnection> many(101, local("", false));
  EXPECT_EQ(validate_text(with_connections(many)), "A profile can have at most 100 legacy MCP adapters.");
  std::vector<McpConnection> enabled;
  // The faulty name stands first and the 16 valid ones bring the enabled total to 17. The sentence
  // about the count must still win over the one about the name.
  enabled.push_back(local("bad name!"));
  for (int i = 0; i < 16; ++i) enabled.push_back(local(fmt::format("c{}", i)));
  EXPECT_EQ(validate_text(with_connections(enabled)), "A profile can enable at most 16 legacy MCP adapters at once.");
}

TEST(PermissionRules, ConnectionSentences) {
  // Applies one change to a fresh connection that would otherwise pass, so the rows below do not
  // affect one another.
  auto named = [](std::string name, auto change) {
    McpConnection c = local(std::move(name));
    change(c);
    return c;
  };
  // One sentence serves several faults: a duplicate, an empty name, a name of 65 bytes and a
  // forbidden character. A double `_` consists of permitted characters and therefore has its own
  // sentence.
  const std::string bad_name = "Connection names must be unique handles of 1–64 letters, numbers, '-' or '_'.";
  struct Case {
    std::string label;
    Permissions permissions;
    std::string expected;
  };
  // Reserved names are compared without regard to case, and the sentence prints the reserved
  // spelling rather than the author's. The switch matters: the row with the same name and no
  // switch expects `ok`.
  Permissions browser = with_connections({local("Quillmarsh_Browser")});
  browser.visible_browser = true;
  Permissions desktop = with_connections({local("QUILLMARSH_DESKTOP")});
  desktop.desktop_app_control = true;
  // An approved application is listed so that the rule about desktop access without one cannot be
  // the first fault.
  desktop.desktop_apps = {"/apps/a.exe"};
  Permissions plugins = with_connections({local("quillmarsh_plugins")});
  plugins.plugins = {{"notes", {}}};
  // Many rows pair a fault with a near miss. An empty tool list or a missing command is a fault
  // only once the connection is enabled, hence the disabled versions that expect `ok`. The 65
  // tools and the 129-byte variable name are one above the limits of 64 and 128. An empty argument
  // passes, a line break inside one does not.
  std::vector<Case> cases{
      {"reserved while the browser is on", browser,
       "Connection name 'quillmarsh_browser' is reserved for a built-in tool this profile enables."},
      {"reserved while a desktop switch is on", desktop,
       "Connection name 'quillmarsh_desktop' is reserved for a built-in tool this profile enables."},
      {"reserved while plugins are granted", plugins,
       "Connection name 'quillmarsh_plugins' is reserved for a built-in tool this profile enables."},
      {"free while its tool is off", with_connections({local("quillmarsh_browser")}), "ok"},
      {"duplicate ignoring case", with_connections({local("Tickets"), local("tickets")}), bad_name},
      {"65 bytes", with_connections({local(std::string(65, 'n'))}), bad_name},
      {"64 bytes", with_connections({local(std::string(64, 'n'))}), "ok"},
      {"empty", with_connections({local("")}), bad_name},
      {"dot", with_connections({local("a.b")}), bad_name},
      {"double low line", with_connections({local("a__b")}), "Connection 'a__b': names cannot contain '__'."},
      {"no tools while enabled",
       with_connections({named("t", [](McpConnection& c) { c.allowed_tools.clear(); })}),
       "Connection 't': list 1–64 exact tool names; wildcards are not allowed."},
      {"no tools while disabled",
       with_connections({named("t", [](McpConnection& c) { c.allowed_tools.clear(); c.enabled = false; })}), "ok"},
      {"wildcard tool", with_connections({named("t", [](McpConnection& c) { c.allowed_tools = {"*"}; })}),
       "Connection 't': list 1–64 exact tool names; wildcards are not allowed."},
      {"65 tools",
       with_connections({named("t", [](McpConnection& c) { c.allowed_tools = std::vector<std::string>(65, "x"); })}),
       "Connection 't': list 1–64 exact tool names; wildcards are not allowed."},
      {"env name with digit first", with_connections({named("t", [](McpConnection& c) { c.env_vars = {"1KEY"}; })}),
       "Connection 't': credentials must be environment-variable names, not values."},
      {"env name with hyphen", with_connections({named("t", [](McpConnection& c) { c.env_vars = {"API-KEY"}; })}),
       "Connection 't': credentials must be environment-variable names, not values."},
      {"env name with low line first", with_connections({named("t", [](McpConnection& c) { c.env_vars = {"_KEY"}; })}),
       "ok"},
      {"env name of 129 bytes",
       with_connections({named("t", [](McpConnection& c) { c.env_vars = {std::string(129, 'K')}; })}),
       "Connection 't': credentials must be environment-variable names, not values."},
      {"argument with control",
       with_connections({named("t", [](McpConnection& c) { c.args = {"a\nb"}; })}),
       "Connection 't': command or arguments are too long or contain control characters."},
      {"empty argument", with_connections({named("t", [](McpConnection& c) { c.args = {""}; })}), "ok"},
      {"command of 2049 bytes",
       with_connections({named("t", [](McpConnection& c) { c.command = std::string(2049, 'c'); })}),
       "Connection 't': command or arguments are too long or contain control characters."},
      {"local with token variable",
       with_connections({named("t", [](McpConnection& c) { c.bearer_token_env_var = "TOKEN"; })}),
       "Connection 't': local MCP uses a command and environment variables, not an HTTP URL or token field."},
      {"local with blank command",
       with_connections({named("t", [](McpConnection& c) { c.command = " \u00a0\u3000"; })}),  // blanks, no control character
       "Connection 't': a local MCP command is required."},
      {"disabled local without command",
       with_connections({named("t", [](McpConnection& c) { c.command.reset(); c.enabled = false; })}), "ok"},
      {"kind is not examined",
       with_connections({named("t", [](McpConnection& c) { c.kind = common::permissions::ConnectionKind::Email; })}),
       "ok"},
  };
  // The label tells apart rows that expect the same sentence.
  for (const auto& c : cases) EXPECT_EQ(validate_text(c.permissions), c.expected) << c.label;
}

TEST(PermissionRules, HttpConnections) {
  const std::string insecure =
      "Connection 'h': use HTTPS (or HTTP on localhost), without credentials, query parameters or a fragment.";
  struct Case {
    std::optional<std::string> url;
    std::string expected;
  } cases[] = {
      {"http://localhost:8080/mcp", "ok"},
      {"http://127.0.0.1:8080/mcp", "ok"},
      {"http://[::1]:9000", "ok"},
      {"http://LOCALHOST:8080", "ok"},
      {"http://127.0.0.2:8080", insecure},
      {"http://10.0.0.1/", insecure},
      {"https://tools.example.test/mcp", "ok"},
      {"https://user@tools.example.test/", insecure},
      {"https://user:pw@tools.example.test/", insecure},
      {"https://tools.example.test/?", insecure},
      {"https://tools.example.test/?a=1", insecure},
      {"https://tools.example.test/#", insecure},
      {"ftp://tools.example.test/", insecure},
      {"mailto:ops@example.test", insecure},
      {"not a url", "Connection 'h': enter a valid MCP URL."},
      {"https://h.example.test/" + std::string(2030, 'p'), insecure},
      {std::nullopt, "Connection 'h': an HTTP MCP URL is required."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_text(with_connections({http("h", c.url)})), c.expected) << c.url.value_or("(absent)");
  }
  // A disabled connection may lack its address, so a half-filled entry does not make the whole
  // record invalid.
  EXPECT_EQ(validate_text(with_connections({http("h", std::nullopt, false)})), "ok");
  McpConnection with_command = http("h", "https://tools.example.test/");
  // `env_vars` is for local programs; an HTTP connection names its credential in
  // `bearer_token_env_var`. The address is valid, so the mix of fields is the fault.
  with_command.env_vars = {"KEY"};
  EXPECT_EQ(validate_text(with_connections({with_command})),
            "Connection 'h': HTTP MCP uses a URL and optional bearer-token variable, not a local command.");
}

TEST(PermissionRules, GrantQuestions) {
  // Approving an application without turning on a switch does not make the record active.
  Permissions apps_only;
  apps_only.desktop_apps = {"/apps/a.exe"};
  EXPECT_FALSE(apps_only.active());
  Permissions plugins_only;
  // Plugins and the visible browser make a record active without tying it to a command-line agent.
  // Web search and an enabled connection, further down, do tie it.
  plugins_only.plugins = {{"notes", {}}};
  EXPECT_TRUE(plugins_only.active());
  EXPECT_FALSE(plugins_only.cli_only());
  Permissions browser;
  browser.visible_browser = true;
  EXPECT_TRUE(browser.active());
  EXPECT_FALSE(browser.cli_only());
  EXPECT_EQ(browser.reserved_names(), std::vector<std::string_view>{"quillmarsh_browser"});
  Permissions disabled = with_connections({local("t", false)});
  EXPECT_FALSE(disabled.active());
  EXPECT_FALSE(disabled.cli_only());
  Permissions enabled = with_connections({local("t")});
  EXPECT_TRUE(enabled.active());
  EXPECT_TRUE(enabled.cli_only());
  Permissions search;
  search.web_search = true;
  EXPECT_TRUE(search.cli_only());

  Permissions all;
  // The launch switch alone is enough to reserve the desktop name. The comparison also fixes the
  // order: browser, desktop, screenshot, plugins.
  all.visible_browser = all.desktop_app_launch = all.desktop_screenshot = true;
  all.plugins = {{"notes", {}}};
  EXPECT_EQ(all.reserved_names(), (std::vector<std::string_view>{"quillmarsh_browser", "quillmarsh_desktop",
                                                                  "quillmarsh_screenshot", "quillmarsh_plugins"}));
}

TEST(PermissionRules, CredentialVariablesAndRuntimeErrors) {
  McpConnection first = local("first");
  first.env_vars = {"QM_TEST_A", "QM_TEST_B"};
  McpConnection token = http("second", "https://tools.example.test/");
  token.bearer_token_env_var = "QM_TEST_T";
  McpConnection off = local("off", false);
  off.env_vars = {"QM_TEST_OFF"};
  McpConnection third = local("third");
  // `QM_TEST_A` is named a second time here, and the list must keep the repeat. The variable of
  // the disabled `off` must not appear.
  third.env_vars = {"QM_TEST_C", "QM_TEST_A"};
  const Permissions p = with_connections({first, token, off, third});
  EXPECT_EQ(p.credential_variables(),
            (std::vector<std::string_view>{"QM_TEST_A", "QM_TEST_B", "QM_TEST_T", "QM_TEST_C", "QM_TEST_A"}));

  ::unsetenv("QM_TEST_A");
  ::setenv("QM_TEST_B", " \t ", 1);
  ::setenv("QM_TEST_T", "\xff\xfe", 1);
  ::setenv("QM_TEST_C", "value", 1);
  // At this point A is unset, B holds only blanks, T is not valid UTF-8 and C is fine. The three
  // faults share this sentence, and A gets it twice because it is listed twice, so four sentences
  // are expected.
  auto sentence = [](std::string_view name) {
    return "Connection credential environment variable '" + std::string(name) +
           "' is missing. Set it before starting Quillmarsh.";
  };
  EXPECT_EQ(p.runtime_errors(),
            (std::vector<std::string>{sentence("QM_TEST_A"), sentence("QM_TEST_B"), sentence("QM_TEST_T"),
                                      sentence("QM_TEST_A")}));
  ::setenv("QM_TEST_A", "a", 1);
  ::setenv("QM_TEST_B", "b", 1);
  ::setenv("QM_TEST_T", "t", 1);
  // The same record now yields nothing, so the environment must be read anew at the call and not
  // remembered from the earlier one.
  EXPECT_TRUE(p.runtime_errors().empty());
  // The environment belongs to the whole test process, so the variables are removed before they
  // can reach later tests.
  for (const char* name : {"QM_TEST_A", "QM_TEST_B", "QM_TEST_T", "QM_TEST_C"}) ::unsetenv(name);
}

// Lengths 1 and 128 pass, 0 and 129 fail. A digit may follow but not lead, and `=` is refused
// because it separates name from value in an environment entry.
TEST(PermissionRules, EnvIdentifier) {
  EXPECT_TRUE(common::permissions::env_identifier("_"));
  EXPECT_TRUE(common::permissions::env_identifier("API_KEY_2"));
  EXPECT_TRUE(common::permissions::env_identifier(std::string(128, 'A')));
  EXPECT_FALSE(common::permissions::env_identifier(std::string(129, 'A')));
  EXPECT_FALSE(common::permissions::env_identifier(""));
  EXPECT_FALSE(common::permissions::env_identifier("2KEY"));
  EXPECT_FALSE(common::permissions::env_identifier("KEY="));
}

}  // namespace

namespace {

// Members come in key order, not in declaration order: `command_network` precedes `connections`
// because `m` sorts before `n`, and `web_search`, declared first, comes last.
TEST(PermissionsJson, DefaultRecordWritesTenSortedMembers) {
  EXPECT_EQ(common::json::write_canonical(common::permissions::Permissions{}.to_json()),
            R"({"command_network":false,"connections":[],"desktop_app_control":false,"desktop_app_inspect":false,)"
            R"("desktop_app_launch":false,"desktop_apps":[],"desktop_screenshot":false,"plugins":[],)"
            R"("visible_browser":false,"web_search":false})");
}

// Unset optionals must appear as null and empty lists as `[]`, at the nested levels too. Searching
// for fragments leaves out the outer members, which the default-record test covers.
TEST(PermissionsJson, NestedRecordsWriteEveryFieldWithNulls) {
  auto p = common::permissions::Permissions::from_toml(
      "plugins = [{ plugin = \"notes\" }]\n[[connections]]\nname = \"t\"\nkind = \"browser\"\n");
  ASSERT_TRUE(p) << p.error();
  const std::string text = common::json::write_canonical(p->to_json());
  EXPECT_NE(text.find(R"("connections":[{"allowed_tools":[],"args":[],"bearer_token_env_var":null,"command":null,)"
                      R"("enabled":false,"env_vars":[],"kind":"browser","name":"t","transport":"stdio","url":null}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("plugins":[{"actions":[],"plugin":"notes"}])"), std::string::npos) << text;
}

}  // namespace
