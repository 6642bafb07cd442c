/*
 * Starts an agent's tool servers one at a time in a coroutine, storing each in the set before the
 * next begins, so that an early exit destroys whatever was already started. The finished set is
 * then queried for the command's variables, the names and the addresses, each time skipping hosts
 * that are not held.
 */
#include "client/backend/tool_hosts.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace client::backend {

namespace asio = boost::asio;

namespace {

// Awaits the caller's step before one host, when there is one.
asio::awaitable<void> held(const BeforeHost& before, std::string_view host, const ToolHosts& started) {
  // Calling an empty std::function would throw, so having no step is handled first.
  if (!before) co_return;
  // An awaitable can only be moved, hence the explicit move into co_await.
  auto waiting = before(host, started);
  co_await std::move(waiting);
}

}  // namespace

// The configuration is kept by reference across suspensions and must outlive the returned
// awaitable; the step is held by value.
asio::awaitable<std::expected<ToolHosts, std::string>> ToolHosts::start(const Config& config, BeforeHost before) {
  const auto executor = co_await asio::this_coro::executor;
  ToolHosts hosts;

  co_await held(before, "quillmarsh_browser", hosts);
  // The local may share the namespace's name, because a name before "::" is looked up only among
  // namespaces and types.
  auto browser = browser::BrowserHost::start(executor, config);
  if (!browser) co_return std::unexpected(browser.error());
  hosts.browser = std::move(*browser);

  co_await held(before, "quillmarsh_desktop", hosts);
  auto desktop = desktop_apps::DesktopAppHost::start(config, desktop_apps::approved_apps(config.permissions));
  // Returning here destroys the local set, and with it a browser host that had started.
  if (!desktop) co_return std::unexpected(desktop.error());
  hosts.desktop_apps = std::move(*desktop);

  co_await held(before, "quillmarsh_screenshot", hosts);
  auto screenshot = desktop_screenshot::DesktopScreenshotHost::start(config);
  if (!screenshot) co_return std::unexpected(screenshot.error());
  hosts.desktop_screenshot = std::move(*screenshot);

  co_await held(before, "quillmarsh_plugins", hosts);
  auto plugins = plugin_tools::PluginToolHost::start(executor, config);
  if (!plugins) co_return std::unexpected(plugins.error());
  hosts.plugin_tools = std::move(*plugins);

  // A local named in co_return is treated as an rvalue, so the set is moved out.
  co_return hosts;
}

void ToolHosts::configure(common::process::Command& command) const {
  if (browser) browser->configure(command);
  if (desktop_apps) desktop_apps->configure(command);
  if (desktop_screenshot) desktop_screenshot->configure(command);
  if (plugin_tools) plugin_tools->configure(command);
}

std::vector<std::string> ToolHosts::names() const {
  std::vector<std::string> names;
  if (browser) names.emplace_back("quillmarsh_browser");
  if (desktop_apps) names.emplace_back("quillmarsh_desktop");
  if (desktop_screenshot) names.emplace_back("quillmarsh_screenshot");
  if (plugin_tools) names.emplace_back("quillmarsh_plugins");
  return names;
}

// Tests the same members in the same order as names(), so equal indexes in both lists refer to the
// same host.
std::vector<std::string> ToolHosts::addresses() const {
  std::vector<std::string> addresses;
  if (browser) addresses.push_back(browser->address());
  if (desktop_apps) addresses.push_back(desktop_apps->address());
  if (desktop_screenshot) addresses.push_back(desktop_screenshot->address());
  if (plugin_tools) addresses.push_back(plugin_tools->address());
  return addresses;
}

}  // namespace client::backend
