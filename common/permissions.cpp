/*
 * Writes a profile's permissions as JSON, checks them against fixed limits, and answers questions
 * about what they enable. validate goes from desktop applications to plugins to connections and
 * returns the sentence for the first broken rule; check_connection judges one connection at a
 * time, with the set of names seen so far passed along. The reserved names depend on which
 * built-in tools the same profile enables, so a connection name can become invalid when a flag
 * changes. The environment is not consulted by validate: runtime_errors does that, for the
 * variables that credential_variables collects from enabled connections.
 */
#include "common/permissions.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "common/json_record.h"
#include "common/unicode.h"
#include "common/url.h"

namespace common::permissions {

std::string_view to_string(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Mcp: return "mcp";
    case ConnectionKind::Api: return "api";
    case ConnectionKind::Email: return "email";
    case ConnectionKind::Browser: return "browser";
    case ConnectionKind::Screenshot: return "screenshot";
  }
  // Reached only by a value outside the listed kinds. The switch has no default, which lets
  // compilers warn when a new kind lacks a case.
  return "mcp";
}

std::string_view to_string(Transport transport) {
  return transport == Transport::Http ? "http" : "stdio";
}

// Nothing is validated or filtered here: disabled connections are written too, with their
// "enabled" flag. The two lists are built first and then moved into the outer object.
json::Value Permissions::to_json() const {
  json::Array plugin_values;
  for (const auto& grant : plugins) {
    plugin_values.emplace_back(json::Object{{"plugin", grant.plugin}, {"actions", json::string_array(grant.actions)}});
  }
  json::Array connection_values;
  for (const auto& c : connections) {
    connection_values.emplace_back(json::Object{
        {"name", c.name},
        {"kind", to_string(c.kind)},
        {"enabled", c.enabled},
        {"transport", to_string(c.transport)},
        {"command", json::optional_string(c.command)},
        {"args", json::string_array(c.args)},
        {"env_vars", json::string_array(c.env_vars)},
        {"url", json::optional_string(c.url)},
        {"bearer_token_env_var", json::optional_string(c.bearer_token_env_var)},
        {"allowed_tools", json::string_array(c.allowed_tools)},
    });
  }
  return json::Value(json::Object{
      {"web_search", web_search},
      {"command_network", command_network},
      {"visible_browser", visible_browser},
      {"desktop_app_launch", desktop_app_launch},
      {"desktop_app_inspect", desktop_app_inspect},
      {"desktop_app_control", desktop_app_control},
      {"desktop_apps", json::string_array(desktop_apps)},
      {"desktop_screenshot", desktop_screenshot},
      {"plugins", json::Value(std::move(plugin_values))},
      {"connections", json::Value(std::move(connection_values))},
  });
}

}  // namespace common::permissions

// ---------------------------------------------------------------------------------------------
// Rules and questions.

