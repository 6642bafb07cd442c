#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/permissions.h"

// The local and outside tool servers an agent reaches as MCP servers, and the two forms the
// outside agents read them in: a JSON document for the command-line agent and one
// "mcp_servers=" override for the exec agent. Also the one redaction that every backend error,
// diagnostic and tool name passes through. All pure functions of their arguments (and, for
// `redact`, of the environment at the call).
namespace client::backend::connections {

/// The profile's enabled connections in their order, then the built-in entries the grants call
/// for, in the order browser, desktop applications, desktop screenshot, plugins, team (`team`:
/// the companion's team tools server is offered).
std::vector<common::permissions::McpConnection> enabled_connections(const common::permissions::Permissions& permissions,
                                                                    bool team);

/// "mcp__<entry>__<tool>" for each allowed tool of each entry, in order.
std::vector<std::string> claude_tools(const common::permissions::Permissions& permissions, bool team);

/// The command-line agent's MCP configuration: {"mcpServers": {...}}, compact, keys sorted,
/// variables named only as "${NAME}".
std::string claude_config(const common::permissions::Permissions& permissions, bool team);

/// The exec agent's override "mcp_servers={...}", every string and array JSON-written.
std::string codex_config(const common::permissions::Permissions& permissions, bool team);

/// Whether a variable of this name holds a secret by its name: upper-cased (ASCII), it holds
/// TOKEN, SECRET, PASSWORD or API_KEY.
bool secret_name(std::string_view name);

/// The values of the environment's secret-looking variables (non-empty; a name in `names`,
/// exactly, or a `secret_name`), longest first, read at the call.
std::vector<std::string> secret_values(const std::vector<std::string>& names);

/// `text` with each of the `secret_values` of `names` replaced by "[redacted]", longest first.
std::string redact(std::string_view text, const std::vector<std::string>& names);

}  // namespace client::backend::connections
