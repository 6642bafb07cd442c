/*
 * Pins down which tools a permission set yields, when the host refuses to start, how approved
 * applications get their ids and are checked again on disk, and how MCP requests are answered.
 * Many of the tests are tables of cases run through one call and compared with exact text, so a
 * changed wording or a changed order of checks fails here. Permissions come from grants,
 * desktop_config wraps them in a Config, and request and answer carry JSON text into rpc and back
 * out as one comparable string. The expected platform refusals and the use of /proc/self/exe tie
 * the tests to Linux.
 */
#include "client/desktop_apps/desktop_apps.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "client/config.h"
#include "tests/support/served_host.h"

namespace client::desktop_apps {
namespace {

namespace fs = std::filesystem;
using common::permissions::Permissions;

// Leaves the other permissions at their defaults, so two cases differ only in these three flags.
// Call sites pass bare booleans, so the order launch, inspect, control must stay as it is.
Permissions grants(bool launch, bool inspect, bool control) {
  Permissions p;
  p.desktop_app_launch = launch;
  p.desktop_app_inspect = inspect;
  p.desktop_app_control = control;
  return p;
}

// Listing is offered whatever the grants, launch and inspect add one tool each, and control adds
// none: control alone gives the same single tool as no grant. The vectors compare element by
// element, so launch has to come before snapshot.
TEST(DesktopApps, AllowedToolsFollowTheGrants) {
  struct Case {
    Permissions permissions;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {grants(false, false, false), {"desktop_list_apps"}},
      {grants(false, false, true), {"desktop_list_apps"}},
      {grants(true, false, false), {"desktop_list_apps", "desktop_launch_app"}},
      {grants(false, true, false), {"desktop_list_apps", "desktop_snapshot_app"}},
      {grants(true, true, true), {"desktop_list_apps", "desktop_launch_app", "desktop_snapshot_app"}},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed_tools(c.permissions), c.tools);
}

// Control adds no tool, yet it counts as a desktop grant here and meets the platform refusal. The
// role check comes before the platform check: an office run with launch and inspect gets the
// office text. With no desktop grant neither check applies, even when the run is both unattended
// and a draft.
TEST(DesktopApps, StartIsRefusedForEveryDesktopGrant) {
  const std::string office =
      "Desktop application access is available only in manually launched chat agents, not Office or drafting roles.";
  const std::string platform = "Desktop application launch is currently available on Windows only.";
  struct Case {
    const char* what;
    Permissions permissions;
    bool unattended;
    bool draft;
    // Empty when there is nothing to refuse; start then succeeds but holds no server.
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"no desktop grant", grants(false, false, false), false, false, std::nullopt},
      {"no desktop grant in an office run", grants(false, false, false), true, true, std::nullopt},
      {"control only", grants(false, false, true), false, false, platform},
      {"launch", grants(true, false, false), false, false, platform},
      {"inspect", grants(false, true, false), false, false, platform},
      {"office run", grants(true, true, false), true, false, office},
      {"supervised draft", grants(false, true, false), false, true, office},
  };
  for (const Case& c : cases) {
    Config config = Config::defaults();
    config.permissions = c.permissions;
    config.unattended = c.unattended;
    // The library section has to be created before work_mode can be written through it.
    if (c.draft) {
      config.library.emplace();
      config.library->work_mode = "supervised_draft";
    }
    EXPECT_EQ(start_refusal(config), c.refusal) << c.what;
    // The host's own start answers the same and never comes back with a running server.
    const auto started = DesktopAppHost::start(config, approved_apps(config.permissions));
    // The result has two layers: a refusal is the error of the outer one, while "nothing to serve"
    // is an outer success with an empty inner value. The ASSERTs end the test before the wrong
    // side of the outer layer is read.
    if (c.refusal) {
      ASSERT_FALSE(started.has_value()) << c.what;
      EXPECT_EQ(started.error(), *c.refusal) << c.what;
    } else {
      ASSERT_TRUE(started.has_value()) << c.what;
      EXPECT_FALSE(started->has_value()) << c.what;
    }
  }
}

TEST(DesktopApps, ServedPastTheGateConfiguresTheAgentCommand) {
  boost::asio::io_context runtime;
  // Goes to serve directly, because start yields no running host in any of the cases above. The
  // io_context is declared first so that it outlives the host that uses its executor.
  auto host = DesktopAppHost::serve(runtime.get_executor(), Config::defaults(), {});
  ASSERT_TRUE(host.has_value()) << host.error();
  qm_testing::expect_configures_agent_command(*host, "desktop-", "QUILLMARSH_DESKTOP_ADDRESS", "QUILLMARSH_DESKTOP_TOKEN");
}

// An id is the file stem in lower case with a dash for the space, then a dash and eight more
// characters. "Trading Desk.exe" gives "trading-desk-" (13 characters) plus 8, so 21 in all.
TEST(DesktopApps, ApprovedAppsHaveStableDistinctIds) {
  Permissions p;
  // The first two paths share the stem "Trading Desk", so only the last eight characters can tell
  // their ids apart. The last stem has no ASCII letter or digit, and its id falls back to the word
  // "app".
  p.desktop_apps = {"/Apps/Trading Desk.exe", "/Apps/Other/Trading Desk.EXE", "/apps/notes.exe", "/x/\u00e9\u00e9.exe"};
  const std::vector<ApprovedApp> apps = approved_apps(p);
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].name, "Trading Desk");
  EXPECT_EQ(apps[0].path, "/Apps/Trading Desk.exe");
  EXPECT_TRUE(apps[0].id.starts_with("trading-desk-")) << apps[0].id;
  EXPECT_EQ(apps[0].id.size(), std::string("trading-desk-").size() + 8);
  EXPECT_EQ(apps[1].name, "Trading Desk");
  EXPECT_TRUE(apps[2].id.starts_with("notes-"));
  EXPECT_TRUE(apps[3].id.starts_with("app-"));
  // The set swallows duplicates, so it ends up smaller than the list if two ids collide.
  std::set<std::string> ids;
  for (const ApprovedApp& app : apps) {
    ids.insert(app.id);
    EXPECT_EQ(app.id.find('/'), std::string::npos);
  }
  EXPECT_EQ(ids.size(), apps.size());
  EXPECT_EQ(approved_apps(p), apps);  // the same every time
}