namespace common::permissions {

namespace {

// Every sentence of the permission rules, for the profile's author. "{}" is the connection's name
// as written, the reserved name as listed, or the environment variable.
constexpr std::string_view kTooManyApps = "Approve at most 16 desktop applications per profile.";
constexpr std::string_view kNoApps = "Choose at least one approved desktop application before enabling desktop access.";
constexpr std::string_view kBadApps = "Approved desktop applications must be unique absolute .exe paths, without arguments.";
constexpr std::string_view kTooManyPlugins = "A profile can use at most 16 plugins.";
constexpr std::string_view kBadPlugins = "Plugins must be unique installed plugin ids, each with at most 64 action ids.";
constexpr std::string_view kTooManyConnections = "A profile can have at most 100 legacy MCP adapters.";
constexpr std::string_view kTooManyEnabled = "A profile can enable at most 16 legacy MCP adapters at once.";
constexpr std::string_view kReservedName = "Connection name '{}' is reserved for a built-in tool this profile enables.";
constexpr std::string_view kBadName = "Connection names must be unique handles of 1–64 letters, numbers, '-' or '_'.";
constexpr std::string_view kDoubleUnderscore = "Connection '{}': names cannot contain '__'.";
constexpr std::string_view kBadTools = "Connection '{}': list 1–64 exact tool names; wildcards are not allowed.";
constexpr std::string_view kBadCredentials = "Connection '{}': credentials must be environment-variable names, not values.";
constexpr std::string_view kBadCommand = "Connection '{}': command or arguments are too long or contain control characters.";
constexpr std::string_view kHttpWithCommand =
    "Connection '{}': HTTP MCP uses a URL and optional bearer-token variable, not a local command.";
constexpr std::string_view kHttpNoUrl = "Connection '{}': an HTTP MCP URL is required.";
constexpr std::string_view kHttpBadUrl = "Connection '{}': enter a valid MCP URL.";
constexpr std::string_view kHttpInsecure =
    "Connection '{}': use HTTPS (or HTTP on localhost), without credentials, query parameters or a fragment.";
constexpr std::string_view kStdioWithUrl =
    "Connection '{}': local MCP uses a command and environment variables, not an HTTP URL or token field.";
constexpr std::string_view kStdioNoCommand = "Connection '{}': a local MCP command is required.";
constexpr std::string_view kMissingCredential =
    "Connection credential environment variable '{}' is missing. Set it before starting Quillmarsh.";

// Several sentences above spell these limits out in digits, such as 16 applications, 64 actions
// and 100 connections, so a new value here needs a new text there.
constexpr std::size_t kMaxApps = 16;
// Also bounds commands, each single argument and URLs, not just application paths.
constexpr std::size_t kMaxPathBytes = 2048;
constexpr std::size_t kMaxPlugins = 16;
constexpr std::size_t kMaxPluginIdBytes = 160;
constexpr std::size_t kMaxActions = 64;
constexpr std::size_t kMaxActionBytes = 128;
constexpr std::size_t kMaxConnections = 100;
constexpr std::size_t kMaxEnabled = 16;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxTools = 64;
constexpr std::size_t kMaxToolBytes = 128;
constexpr std::size_t kMaxEnvVars = 32;
constexpr std::size_t kMaxEnvNameBytes = 128;
constexpr std::size_t kMaxArgs = 64;

// For sentences without a placeholder; the text is returned as it stands.
std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The sentence arrives as a parameter, so fmt cannot check it at compile time and needs
// fmt::runtime. A sentence with more than one "{}" would throw here, as only one value is
// supplied.
std::unexpected<std::string> refuse(std::string_view sentence, std::string_view value) {
  return std::unexpected(fmt::format(fmt::runtime(sentence), value));
}

// Plain range tests do not depend on the locale, and they refuse the bytes of non-ASCII
// characters.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Used for connection names (up to 64 bytes) and tool names (up to 128). A wildcard such as
// "get_*" fails because '*' is not in the set.
bool handle(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_'; });
}

// 1 to max_bytes of lowercase letters, digits, "-", "." and "_", beginning with a lowercase letter.
bool identifier(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  if (!(text[0] >= 'a' && text[0] <= 'z')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

// An approved desktop application: an absolute path whose last component has the extension
// "exe" in any ASCII case. A component whose only "." is its first character has no extension.
bool acceptable_app_path(std::string_view path) {
  if (path.size() > kMaxPathBytes || unicode::has_control(path)) return false;
  if (!path.starts_with('/')) return false;
  // Both separators end a component: for "/apps/x.exe\run" the last component is "run", which has
  // no dot, so the path is refused.
  const auto slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  // Examples: "/a/run.EXE" gives "EXE" and passes, "/a/.exe" has its only dot at 0 and fails, and
  // "/a/run.exe -x" gives "exe -x" and fails.
  if (dot == std::string_view::npos || dot == 0) return false;
  return unicode::ascii_lower(last.substr(dot + 1)) == "exe";
}

// Serves only to find duplicates; the stored path keeps its spelling. "/Apps\Run.exe" and
// "/apps/run.EXE" both become "/apps/run.exe", so the second one is refused.
std::string app_key(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return unicode::to_lower(key);
}

// Empty text passes, so a command that must not be blank needs the separate test in
// check_connection.
bool control_free(std::string_view text) { return text.size() <= kMaxPathBytes && !unicode::has_control(text); }

// The order of the checks decides which sentence an author sees when several rules are broken.
// Each call adds its name to seen_names, so one validation must start with an empty set and pass
// the same set for all its connections.
std::expected<void, std::string> check_connection(const McpConnection& c, const std::vector<std::string_view>& reserved,
                                                  std::unordered_set<std::string>& seen_names) {
  const std::string lowered = unicode::ascii_lower(c.name);
  // The reserved names are lowercase, so comparing them with the lowered name ignores case:
  // "Quillmarsh_Browser" is refused while visible_browser is on. An entry with an uppercase letter
  // in that list would never match.
  for (std::string_view name : reserved) {
    if (lowered == name) return refuse(kReservedName, name);
  }
  // The insert runs only for a well-formed name. After "Mail", the name "mail" is a duplicate,
  // because both are stored as "mail".
  if (!handle(c.name, kMaxNameBytes) || !seen_names.insert(lowered).second) return refuse(kBadName);
  // A separate test is needed because handle accepts any run of underscores, so "my__tool" gets
  // this far.
  if (c.name.find("__") != std::string::npos) return refuse(kDoubleUnderscore, c.name);

  // A disabled connection may leave its tool list empty, but tools it does list must still be well
  // formed. An enabled one needs at least one tool.
  const bool tools_ok = c.allowed_tools.size() <= kMaxTools &&
                        std::all_of(c.allowed_tools.begin(), c.allowed_tools.end(),
                                    [](const std::string& t) { return handle(t, kMaxToolBytes); }) &&
                        !(c.enabled && c.allowed_tools.empty());
  if (!tools_ok) return refuse(kBadTools, c.name);

  // The form of a name is what is tested: "abc-123" fails on the hyphen. Disabled connections are
  // held to this as well.
  const bool credentials_ok =
      c.env_vars.size() <= kMaxEnvVars &&
      std::all_of(c.env_vars.begin(), c.env_vars.end(), [](const std::string& v) { return env_identifier(v); }) &&
      (!c.bearer_token_env_var || env_identifier(*c.bearer_token_env_var));
  if (!credentials_ok) return refuse(kBadCredentials, c.name);

  // Runs before the transports part ways, so an HTTP connection with an overlong command gets this
  // sentence and not the one about mixing fields.
  const bool command_ok = c.args.size() <= kMaxArgs &&
                          std::all_of(c.args.begin(), c.args.end(), [](const std::string& a) { return control_free(a); }) &&
                          (!c.command || control_free(*c.command));
  if (!command_ok) return refuse(kBadCommand, c.name);

  if (c.transport == Transport::Http) {
    // The bearer-token variable is not tested here because HTTP may use one. Leftover local fields
    // are refused even on a disabled connection.
    if (c.command || !c.args.empty() || !c.env_vars.empty()) return refuse(kHttpWithCommand, c.name);
    if (!c.url) {
      // A disabled connection may be saved without a URL, and then nothing more remains to check.
      // A URL that is present is checked in either state.
      if (c.enabled) return refuse(kHttpNoUrl, c.name);
      return {};
    }
    auto parsed = url::parse(*c.url);
    if (!parsed) return refuse(kHttpBadUrl, c.name);
    const auto& u = *parsed;
    const std::string host = u.hostname();
    const bool local_http = u.scheme() == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
    const bool acceptable = c.url->size() <= kMaxPathBytes && u.host_record().has_value() &&
                            (u.scheme() == "https" || local_http) && u.username().empty() && u.password().empty() &&
                            !u.query().has_value() && !u.fragment().has_value();
    if (!acceptable) return refuse(kHttpInsecure, c.name);
    return {};
  }
  // The mirror of the HTTP rule, which likewise holds for disabled connections.
  if (c.url || c.bearer_token_env_var) return refuse(kStdioWithUrl, c.name);
  // A blank command counts as missing, though only once the connection is enabled.
  if (c.enabled && (!c.command || unicode::is_blank(*c.command))) return refuse(kStdioNoCommand, c.name);
  return {};
}

}  // namespace

// A digit may not come first: "_KEY1" passes and "1KEY" does not.
bool env_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxEnvNameBytes) return false;
  if (!(ascii_letter(text[0]) || text[0] == '_')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; });
}

