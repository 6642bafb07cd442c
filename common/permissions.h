#pragma once

// What an agent profile grants beyond plain conversation: switches for the built-in tools, the
// approved desktop applications, plugin grants and tool connections to outside tool servers
// (the "legacy MCP adapters" of the user-facing texts).
//
// The record is read from a profile's `permissions` table (TOML) and written to JSON only for the
// role snapshot; its rules (`Permissions::validate`) and the questions that the backends, the tool
// servers and the client configuration ask of it live here too.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace common::permissions {

/// What a tool connection serves; carried along, never judged by the rules.
enum class ConnectionKind { Mcp, Api, Email, Browser, Screenshot };

/// How the agent reaches a tool server: a local program on stdin/stdout, or an HTTP endpoint.
enum class Transport { Stdio, Http };

/// The word of a value as the profile file and the JSON form spell it ("mcp", "stdio"...).
std::string_view to_string(ConnectionKind kind);
std::string_view to_string(Transport transport);

/// A plugin grant: one installed plugin and the actions granted (none listed: every action).
struct PluginAccess {
  std::string plugin;
  std::vector<std::string> actions;

  /// Whether the grant covers `action`: an empty list allows every action, otherwise the action
  /// must equal an entry byte for byte.
  bool allows(std::string_view action) const;

  bool operator==(const PluginAccess&) const = default;
};

/// A connection to an outside tool server. Credentials are named by environment variable, never
/// held.
struct McpConnection {
  std::string name;
  ConnectionKind kind = ConnectionKind::Mcp;
  bool enabled = false;
  Transport transport = Transport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::string> env_vars;
  std::optional<std::string> url;
  std::optional<std::string> bearer_token_env_var;
  std::vector<std::string> allowed_tools;

  bool operator==(const McpConnection&) const = default;
};

/// The extra grants of a profile. The default record grants nothing.
struct Permissions {
  bool web_search = false;
  bool command_network = false;
  bool visible_browser = false;
  bool desktop_app_launch = false;
  bool desktop_app_inspect = false;
  bool desktop_app_control = false;
  std::vector<std::string> desktop_apps;
  bool desktop_screenshot = false;
  std::vector<PluginAccess> plugins;
  std::vector<McpConnection> connections;

  bool operator==(const Permissions&) const = default;

  /// Reads a TOML document whose top-level table is a permissions table (the profile reader reads
  /// the nested `permissions` table with the same rules). Errors carry the line and column.
  static std::expected<Permissions, std::string> from_toml(std::string_view text);

  /// The JSON object value of the record: every field written (false, [] and null included).
  /// Printed with the canonical writer its members come in key order at every level.
  json::Value to_json() const;

  /// Checks the whole record; the sentence of the first fault, for the profile's author.
  std::expected<void, std::string> validate() const;

  /// The connection names reserved for the built-in tools that this record enables.
  std::vector<std::string_view> reserved_names() const;

  /// True when the record grants anything beyond plain conversation.
  bool active() const;

  /// True when the record holds a grant that only a command-line agent can honour.
  bool cli_only() const;

  /// The environment variables that the enabled connections need, in connection order, each
  /// connection's `env_vars` followed by its bearer-token variable; repeats kept.
  std::vector<std::string_view> credential_variables() const;

  /// One sentence per credential variable that is unset, not valid Unicode or blank in the
  /// process environment right now.
  std::vector<std::string> runtime_errors() const;
};

/// True when `text` is an environment-variable name: 1 to 128 bytes, an ASCII letter or "_"
/// first, then ASCII letters, digits and "_".
bool env_identifier(std::string_view text);

}  // namespace common::permissions