// Gives each test a fresh folder of its own, so the files and links one test creates can't disturb
// another.
class ApprovedAppFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the same
    // string then names the created folder.
    std::string tmpl = (fs::temp_directory_path() / "qm-apps-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The temporary directory may itself be reached through a symlink. Without this step even the
    // good path would differ from its canonical form, and the valid case would fail.
    root_ = fs::canonical(tmpl);
  }
  // remove_all deletes a symlink itself and doesn't follow it, so the linked folder is removed
  // once, as an entry of its own.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Two kinds of failure are told apart: a path that can't be resolved reports the system's own
// message, while one that resolves but is spelled differently, goes through a link or isn't a
// folder reports that the application changed.
TEST_F(ApprovedAppFolders, OnlyAnExistingFolderThatIsItsOwnCanonicalFormIsValid) {
  const std::string changed =
      "Approved application changed or is no longer available; review the profile before launching.";
  fs::create_directories(root_ / "Good.exe");
  // The folder must exist for "sub/../Good.exe" to resolve. Without it that case would fail as a
  // missing path and never reach the comparison with the canonical form.
  fs::create_directories(root_ / "sub");
  fs::create_directory_symlink(root_ / "Good.exe", root_ / "Linked.exe");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // checked.
  std::ofstream(root_ / "File.exe") << "x";
  struct Case {
    fs::path path;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {root_ / "Good.exe", std::nullopt},
      {root_ / "sub" / ".." / "Good.exe", changed},
      {root_ / "Linked.exe", changed},
      {root_ / "File.exe", changed},
      {root_ / "Missing.exe", "No such file or directory"},
  };
  for (const Case& c : cases) {
    const ApprovedApp app{"id", "name", c.path.string()};
    const auto result = app.validate();
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error(), *c.error) << c.path;
    } else {
      EXPECT_TRUE(result.has_value()) << c.path << ": " << result.error();
    }
  }
}

}  // namespace
}  // namespace client::desktop_apps

namespace client::desktop_apps {
namespace {

namespace json = common::json;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a parse
// failure the caller gets a default Value and the test goes on, already marked as failed.
json::Value request(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

Config desktop_config(bool launch, bool inspect, bool control) {
  Config config = Config::defaults();
  config.permissions = grants(launch, inspect, control);
  return config;
}

// Flattens both outcomes into one string so a table can hold either: an RPC error becomes "error
// -32601 Unsupported...", a result becomes canonical JSON. A tool that fails still counts as a
// result here, since its error text travels inside the JSON.
std::string answer(const json::Value& req, const Config& config, const std::vector<ApprovedApp>& apps) {
  auto result = rpc(req, config, apps);
  if (!result) return "error " + std::to_string(result.error().code) + " " + result.error().message;
  return json::write_canonical(*result);
}

// A supported protocol version is echoed, as with 2024-11-05. An unknown one (2099-01-01) and one
// that isn't text (the number 20241105) both get 2025-06-18. A method that isn't text is answered
// like an unsupported one.
TEST(DesktopAppsRpc, HandshakeAndListing) {
  const Config inspect_only = desktop_config(false, true, false);
  struct Case {
    const char* request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"method":"ping"})", "{}"},
      {R"({"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"quillmarsh_desktop","version":"0.1.0"}})"},
      {R"({"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quillmarsh_desktop","version":"0.1.0"}})"},
      {R"({"method":"initialize","params":{"protocolVersion":20241105}})",
       R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quillmarsh_desktop","version":"0.1.0"}})"},
      {R"({"method":"resources/list"})", "error -32601 Unsupported desktop application MCP method"},
      {R"({"method":7})", "error -32601 Unsupported desktop application MCP method"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(request(c.request), inspect_only, {}), c.expected) << c.request;