// An empty list grants every action, so taking the last action out of a grant widens it instead of
// closing it.
bool PluginAccess::allows(std::string_view action) const {
  return actions.empty() || std::find(actions.begin(), actions.end(), action) != actions.end();
}

// A name is reserved only while its feature is on, and any plugin grant reserves the plugin name.
// The views point at string literals, so they stay valid after the call.
std::vector<std::string_view> Permissions::reserved_names() const {
  std::vector<std::string_view> names;
  if (visible_browser) names.push_back("quillmarsh_browser");
  if (desktop_app_launch || desktop_app_inspect || desktop_app_control) names.push_back("quillmarsh_desktop");
  if (desktop_screenshot) names.push_back("quillmarsh_screenshot");
  if (!plugins.empty()) names.push_back("quillmarsh_plugins");
  return names;
}

std::expected<void, std::string> Permissions::validate() const {
  if (desktop_apps.size() > kMaxApps) return refuse(kTooManyApps);
  // Screenshots are not part of this test, so desktop_screenshot may be on with no application
  // listed.
  if (desktop_apps.empty() && (desktop_app_launch || desktop_app_inspect || desktop_app_control)) return refuse(kNoApps);
  std::unordered_set<std::string> app_keys;
  for (const auto& path : desktop_apps) {
    // An application's key is inserted only after its path passed, and a failed insert means that
    // an equal key came earlier.
    if (!acceptable_app_path(path) || !app_keys.insert(app_key(path)).second) return refuse(kBadApps);
  }

  if (plugins.size() > kMaxPlugins) return refuse(kTooManyPlugins);
  // The views refer to the ids held in plugins, which does not change during this const call. No
  // case folding is needed, as identifier admits only lowercase letters.
  std::unordered_set<std::string_view> plugin_ids;
  for (const auto& grant : plugins) {
    // An empty action list passes, in keeping with allows, where it stands for every action.
    const bool ok = identifier(grant.plugin, kMaxPluginIdBytes) && plugin_ids.insert(grant.plugin).second &&
                    grant.actions.size() <= kMaxActions &&
                    std::all_of(grant.actions.begin(), grant.actions.end(),
                                [](const std::string& a) { return identifier(a, kMaxActionBytes); });
    if (!ok) return refuse(kBadPlugins);
  }

  if (connections.size() > kMaxConnections) return refuse(kTooManyConnections);
  const auto enabled = std::count_if(connections.begin(), connections.end(), [](const auto& c) { return c.enabled; });
  // count_if returns a signed count, hence the cast. Sixteen enabled connections pass and
  // seventeen fail; disabled ones count only towards the limit of 100.
  if (static_cast<std::size_t>(enabled) > kMaxEnabled) return refuse(kTooManyEnabled);
  const auto reserved = reserved_names();
  std::unordered_set<std::string> names;
  for (const auto& connection : connections) {
    if (auto ok = check_connection(connection, reserved, names); !ok) return ok;
  }
  return {};
}

