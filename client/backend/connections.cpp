/*
 * Collects the tool servers an agent may use and writes them in the form each outside agent reads,
 * and removes secret values from text. enabled_connections is the single source of the list;
 * claude_tools, claude_config and codex_config each walk its result, so a new built-in server is
 * added there once. The two written forms differ in how they treat missing values and repeated
 * names. Redaction is a separate path: secret_name and secret_values pick values out of the
 * environment, and redact replaces them one after another.
 */
#include "client/backend/connections.h"

#include <algorithm>

#include "client/backend/environment.h"
#include "client/browser/browser_host.h"
#include "client/desktop_apps/desktop_apps.h"
#include "client/plugin_tools.h"
#include "client/screenshot/desktop_screenshot.h"
#include "client/team_tools.h"
#include "common/json.h"

namespace client::backend::connections {
namespace {

namespace json = common::json;
using common::permissions::McpConnection;
using common::permissions::Permissions;
using common::permissions::Transport;

json::Value string_array(const std::vector<std::string>& items) {
  json::Array array;
  for (const auto& item : items) array.emplace_back(item);
  return json::Value(std::move(array));
}

// Writes a reference to the variable, not its value, so the secret itself does not get into the
// configuration document.
std::string variable(std::string_view name) { return "${" + std::string(name) + "}"; }

json::Value claude_server(const McpConnection& entry) {
  json::Value server = json::Value::object();
  if (entry.transport == Transport::Http) {
    server.add("type", "http");
    // A missing url is written as null, and so is a missing command below; the key stays in the
    // document either way.
    server.add("url", entry.url ? json::Value(*entry.url) : json::Value());
    if (entry.bearer_token_env_var) {
      json::Value headers = json::Value::object();
      headers.add("Authorization", "Bearer " + variable(*entry.bearer_token_env_var));
      server.add("headers", std::move(headers));
    }
  } else {
    server.add("type", "stdio");
    server.add("command", entry.command ? json::Value(*entry.command) : json::Value());
    server.add("args", string_array(entry.args));
    json::Value env = json::Value::object();
    for (const auto& name : entry.env_vars) {
      // A name listed twice is added once: MAIL_TOKEN, MAIL_USER, MAIL_TOKEN gives two keys.
      if (env.find(name) == nullptr) env.add(name, variable(name));
    }
    server.add("env", std::move(env));
  }
  return server;
}

// Writes name={...} with "=" between keys and values, unlike the JSON document, though the strings
// and arrays inside are JSON. A missing url or command becomes an empty string here, not null, and
// env_vars keeps repeated names.
void append_codex_entry(std::string& out, const McpConnection& entry) {
  json::append_string(out, entry.name);
  out += "={enabled_tools=";
  json::write_compact(out, string_array(entry.allowed_tools));
  out += ",required=true,default_tools_approval_mode=\"approve\"";
  // The name alone decides this, so a profile connection called quillmarsh_team gets the longer
  // timeout as well.
  if (entry.name == "quillmarsh_team") out += ",tool_timeout_sec=420";
  if (entry.transport == Transport::Http) {
    out += ",url=";
    json::append_string(out, entry.url.value_or(""));
    if (entry.bearer_token_env_var) {
      out += ",bearer_token_env_var=";
      json::append_string(out, *entry.bearer_token_env_var);
    }
  } else {
    out += ",command=";
    json::append_string(out, entry.command.value_or(""));
    out += ",args=";
    json::write_compact(out, string_array(entry.args));
    out += ",env_vars=";
    json::write_compact(out, string_array(entry.env_vars));
  }
  out += "}";
}

// Every occurrence of `value` in `text`, left to right without overlaps, becomes the marker.
void replace_all(std::string& text, const std::string& value) {
  static constexpr std::string_view marker = "[redacted]";
  std::string out;
  std::size_t from = 0;
  // The value must not be empty: an empty one would match at the same position for ever.
  // secret_values leaves empty values out before they get here.
  for (;;) {
    const auto at = text.find(value, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += marker;
    from = at + value.size();
  }
  // A match moves from forward by at least one character, so zero means that nothing was found and
  // the text can stay as it is.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::vector<McpConnection> enabled_connections(const Permissions& permissions, bool team) {
  std::vector<McpConnection> entries;
  for (const auto& connection : permissions.connections) {
    if (connection.enabled) entries.push_back(connection);
  }
  if (permissions.visible_browser) entries.push_back(browser::connection());
  // One of the three grants is enough for the single desktop entry; the permissions are handed on
  // to build it.
  if (permissions.desktop_app_launch || permissions.desktop_app_inspect || permissions.desktop_app_control) {
    entries.push_back(desktop_apps::connection(permissions));
  }
  if (permissions.desktop_screenshot) entries.push_back(desktop_screenshot::connection());
  if (!permissions.plugins.empty()) entries.push_back(plugin_tools::connection());
  if (team) entries.push_back(team_tools::connection());
  return entries;
}

std::vector<std::string> claude_tools(const Permissions& permissions, bool team) {
  std::vector<std::string> tools;
  for (const auto& entry : enabled_connections(permissions, team)) {
    // The built-in entries were added without a look at their enabled flag, so it is checked here
    // for them too.
    if (!entry.enabled) continue;
    for (const auto& tool : entry.allowed_tools) tools.push_back("mcp__" + entry.name + "__" + tool);
  }
  return tools;
}

std::string claude_config(const Permissions& permissions, bool team) {
  json::Value servers = json::Value::object();
  for (const auto& entry : enabled_connections(permissions, team)) {
    if (!entry.enabled) continue;
    // A later entry of the same name takes the earlier one's place.
    if (json::Value* existing = servers.find(entry.name)) {
      *existing = claude_server(entry);
    } else {
      servers.add(entry.name, claude_server(entry));
    }
  }
  json::Value document = json::Value::object();
  document.add("mcpServers", std::move(servers));
  return json::write_canonical(document);
}

// Entries keep their list order and a repeated name is written twice, whereas claude_config lets
// the later one replace the earlier.
std::string codex_config(const Permissions& permissions, bool team) {
  std::string out = "mcp_servers={";
  bool first = true;
  for (const auto& entry : enabled_connections(permissions, team)) {
    if (!entry.enabled) continue;
    if (!first) out += ",";
    first = false;
    append_codex_entry(out, entry);
  }
  out += "}";
  return out;
}

// The mark may stand anywhere in the name: GitHubToken matches through TOKEN, but APIKEY does not,
// as API_KEY needs its underscore.
bool secret_name(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view mark : {"TOKEN", "SECRET", "PASSWORD", "API_KEY"}) {
    if (upper.find(mark) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> secret_values(const std::vector<std::string>& names) {
  std::vector<std::string> values;
  for (auto& [name, value] : process_environment()) {
    if (value.empty()) continue;
    const bool listed = std::find(names.begin(), names.end(), name) != names.end();
    if (listed || secret_name(name)) values.push_back(std::move(value));
  }
  // Longest first matters when one value contains another. With abc and abcdef, replacing abc
  // first would turn abcdef into "[redacted]def" and leave the rest readable.
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return values;
}

std::string redact(std::string_view text, const std::vector<std::string>& names) {
  std::string result(text);
  // Each value is searched for in the result of the ones before, so a very short value can also
  // match inside a marker already written.
  for (const auto& value : secret_values(names)) replace_all(result, value);
  return result;
}

}  // namespace client::backend::connections
