#pragma once

// The browser tool server: one agent's visible, isolated browser behind fifteen MCP tools on a
// local tool server (loopback listener, random "browser-" token, one connection and one request
// at a time). It brings its own method dispatch to the shared session code because it owns the
// agent's one `Browser` across sessions, runs every tool call under a 40-second limit and
// releases a mouse button or key that a cut-off call left pressed.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/browser/cdp.h"
#include "client/config.h"
#include "client/tool_host.h"
#include "common/json.h"
#include "common/permissions.h"
#include "common/process.h"

namespace client::browser {

/// How long one browser tool call may take, the browser's start included.
inline constexpr std::chrono::seconds call_limit{40};

inline constexpr std::string_view address_variable = "QUILLMARSH_BROWSER_ADDRESS";
inline constexpr std::string_view token_variable = "QUILLMARSH_BROWSER_TOKEN";

/// The handle the agent backend keeps; dropping it stops the server and releases the browser.
class BrowserHost {
 public:
  /// Nothing when the profile does not enable the visible browser; a refusal for unattended
  /// office runs and drafting profiles (before any browser lookup) and when no browser is
  /// installed; otherwise a running server on `executor`.
  static std::expected<std::optional<BrowserHost>, std::string> start(const boost::asio::any_io_executor& executor,
                                                                      const Config& config);

  /// Sets the address and token variables on the command that starts the agent.
  void configure(common::process::Command& command) const;

  const std::string& address() const { return host_.address(); }
  const std::string& token() const { return host_.token(); }

 private:
  explicit BrowserHost(tool_host::ToolHost host) : host_(std::move(host)) {}
  tool_host::ToolHost host_;
};

/// The MCP connection entry handed to the agent: the running program with "--browser-tools".
common::permissions::McpConnection connection();

/// One browser tool call: the argument check, browser_close, the site-address check and the
/// browser's start for navigations, the refusal of page tools without a browser, and the rest
/// handed to `Browser::action`.
boost::asio::awaitable<std::expected<std::string, std::string>> action(std::string tool, common::json::Value arguments,
                                                                       std::string agent_name,
                                                                       std::unique_ptr<Browser>& slot);

/// The browser tool set as the tool host serves it; the slot outlives sessions.
class BrowserTools {
 public:
  explicit BrowserTools(std::string agent_name) : agent_name_(std::move(agent_name)) {}

  tool_host::SessionTexts texts() const;
  boost::asio::awaitable<tool_host::Reply> dispatch(const common::json::Value& request);
  /// A browser the human quit is released; an open one restores its window at the next action.
  boost::asio::awaitable<std::expected<void, std::string>> session_started();
  boost::asio::awaitable<void> call_ended() { return release_held_input(); }
  boost::asio::awaitable<void> session_ended() { return release_held_input(); }

  /// Releases a held mouse button at the cursor and a held key; failures are ignored.
  boost::asio::awaitable<void> release_held_input();

  std::unique_ptr<Browser>& slot() { return slot_; }

 private:
  std::string agent_name_;
  std::unique_ptr<Browser> slot_;
};

}  // namespace client::browser
