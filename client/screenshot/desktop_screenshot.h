#pragma once

// The gate and the authority check of the desktop screenshot tool server, which would give an
// agent one tool, "capture_desktop". This build has no desktop capture facility: the server's
// start is refused for every configuration that grants `desktop_screenshot`.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/config.h"
#include "client/tool_host.h"
#include "common/json.h"
#include "common/permissions.h"
#include "common/process.h"

namespace client::desktop_screenshot {

/// The start gate: nothing when the configuration does not grant `desktop_screenshot` (no
/// server); otherwise the refusal, which in this build every such configuration gets.
std::optional<std::string> start_refusal(const Config& config);

/// The check the tool server runs before listing and before every call, and once more inside a
/// call after the picture was taken: the profile authority check for a configuration that grants
/// `desktop_screenshot` outside office runs and drafts, else the refusal.
std::expected<void, std::string> authorize(const Config& config);

/// The MCP connection entry the backend hands to the outside agent: "quillmarsh_screenshot", kind
/// screenshot, stdio, the running client program with "--screenshot-tools", the address and token
/// variables, and the one tool "capture_desktop".
common::permissions::McpConnection connection();

/// The platform's desktop capture: the PNG of the whole desktop, all monitors, or an error text.
/// This build has none.
using CaptureFunction = std::function<std::expected<std::string, std::string>()>;

/// The "capture_desktop" tool definition ({"name", "description", "inputSchema", "annotations"}).
common::json::Value definition();

/// One "capture_desktop" call, all of it blocking work (run it on a blocking thread): takes the
/// picture and fits it for chat; authorizes again (a refusal discards the picture: nothing is
/// saved or returned); saves the fitted PNG into the configuration's capture store, whose error
/// only fills "not_saved"; then answers the facts as a text item and the image as an image item.
/// An error is the text of a failed call (capture, fitting, the refusal, a clock before 1970).
std::expected<common::json::Value, std::string> capture_desktop(
    const Config& config, const CaptureFunction& capture,
    const std::function<std::chrono::system_clock::time_point()>& clock = std::chrono::system_clock::now);

/// The tool set of the desktop screenshot server: the one tool "capture_desktop" over a copy of
/// the configuration (its permissions, profile, workspace and the shared capture store) and the
/// platform's capture function.
class Capture {
 public:
  Capture(Config config, CaptureFunction capture) : config_(std::move(config)), capture_(std::move(capture)) {}

  std::string_view server_name() const { return "quillmarsh_screenshot"; }
  common::json::Array definitions() const { return {definition()}; }
  std::expected<void, std::string> authorize() const { return desktop_screenshot::authorize(config_); }
  /// Runs `capture_desktop` on the blocking pool; the arguments passed the empty schema already.
  boost::asio::awaitable<std::expected<common::json::Value, std::string>> call(std::string name,
                                                                               common::json::Value arguments);

 private:
  Config config_;
  CaptureFunction capture_;
};

/// The handle of one running desktop screenshot server; dropping it stops the server.
class DesktopScreenshotHost {
 public:
  /// The gated start: no server when the configuration does not grant `desktop_screenshot`,
  /// otherwise the refusal (this build has no capture facility, so it never serves).
  static std::expected<std::optional<DesktopScreenshotHost>, std::string> start(const Config& config);

  /// The server behind the gate: `Capture` on a local tool server bound to 127.0.0.1 with a
  /// "tools-" token, spawned on `executor`. The error of binding or drawing the token.
  static std::expected<DesktopScreenshotHost, std::string> serve(const boost::asio::any_io_executor& executor,
                                                                 Config config, CaptureFunction capture);

  /// Hands the server's address and token to the outside agent's command, where the relay started
  /// with "--screenshot-tools" reads them.
  void configure(common::process::Command& command) const;

  const std::string& address() const { return host_.address(); }
  const std::string& token() const { return host_.token(); }

 private:
  explicit DesktopScreenshotHost(tool_host::ToolHost host) : host_(std::move(host)) {}
  tool_host::ToolHost host_;
};

}  // namespace client::desktop_screenshot
