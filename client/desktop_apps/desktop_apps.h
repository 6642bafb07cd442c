#pragma once

// The owner-approved desktop applications of an agent's profile and the gate in front of the
// desktop application tool server. The server would list the approved applications, open one
// and read one of its windows; in this build its start is refused for every configuration that
// grants a desktop-application permission.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "client/config.h"
#include "client/tool_host.h"
#include "common/json.h"
#include "common/permissions.h"
#include "common/process.h"

namespace client::desktop_apps {

/// One owner-approved application handed to the server.
struct ApprovedApp {
  std::string id;    ///< what the tools call "app_id": never the path itself
  std::string name;  ///< display name
  std::string path;  ///< the approved path, as the profile names it

  /// Nothing when `path` is an existing folder whose canonical form is the path itself; the
  /// system's error when it cannot be resolved; otherwise the sentence that the approval no longer
  /// holds (a parent step, a link on the way, a regular file).
  std::expected<void, std::string> validate() const;

  friend bool operator==(const ApprovedApp&, const ApprovedApp&) = default;
};

/// The applications of the profile's `desktop_apps`, in profile order. The name is the path's last
/// component without its ".exe" ending; the id is that name in lowercase ASCII letters, digits and
/// "-" (at most 40 characters, "app" when nothing is left), a "-" and the first 8 hexadecimal
/// digits of the SHA-256 of the path's comparison key (lowercased, "\" as "/"), so ids are stable
/// across runs and two paths that the profile rules tell apart never share one.
std::vector<ApprovedApp> approved_apps(const common::permissions::Permissions& permissions);

/// The tool names in listing order: "desktop_list_apps" always, "desktop_launch_app" with
/// `desktop_app_launch`, "desktop_snapshot_app" with `desktop_app_inspect`.
std::vector<std::string> allowed_tools(const common::permissions::Permissions& permissions);

/// The relay program's path as text (`common::relay_program::path`: the running program unless
/// the host named another); empty when it cannot be found. Tool connections start the relay as
/// this program.
std::string running_program();

/// The MCP connection entry the backend hands to the outside agent: "quillmarsh_desktop", stdio,
/// the running client program with "--desktop-app-tools", the address and token variables, and
/// the allowed tools of `permissions`.
common::permissions::McpConnection connection(const common::permissions::Permissions& permissions);

/// The start gate of the desktop application tool server: nothing when the configuration grants
/// none of the three desktop-application permissions (no server); otherwise the refusal, which in
/// this build every such configuration gets.
std::optional<std::string> start_refusal(const Config& config);

/// A JSON-RPC error the server answers a request with.
struct RpcError {
  int code = 0;
  std::string message;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

/// The three tool definitions ({"name", "description", "inputSchema", "annotations"}) in listing
/// order.
std::vector<common::json::Value> definitions();

/// A successful tool result: one text item holding `value` as compact JSON (keys sorted).
common::json::Value text_result(const common::json::Value& value);

/// A failed tool call, answered as a result: one text item and "isError" true.
common::json::Value error_result(std::string_view text);

/// Answers one request: "ping", "initialize", "tools/list" (filtered by `allowed_tools`, with no
/// authority check) and "tools/call", which runs, in order, the profile authority check, the
/// grant check (launch or inspect, not an office run, not a draft), the tool name, the profile's
/// tool grant and the argument keys before the tool. Tool failures are results with "isError";
/// refused requests are JSON-RPC errors.
std::expected<common::json::Value, RpcError> rpc(const common::json::Value& request, const Config& config,
                                                 const std::vector<ApprovedApp>& apps);

/// The handle of one running desktop application server; dropping it stops the server.
class DesktopAppHost {
 public:
  /// The gated start: no server when the configuration grants no desktop-application permission,
  /// otherwise the refusal (this build has no launch facility, so it never serves).
  static std::expected<std::optional<DesktopAppHost>, std::string> start(const Config& config,
                                                                         const std::vector<ApprovedApp>& apps);

  /// The server behind the gate: `rpc` over copies of the configuration and the applications on a
  /// local tool server bound to 127.0.0.1 with a "desktop-" token, spawned on `executor`. The
  /// error of binding or drawing the token.
  static std::expected<DesktopAppHost, std::string> serve(const boost::asio::any_io_executor& executor, Config config,
                                                          std::vector<ApprovedApp> apps);

  /// Hands the server's address and token to the outside agent's command, where the relay started
  /// with "--desktop-app-tools" reads them.
  void configure(common::process::Command& command) const;

  const std::string& address() const { return host_.address(); }
  const std::string& token() const { return host_.token(); }

 private:
  explicit DesktopAppHost(tool_host::ToolHost host) : host_(std::move(host)) {}
  tool_host::ToolHost host_;
};

}  // namespace client::desktop_apps