  auto listed = rpc(request(R"({"method":"tools/list"})"), inspect_only, {});
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const json::Value& tool : listed->find("tools")->as_array()) names.push_back(tool.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"desktop_list_apps", "desktop_snapshot_app"}));
  // Index 1 is the snapshot tool by the order of names compared just above.
  const json::Value& snapshot = listed->find("tools")->as_array()[1];
  EXPECT_EQ(json::write_canonical(*snapshot.find("inputSchema")),
            R"({"additionalProperties":false,"properties":{"app_id":{"type":"string"},"window_id":{"type":"string"}},"required":["app_id","window_id"],"type":"object"})");
  EXPECT_EQ(json::write_canonical(*snapshot.find("annotations")), R"({"openWorldHint":false,"readOnlyHint":true})");
}

// The checks run in this order: profile still available, desktop access enabled for this role,
// tool name known, tool granted, arguments acceptable. Several requests break two rules at once to
// show which answer wins: the ungranted snapshot call also carries a stray argument "x", yet the
// grant is what gets reported.
TEST(DesktopAppsRpc, CallChecksInOrder) {
  const std::string not_enabled = "error -32000 Desktop application launch is not enabled for this agent.";
  const std::string unknown = "error -32602 Unknown desktop application tool";
  const std::string tool_off = "error -32000 This desktop tool is not enabled in the agent profile.";
  const std::string bad_args =
      "error -32602 Only an observed app_id is accepted; executable paths and command arguments are not allowed.";
  // Launch and inspect are granted and the work mode isn't a draft, so the missing profile file is
  // what stops this call, ahead of the unknown tool name.
  Config gone = desktop_config(true, true, false);
  gone.library.emplace();
  gone.library->work_mode = "interactive";
  gone.profile_path = "/nonexistent/profile.toml";
  // This config and the draft below hold both grants, so their "not enabled" answers come from the
  // role and not from a missing permission.
  Config office = desktop_config(true, true, false);
  office.unattended = true;
  Config draft = desktop_config(true, true, false);
  draft.library.emplace();
  draft.library->work_mode = "supervised_draft";

  struct Case {
    const char* what;
    Config config;
    const char* request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"authority first", gone, R"({"method":"tools/call","params":{"name":"nope"}})",
       "error -32000 Profile no longer available; restart after reviewing configuration"},
      {"control only", desktop_config(false, false, true), R"({"method":"tools/call","params":{"name":"desktop_list_apps"}})",
       not_enabled},
      {"office run", office, R"({"method":"tools/call","params":{"name":"desktop_list_apps"}})", not_enabled},
      {"draft", draft, R"({"method":"tools/call","params":{"name":"desktop_list_apps"}})", not_enabled},
      {"unknown name", desktop_config(true, false, false), R"({"method":"tools/call","params":{"name":"nope"}})", unknown},
      {"no params", desktop_config(true, false, false), R"({"method":"tools/call"})", unknown},
      {"not granted", desktop_config(true, false, false),
       R"({"method":"tools/call","params":{"name":"desktop_snapshot_app","arguments":{"x":1}}})", tool_off},
      {"argument of another tool", desktop_config(true, false, false),
       R"({"method":"tools/call","params":{"name":"desktop_list_apps","arguments":{"app_id":"a"}}})", bad_args},
      {"arguments not an object", desktop_config(true, false, false),
       R"({"method":"tools/call","params":{"name":"desktop_launch_app","arguments":null}})", bad_args},
      {"a path smuggled in", desktop_config(true, false, false),
       R"({"method":"tools/call","params":{"name":"desktop_launch_app","arguments":{"app_id":"a","path":"/bin/sh"}}})",
       bad_args},
  };
  // The application list is empty: the argument check answers before app_id is looked up, so "a"
  // is never reported as unapproved.
  for (const Case& c : cases) EXPECT_EQ(answer(request(c.request), c.config, {}), c.expected) << c.what;
}

