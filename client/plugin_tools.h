#pragma once

// The plugin tool server: an agent's view of the plugins its profile approves that are installed
// and switched on in this computer's plugin registry, and calls of their read actions through
// the plugin host. Two tools, "plugin_list_actions" and "plugin_call_action", on a local tool
// server ("quillmarsh_plugins").
//
// Three sources decide, each consulted afresh for every request: the profile's plugin grants
// (which plugins and actions), the registry's installations and definitions (what is installed,
// switched on, and in which version), and that version's manifest. The registry's own grants,
// connections and audit entries are not consulted: a client session carries no agent id for a
// grant to name. The tools never write the registry, never use a stored credential and never run
// an action that is not a read.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/config.h"
#include "client/tool_host.h"
#include "common/json.h"
#include "common/permissions.h"
#include "common/process.h"
#include "plugins/contracts.h"
#include "plugins/host.h"
#include "plugins/registry.h"

namespace client::plugin_tools {

inline constexpr std::string_view address_variable = "QUILLMARSH_PLUGIN_ADDRESS";
inline constexpr std::string_view token_variable = "QUILLMARSH_PLUGIN_TOKEN";

inline constexpr std::string_view kNotEnabled = "Plugin tools are not enabled in this agent's profile.";
inline constexpr std::string_view kOnlyManual =
    "Plugin tools are available only in manually launched chat agents, not Office or drafting roles.";
inline constexpr std::string_view kNotApproved =
    "This plugin is not approved for this agent. Ask the human to add it in the profile.";
inline constexpr std::string_view kActionNotApproved =
    "This action is not approved for this agent. Call plugin_list_actions for the approved actions.";
inline constexpr std::string_view kNotReady =
    "This plugin is not installed and enabled on this computer. Call plugin_list_actions for its current state.";
inline constexpr std::string_view kChanged = "The plugin changed during the call; its result was withheld.";

/// An installed, switched-on plugin: its installation and the manifest of its version.
struct Ready {
  quillmarsh_plugins::PluginInstallation installation;
  quillmarsh_plugins::PluginManifest manifest;
};
struct SwitchedOff {};
struct NotInstalled {};
/// What this computer has of one plugin id.
using Installed = std::variant<Ready, SwitchedOff, NotInstalled>;

/// The lookup in a registry that was read: the first installation of the plugin id in the local
/// scope that is not uninstalled, in file order; switched off when that one is not enabled; else
/// ready with the definition of its version (none: `NotFound`). Comparisons are exact.
std::expected<Installed, quillmarsh_plugins::Error> find_installed(const quillmarsh_plugins::registry::Registry& registry,
                                                                   std::string_view plugin_id);

/// The two tool definitions, "plugin_list_actions" then "plugin_call_action".
common::json::Array definitions();

/// The MCP connection entry handed to the outside agent: "quillmarsh_plugins", stdio, the running
/// client program with "--plugin-tools", the address and token variables and the two tools.
common::permissions::McpConnection connection();

/// The check before every listing and call, and again after a call's exchange: a profile that
/// approves plugins, outside office runs and drafts, whose source still holds
/// (`Config::check_profile_authority`); else the refusal.
std::expected<void, std::string> authorize(const Config& config);

/// The plugin tool set, shared by the server for its whole life. It keeps the configuration, the
/// registry store and one plugin host (with the per-plugin budgets); nothing about plugins is
/// cached: every request reads the registry again, a call twice (before and after its exchange).
class Plugins {
 public:
  explicit Plugins(Config config, quillmarsh_plugins::registry::Store store = quillmarsh_plugins::registry::Store::local());

  std::string_view server_name() const { return "quillmarsh_plugins"; }
  common::json::Array definitions() const { return plugin_tools::definitions(); }
  std::expected<void, std::string> authorize() const { return plugin_tools::authorize(config_); }
  /// "plugin_list_actions" lists; any other name calls (the server admits only the two).
  boost::asio::awaitable<std::expected<common::json::Value, std::string>> call(std::string name,
                                                                               common::json::Value arguments);

  /// The registry lookup of one plugin id, on the blocking pool. The error is the text an agent
  /// sees ("Plugin operation failed: Busy" for a locked registry).
  boost::asio::awaitable<std::expected<Installed, std::string>> installed(std::string plugin_id);
  /// The body of "plugin_list_actions": one item per plugin grant of the profile, in its order.
  boost::asio::awaitable<std::expected<common::json::Value, std::string>> list();
  /// The body of "plugin_call_action".
  boost::asio::awaitable<std::expected<common::json::Value, std::string>> invoke(std::string plugin,
                                                                                 std::string action,
                                                                                 common::json::Value input);

  quillmarsh_plugins::PluginHost& host() { return *host_; }

 private:
  Config config_;
  quillmarsh_plugins::registry::Store store_;
  std::shared_ptr<quillmarsh_plugins::PluginHost> host_;
};

/// The handle the agent backend keeps; dropping it stops the server.
class PluginToolHost {
 public:
  /// Nothing when the profile approves no plugin; a refusal for unattended office runs and
  /// drafting profiles, or the permissions' own error; otherwise the server running on
  /// `executor` (the registry is not read at start). The error of binding or drawing the token.
  static std::expected<std::optional<PluginToolHost>, std::string> start(const boost::asio::any_io_executor& executor,
                                                                         const Config& config);

  /// Sets QUILLMARSH_PLUGIN_ADDRESS and QUILLMARSH_PLUGIN_TOKEN on the command that starts the agent.
  void configure(common::process::Command& command) const;

  const std::string& address() const { return host_.address(); }
  const std::string& token() const { return host_.token(); }

 private:
  explicit PluginToolHost(tool_host::ToolHost host) : host_(std::move(host)) {}
  tool_host::ToolHost host_;
};

}  // namespace client::plugin_tools