// Approved applications alone do not make a profile active: without one of the desktop flags the
// list grants nothing. A disabled connection does not count either.
bool Permissions::active() const {
  const bool any_enabled = std::any_of(connections.begin(), connections.end(), [](const auto& c) { return c.enabled; });
  return visible_browser || desktop_app_launch || desktop_app_inspect || desktop_app_control || desktop_screenshot ||
         !plugins.empty() || web_search || command_network || any_enabled;
}

// Looks at a subset of what active tests, so whenever this is true, active is true too. Browser,
// desktop and plugin grants leave it false.
bool Permissions::cli_only() const {
  const bool any_enabled = std::any_of(connections.begin(), connections.end(), [](const auto& c) { return c.enabled; });
  return web_search || command_network || any_enabled;
}

// The views point into the strings of this object's connections, so they must not be used after
// those change or are destroyed. A name used by two enabled connections appears twice.
std::vector<std::string_view> Permissions::credential_variables() const {
  std::vector<std::string_view> names;
  for (const auto& c : connections) {
    if (!c.enabled) continue;
    for (const auto& v : c.env_vars) names.push_back(v);
    if (c.bearer_token_env_var) names.push_back(*c.bearer_token_env_var);
  }
  return names;
}

std::vector<std::string> Permissions::runtime_errors() const {
  std::vector<std::string> errors;
  for (std::string_view name : credential_variables()) {
    // getenv needs a terminated string, which a string_view does not promise, so a temporary copy
    // is made for the call.
    const char* value = std::getenv(std::string(name).c_str());
    // The null test has to come first, as the other two read the text. A value that is blank or
    // not valid UTF-8 is reported like a missing one, and the message carries the variable's name,
    // not its value.
    if (!value || !unicode::valid_utf8(value) || unicode::is_blank(value)) {
      errors.push_back(fmt::format(fmt::runtime(kMissingCredential), name));
    }
  }
  return errors;
}

}  // namespace common::permissions