// A launch checks that app_id is text, that it is approved, that the application still exists, and
// last the platform. So "editor" fails on approval because a prefix of "editor-1" is no match,
// "gone-2" fails on the missing path, and "editor-1" gets as far as the platform refusal.
TEST_F(ApprovedAppFolders, ToolsListAndRefuse) {
  // Only this folder is created, which is why the listing shows Editor as available and Gone as
  // not.
  fs::create_directories(root_ / "Editor.exe");
  const std::vector<ApprovedApp> apps = {
      {"editor-1", "Editor", (root_ / "Editor.exe").string()},
      {"gone-2", "Gone", (root_ / "Gone.exe").string()},
  };
  // Despite its name this config grants launch as well; the inspect grant is what adds the
  // "windows" array to the listing.
  const Config inspect = desktop_config(true, true, false);
  const Config launch = desktop_config(true, false, false);
  const auto tool_error = [](std::string text) {
    return json::write_canonical(error_result(text));
  };
  // Builds the expected listing as text, then parses and rewrites it so that both sides have the
  // same canonical form. The paths are inserted unescaped, so they must not contain quotes or
  // backslashes.
  const auto listing = [&](bool windows) {
    const std::string extra = windows ? R"(,"windows":[])" : "";
    const std::string value = R"({"apps":[{"app_id":"editor-1","available":true,"executable":")" + apps[0].path +
                              R"(","name":"Editor","state":{"running":false,"window_visible":false})" + extra +
                              R"(},{"app_id":"gone-2","available":false,"executable":")" + apps[1].path +
                              R"(","name":"Gone","state":{"running":false,"window_visible":false})" + extra +
                              R"(}],"scope":"owner-approved applications only"})";
    return json::write_canonical(text_result(*json::parse(value)));
  };
  struct Case {
    const char* what;
    // Held by reference, so the two configs above must outlive the table.
    const Config& config;
    std::string request;
    std::string expected;
  };
  // In the last case the platform refusal is given before the absent window_id is remarked on.
  const std::vector<Case> cases = {
      {"listing with windows", inspect, R"({"method":"tools/call","params":{"name":"desktop_list_apps"}})", listing(true)},
      {"listing without", launch, R"({"method":"tools/call","params":{"name":"desktop_list_apps","arguments":{}}})",
       listing(false)},
      {"no app_id", launch, R"({"method":"tools/call","params":{"name":"desktop_launch_app","arguments":{}}})",
       tool_error("Choose an app_id from desktop_list_apps first.")},
      {"app_id not text", launch,
       R"({"method":"tools/call","params":{"name":"desktop_launch_app","arguments":{"app_id":5}}})",
       tool_error("Choose an app_id from desktop_list_apps first.")},
      {"unapproved", launch,
       R"({"method":"tools/call","params":{"name":"desktop_launch_app","arguments":{"app_id":"editor"}}})",
       tool_error("This app_id is not approved for this agent. Ask the human to add the app in the profile.")},
      {"missing application", launch,
       R"({"method":"tools/call","params":{"name":"desktop_launch_app","arguments":{"app_id":"gone-2"}}})",
       tool_error("No such file or directory")},
      {"platform", launch,
       R"({"method":"tools/call","params":{"name":"desktop_launch_app","arguments":{"app_id":"editor-1"}}})",
       tool_error("Desktop application launch is currently available on Windows only.")},
      {"snapshot without window_id", inspect,
       R"({"method":"tools/call","params":{"name":"desktop_snapshot_app","arguments":{"app_id":"editor-1"}}})",
       tool_error("Desktop application launch is currently available on Windows only.")},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(request(c.request), c.config, apps), c.expected) << c.what;
}

}  // namespace
}  // namespace client::desktop_apps

namespace client::desktop_apps {
namespace {

TEST(DesktopApps, ConnectionStartsThisProgramAsTheRelay) {
  const auto entry = connection(grants(false, true, false));
  EXPECT_EQ(entry.name, "quillmarsh_desktop");
  EXPECT_EQ(entry.kind, common::permissions::ConnectionKind::Mcp);
  EXPECT_TRUE(entry.enabled);
  EXPECT_EQ(entry.transport, common::permissions::Transport::Stdio);
  // The link resolves to the running executable, here the test binary, so the entry launches
  // whichever program built it.
  EXPECT_EQ(entry.command, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(entry.args, std::vector<std::string>{"--desktop-app-tools"});
  EXPECT_EQ(entry.env_vars, (std::vector<std::string>{"QUILLMARSH_DESKTOP_ADDRESS", "QUILLMARSH_DESKTOP_TOKEN"}));
  // A stdio entry starts a process and talks over its pipes, so it has neither a url nor a bearer
  // token variable.
  EXPECT_FALSE(entry.url || entry.bearer_token_env_var);
  EXPECT_EQ(entry.allowed_tools, (std::vector<std::string>{"desktop_list_apps", "desktop_snapshot_app"}));
}

}  // namespace
}  // namespace client::desktop_apps
