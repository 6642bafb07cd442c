#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/browser/browser_host.h"
#include "client/config.h"
#include "client/desktop_apps/desktop_apps.h"
#include "client/plugin_tools.h"
#include "client/screenshot/desktop_screenshot.h"
#include "common/process.h"

// The local tool servers one started agent owns: each is present when the profile asks for it
// and its start was allowed. Dropping the set stops them, the last started first.
namespace client::backend {

struct ToolHosts;

/// Awaited before each host's start with the name of the host about to start and the ones
/// started so far. The shipped backends pass none; test programs use it to hold a start
/// mid-way, where its deadline can drop it.
using BeforeHost = std::function<boost::asio::awaitable<void>(std::string_view, const ToolHosts&)>;

struct ToolHosts {
  // Declared in start order, so that destruction stops them in reverse.
  std::optional<browser::BrowserHost> browser;
  std::optional<desktop_apps::DesktopAppHost> desktop_apps;
  std::optional<desktop_screenshot::DesktopScreenshotHost> desktop_screenshot;
  std::optional<plugin_tools::PluginToolHost> plugin_tools;

  /// Starts the hosts one after another, in the order browser, desktop applications, desktop
  /// screenshot, plugins; the first refusal ends the start and the hosts started so far are dropped.
  static boost::asio::awaitable<std::expected<ToolHosts, std::string>> start(const Config& config,
                                                                            BeforeHost before = {});

  /// Sets each held host's address and token variables on the agent's command, in start order.
  void configure(common::process::Command& command) const;

  /// The connection names of the held hosts, in start order.
  std::vector<std::string> names() const;
  /// The loopback addresses of the held hosts, in start order.
  std::vector<std::string> addresses() const;
};

}  // namespace client::backend
