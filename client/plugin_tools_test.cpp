/*
 * Checks the plugin tools' registry lookup, their start and authorisation gates, and the
 * connection entry given to the agent. The lookup test builds a registry in memory and reduces
 * every outcome to a short string, so one comparison covers both the error and the variant. The
 * gate test walks one configuration through successive states, and therefore depends on the order
 * of its steps. Its io_context is never run: what it checks of a started server is available as
 * soon as start returns.
 */
#include "client/plugin_tools.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace {

namespace plugins = quillmarsh_plugins;
namespace pt = client::plugin_tools;

// The defaults describe an entry the lookup accepts for the local scope; a case then changes just
// the field it is about.
plugins::PluginInstallation install(std::string id, std::string plugin, bool enabled = true) {
  plugins::PluginInstallation in;
  in.contract_version = 1;
  in.id = std::move(id);
  in.plugin_id = std::move(plugin);
  in.plugin_version = "1.0.0";
  in.owner_id = "local-owner";
  in.workspace_id = "local";
  in.enabled = enabled;
  in.revision = 1;
  return in;
}

// The default version equals the one install() sets, so a plain pair resolves; passing "2.0.0"
// leaves the installation without a matching definition.
plugins::PluginManifest defined(std::string id, std::string version = "1.0.0") {
  plugins::PluginManifest m;
  m.id = std::move(id);
  m.version = std::move(version);
  return m;
}

// "ready:<installation id>", "off", "absent" or the category's JSON name.
std::string looked_up(const plugins::registry::Registry& r, const std::string& plugin) {
  auto found = pt::find_installed(r, plugin);
  if (!found) return std::string(plugins::json_name(found.error()));
  if (const auto* ready = std::get_if<pt::Ready>(&*found)) return "ready:" + ready->installation.id;
  return std::holds_alternative<pt::SwitchedOff>(*found) ? "off" : "absent";
}

}  // namespace

TEST(PluginToolsLookup, FirstLocalInstallationDecides) {
  plugins::registry::Registry r;
  r.definitions = {defined("dev.example.a"), defined("dev.example.b"), defined("dev.example.c"),
                   defined("dev.example.d", "2.0.0")};
  // Entries i-1 to i-3 each miss for a different reason: owner, workspace, uninstalled. Since i-3
  // is also disabled, considering it would give "off" instead of "ready:i-4".
  auto other_owner = install("i-1", "dev.example.a");
  other_owner.owner_id = "someone";
  auto other_workspace = install("i-2", "dev.example.a");
  other_workspace.workspace_id = "elsewhere";
  auto gone = install("i-3", "dev.example.a", false);
  gone.uninstalled = true;
  auto wrong_version = install("i-9", "dev.example.d");
  r.installations = {other_owner,
                     other_workspace,
                     gone,
                     install("i-4", "dev.example.a"),
                     install("i-5", "dev.example.a"),
                     install("i-6", "dev.example.b", false),
                     install("i-7", "dev.example.b"),
                     other_owner,
                     wrong_version};
  // Index 7 is the second copy of other_owner, so this leaves the first entry on dev.example.a.
  // Adding an installation before it shifts the index.
  r.installations[7].plugin_id = "dev.example.c";
  EXPECT_EQ(looked_up(r, "dev.example.a"), "ready:i-4");  // foreign and uninstalled entries passed over
  EXPECT_EQ(looked_up(r, "dev.example.b"), "off");        // switched off first: later entries not looked at
  EXPECT_EQ(looked_up(r, "dev.example.c"), "absent");     // only another owner's copy
  EXPECT_EQ(looked_up(r, "DEV.example.a"), "absent");     // exact comparison
  EXPECT_EQ(looked_up(r, "dev.example.d"), "not_found");  // installed version without its manifest
}

TEST(PluginToolsStart, GateRefusalsAndAServer) {
  boost::asio::io_context io;
  client::Config config;
  auto none = pt::PluginToolHost::start(io.get_executor(), config);
  // No grants is not an error for start: the expected holds a value, and that value is an empty
  // optional. authorize refuses the same configuration.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(pt::authorize(config).error(), pt::kNotEnabled);

  config.permissions.plugins = {{"dev.example.a", {}}};
  EXPECT_TRUE(pt::authorize(config));
  config.unattended = true;
  EXPECT_EQ(pt::PluginToolHost::start(io.get_executor(), config).error(), pt::kOnlyManual);
  EXPECT_EQ(pt::authorize(config).error(), pt::kNotEnabled);
  config.unattended = false;
  // Copied after unattended is reset, so the work mode alone causes the refusals below.
  client::Config draft = config;
  draft.library.emplace();
  draft.library->work_mode = "supervised_draft";
  EXPECT_EQ(pt::PluginToolHost::start(io.get_executor(), draft).error(), pt::kOnlyManual);
  EXPECT_EQ(pt::authorize(draft).error(), pt::kNotEnabled);

  client::Config crowded = config;
  // The copy already holds one grant, so sixteen more make 17, one over the limit.
  for (int i = 0; i < 16; ++i) crowded.permissions.plugins.push_back({"dev.example.p" + std::to_string(i), {}});
  EXPECT_EQ(pt::PluginToolHost::start(io.get_executor(), crowded).error(), "A profile can use at most 16 plugins.");

  auto started = pt::PluginToolHost::start(io.get_executor(), config);
  ASSERT_TRUE(started);
  ASSERT_TRUE(*started);
  EXPECT_TRUE((*started)->address().starts_with("127.0.0.1:"));
  EXPECT_TRUE((*started)->token().starts_with("tools-"));
  // Six characters for "tools-" and 32 after it.
  EXPECT_EQ((*started)->token().size(), 6u + 32u);
  common::process::Command command("agent");
  (*started)->configure(command);
  EXPECT_EQ(command.env_changes().at("QUILLMARSH_PLUGIN_ADDRESS"), (*started)->address());
  EXPECT_EQ(command.env_changes().at("QUILLMARSH_PLUGIN_TOKEN"), (*started)->token());
}

TEST(PluginToolsConnection, PointsTheAgentAtTheRelay) {
  const auto entry = pt::connection();
  EXPECT_EQ(entry.name, "quillmarsh_plugins");
  EXPECT_EQ(entry.kind, common::permissions::ConnectionKind::Mcp);
  EXPECT_TRUE(entry.enabled);
  EXPECT_EQ(entry.transport, common::permissions::Transport::Stdio);
  // The path depends on the program that is running, so only its presence can be checked.
  EXPECT_FALSE(entry.command->empty());
  EXPECT_EQ(entry.args, std::vector<std::string>{"--plugin-tools"});
  // The entry carries the names of the variables; configure() supplies their values on the agent's
  // command.
  EXPECT_EQ(entry.env_vars, (std::vector<std::string>{"QUILLMARSH_PLUGIN_ADDRESS", "QUILLMARSH_PLUGIN_TOKEN"}));
  EXPECT_FALSE(entry.url);
  EXPECT_FALSE(entry.bearer_token_env_var);
  EXPECT_EQ(entry.allowed_tools, (std::vector<std::string>{"plugin_list_actions", "plugin_call_action"}));
}
